// TCP addresses: listen addresses resolved, endpoints as text, and the loopback rule.
#include "commons/http/address.hpp"

#include <charconv>
#include <string>

#include <boost/asio/io_context.hpp>

namespace gw::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Both are views into the text given to split, so they hold only as long as that text does. The
// host has lost its brackets; the port may be empty.
struct hostPort {
    std::string_view host;
    std::string_view port;
};

// The last colon divides host from port, so "[::1]:8080" gives "::1" and "8080". Without brackets
// a second colon is ambiguous: "::1:80" fails because the host part "::1" still holds colons.
Result<hostPort> split(std::string_view addr) {
    auto fail = [addr](std::string_view why) {
        return Err("address " + std::string(addr) + ": " + std::string(why));
    };
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("missing port in address");
    }
    hostPort hp;
    if (addr.starts_with('[')) {
        std::size_t close = addr.find(']');
        if (close == std::string_view::npos) {
            return fail("missing ']' in address");
        }
        // Must come before the next check, which reads addr[close + 1]: for "[::1]" that index is
        // 5, the size of the text.
        if (close + 1 == addr.size()) {
            return fail("missing port in address");
        }
        if (close + 1 != colon) {
            // "[::1]x:80" or "[::1]:80:90"
            return fail(addr[close + 1] == ':' ? "too many colons in address"
                                               : "missing port in address");
        }
        hp.host = addr.substr(1, close - 1);
    } else {
        hp.host = addr.substr(0, colon);
        if (hp.host.find(':') != std::string_view::npos) {
            return fail("too many colons in address");
        }
    }
    // The search starts at 1 to pass over a legitimate opening bracket; "[[::1]:80" fails here.
    if (addr.find('[', 1) != std::string_view::npos) {
        return fail("unexpected '[' in address");
    }
    // A ']' in the port, as in "[::1]:8]": the last one is at 7, the colon at 5.
    std::size_t lastClose = addr.rfind(']');
    if (lastClose != std::string_view::npos && lastClose > colon) {
        return fail("unexpected ']' in address");
    }
    if (!addr.starts_with('[') && lastClose != std::string_view::npos) {
        return fail("unexpected ']' in address");
    }
    hp.port = addr.substr(colon + 1);
    return hp;
}

}  // namespace

Result<tcp::endpoint> ResolveListenAddr(std::string_view addr) {
    auto hp = split(addr);
    if (!hp) {
        return hp.error();
    }
    // An empty port becomes 0, which has the system pick a free one at bind.
    std::string_view portText = hp->port.empty() ? std::string_view("0") : hp->port;
    bool numeric = portText.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned long port = 0;
    // Both tests are needed: 65536 parses and fails the range, while a number too long for
    // unsigned long fails in from_chars.
    if (numeric) {
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || port > 65535) {
            return Err("address " + std::string(addr) + ": invalid port");
        }
    }

    // Names (of the host or the service) go to the resolver; start-up only, so blocking is fine.
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    if (!numeric) {
        auto services = resolver.resolve("", std::string(portText), tcp::resolver::passive, ec);
        if (ec || services.empty()) {
            return Err("lookup tcp/" + std::string(portText) + ": unknown port");
        }
        port = services.begin()->endpoint().port();
    }
    // Loses nothing: a number was held to 65535 above, and a service's port comes from an
    // endpoint.
    const auto portNumber = static_cast<unsigned short>(port);
    if (hp->host.empty()) {
        return tcp::endpoint(net::ip::address_v6::any(), portNumber);
    }
    // Literal addresses are tried first, so they never cost a lookup. An error here only means the
    // host is a name; the resolve below overwrites ec.
    net::ip::address ip = net::ip::make_address(hp->host, ec);
    if (!ec) {
        return tcp::endpoint(ip, portNumber);
    }
    auto hosts = resolver.resolve(std::string(hp->host), "",
                                  tcp::resolver::passive | tcp::resolver::address_configured, ec);
    if (ec || hosts.empty()) {
        return Err("lookup " + std::string(hp->host) + ": " +
                   (ec ? ec.message() : std::string("no such host")));
    }
    net::ip::address chosen = hosts.begin()->endpoint().address();
    for (const auto& r : hosts) {
        if (r.endpoint().address().is_v4()) {
            chosen = r.endpoint().address();
            break;
        }
    }
    return tcp::endpoint(chosen, portNumber);
}

// An exact comparison of text: "LOCALHOST" or a bracketed "[::1]" does not match.
bool IsLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
           host == "::ffff:127.0.0.1";
}

bool IsLoopbackPeer(const tcp::endpoint& peer) {
    const net::ip::address a = peer.address();
    if (a.is_v4()) {
        return IsLoopbackHost(a.to_v4().to_string());
    }
    const net::ip::address_v6 v6 = a.to_v6();
    // A dual-stack listener sees IPv4 peers as mapped addresses; unwrapped, they meet the same
    // rule as plain IPv4 ones.
    if (v6.is_v4_mapped()) {
        return IsLoopbackHost(net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string());
    }
    // A scoped address ("::1%lo") is not the bare loopback host.
    return v6.scope_id() == 0 && IsLoopbackHost(v6.to_string());
}

std::string AddrText(const tcp::endpoint& endpoint) {
    const net::ip::address a = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (a.is_v4()) {
        return a.to_v4().to_string() + ":" + port;
    }
    // Reached only for IPv6, since to_v6 throws on an IPv4 address.
    const net::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string() + ":" + port;
    }
    return "[" + v6.to_string() + "]:" + port;
}

}  // namespace gw::http
