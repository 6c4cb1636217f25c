// The upgrade request's headers made into the metadata shared by a connection's calls.
#include "server/forwarded.hpp"

#include <string_view>
#include <utility>

namespace gw::server {
namespace {

// Joins the request's fields of each configured name, in order, into one metadata entry, and ends
// the forwarding chain with the peer's own address. The result is immutable, so it can be shared;
// null means there is nothing to forward.
constexpr std::string_view forwardedFor = "x-forwarded-for";

// An IPv4 client reached over a dual-stack socket is named by its IPv4 address.
std::string addressText(const boost::asio::ip::address& peer) {
    // to_v6 throws for an IPv4 address, so is_v6 must be tested first.
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6())
            .to_string();
    }
    return peer.to_string();
}

}  // namespace

std::shared_ptr<const Metadata> ForwardedHeaders(const http::Request& request,
                                                 const std::vector<std::string>& names,
                                                 const boost::asio::ip::address& peer) {
    if (names.empty()) {
        return nullptr;
    }
    Metadata md;
    for (const std::string& name : names) {
        const std::string_view separator = name == "cookie" ? "; " : ", ";
        std::string value;
        // Separate from value.empty(): a field sent with an empty value still counts.
        bool present = false;
        for (auto [at, end] = request.equal_range(name); at != end; ++at) {
            if (present) {
                value += separator;
            }
            value.append(at->value().data(), at->value().size());
            present = true;
        }
        // Fields a and b from peer p give "a, b, p"; without such a field the value is p alone.
        if (name == forwardedFor) {
            if (present) {
                value += ", ";
            }
            value += addressText(peer);
            present = true;
        }
        // A value that fails the check drops only its own entry.
        if (present && metadata::ValidValue(value)) {
            md.emplace_back(name, std::move(value));
        }
    }
    if (md.empty()) {
        return nullptr;
    }
    return std::make_shared<const Metadata>(std::move(md));
}

}  // namespace gw::server
