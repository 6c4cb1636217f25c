// The exact-path router and its loopback-only routes.
#include "commons/http/router.hpp"

#include <string>

#include <boost/beast/http/status.hpp>

#include "commons/http/address.hpp"
#include "commons/http/plain_text.hpp"

namespace gw::http {
namespace {

// Handle and find both scan one vector linearly, so each path has one entry, and a loopback-only
// route is an ordinary entry whose handler checks the peer first.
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
    // The coroutine reads `handler` from the closure stored in `routes_`, so that entry must stay
    // in place until the request is finished.
    Handle(std::move(path), [handler = std::move(handler)](Exchange& ex) -> net::awaitable<void> {
        if (!IsLoopbackPeer(ex.RemoteAddr())) {
            PlainText(ex.response(), boost::beast::http::status::unauthorized,
                      std::string(notAllowed));
            co_return;
        }
        co_await handler(ex);
    });
}

// The pointer aims into `routes_`, so a later Handle may invalidate it; null means no route
// matched.
const Handler* Router::find(std::string_view path) const {
    for (const auto& [p, h] : routes_) {
        if (p == path) {
            return &h;
        }
    }
    return nullptr;
}

}  // namespace gw::http
