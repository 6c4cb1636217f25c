// The backend address setting's parser: its items, each checked.
#include "server_grpc/addr_list.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "commons/ascii.hpp"

namespace gw::server_grpc {

namespace {

// Splits the setting at commas and turns each piece into an AddrItem, stopping at the first bad
// one. ParseAddrList trims a piece, parseItem cuts it at a colon and checks the port before the
// host, and the result is compared with the items already accepted. Only spelling is checked: no
// name is resolved here.
bool hostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

Result<AddrItem> parseItem(std::string_view item, std::size_t index) {
    const std::string where =
        "gRpc.Addr item " + std::to_string(index + 1) + " \"" + std::string(item) + "\": ";
    if (item.empty()) {
        return Err(where + "empty");
    }
    // The last colon splits: "[::1]:50051" gives host "[::1]" and port "50051". An unbracketed
    // "::1:50051" gives host "::1", which the colon test further down refuses.
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == item.size()) {
        return Err(where + "no port (host:port)");
    }
    std::string_view host = item.substr(0, colon);
    std::string_view port = item.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" reads
    // as 80 but is refused. A number too big for unsigned sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
        port.front() == '+') {
        return Err(where + "the port is not a number from 1 to 65535");
    }
    AddrItem out;
    out.Text = std::string(item);
    out.Port = std::string(port);
    boost::system::error_code bad;
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || host.size() < 3) {
            return Err(where + "stray brackets");
        }
        host = host.substr(1, host.size() - 2);
        (void)boost::asio::ip::make_address_v6(std::string(host), bad);
        if (bad) {
            return Err(where + "not an IPv6 address in brackets");
        }
        out.Host = std::string(host);
        out.Literal = true;
        return out;
    }
    if (host.empty()) {
        return Err(where + "no host");
    }
    if (host.find(':') != std::string_view::npos) {
        return Err(where + "an IPv6 address goes in brackets ([::1]:port)");
    }
    if (!std::all_of(host.begin(), host.end(), hostNameChar)) {
        return Err(where + "not a host name or address");
    }
    out.Host = std::string(host);
    (void)boost::asio::ip::make_address_v4(out.Host, bad);
    out.Literal = !bad;
    return out;
}

}  // namespace

Result<std::vector<AddrItem>> ParseAddrList(std::string_view text) {
    std::vector<AddrItem> items;
    std::size_t index = 0;
    for (;;) {
        auto comma = text.find(',');
        // Without a further comma, substr(0, npos) takes the rest. An empty text or a trailing
        // comma thus leaves an empty item, which parseItem refuses: "a:1," fails at item 2.
        auto item = parseItem(ascii::TrimBlanks(text.substr(0, comma)), index);
        if (!item) {
            return item.error();
        }
        for (const auto& seen : items) {
            if (seen.Text == item->Text) {
                return Err("gRpc.Addr item " + std::to_string(index + 1) + " \"" + item->Text +
                           "\": given twice");
            }
        }
        items.push_back(std::move(*item));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
        ++index;
    }
    return items;
}

}  // namespace gw::server_grpc
