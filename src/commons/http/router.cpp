// The exact-path router, the loopback rule of the debug pages and the text
// form of TCP addresses.
#include "commons/http/http.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace gw::http {
namespace {

constexpr std::string_view notAllowed = "not allowed";

}  // namespace

void Router::Handle(std::string path, Handler handler) {
    for (auto& [p, h] : routes_) {
        if (p == path) {
            h = std::move(handler);  // a later registration replaces an earlier one
            return;
        }
    }
    routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::HandleLoopbackOnly(std::string path, Handler handler) {
    Handle(std::move(path),
           [handler = std::move(handler)](Exchange& ex) -> net::awaitable<void> {
               if (!IsLoopbackPeer(ex.RemoteAddr())) {
                   Response& res = ex.response();
                   res.result(boost::beast::http::status::unauthorized);
                   res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
                   res.set("X-Content-Type-Options", "nosniff");
                   res.body() = notAllowed;
                   co_return;
               }
               co_await handler(ex);
           });
}

const Handler* Router::find(std::string_view path) const {
    for (const auto& [p, h] : routes_) {
        if (p == path) {
            return &h;
        }
    }
    return nullptr;
}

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
    const net::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string() + ":" + port;
    }
    return "[" + v6.to_string() + "]:" + port;
}

}  // namespace gw::http
