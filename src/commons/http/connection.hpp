// The HTTP/1.1 loop of one accepted connection.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commons/http/exchange.hpp"
#include "commons/http/router.hpp"
#include "commons/http/server.hpp"
#include "tls/context_holder.hpp"

namespace gw::http {

/// What all connections of one listener share.
struct Listening {
    Listening(const Router& router, Limits limits, std::shared_ptr<tls::ContextHolder> tls = {})
        : router(router), limits(limits), tls(std::move(tls)) {}

    const Router router;
    const Limits limits;
    const std::shared_ptr<tls::ContextHolder> tls;  // null: plain HTTP
    std::atomic<bool> closing{false};               // the listener has been closed
};

/// Serves the connection on `socket` (its executor a strand of its own):
/// on a TLS listener first the TLS handshake (within HeaderTimeout; one that
/// fails, a plaintext request among them, closes the connection), then reads a request, routes it,
/// writes the reply, again while the connection is kept alive, until either side ends it or a
/// handler takes it over. A request that cannot be read gets its 400, 408, 413 or 431 and the
/// connection closes. A handler's failure is logged with the peer's address
/// and ends the connection.
net::awaitable<void> ServeConnection(tcp::socket socket,
                                     std::shared_ptr<const Listening> listening);

}  // namespace gw::http
