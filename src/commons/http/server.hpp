// The HTTP/1.1 server: a listener on an io_context serving a router, one
// coroutine per TCP connection on a strand of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"
#include "commons/http/router.hpp"
#include "tls/context_holder.hpp"

namespace gw::http {

/// A listening HTTP server.
class Server {
  public:
    virtual ~Server() = default;
    [[nodiscard]] virtual tcp::endpoint LocalAddr() const = 0;
    /// Stops accepting, from any thread: the listener is closed (no serve
    /// error follows). Connections go on; a plain HTTP one is closed after
    /// the reply it is working on.
    virtual void Close() = 0;
};

/// Time limits of plain HTTP connections (never of a connection a handler
/// took over); zero means none.
struct Limits {
    /// The request (its line, headers and any body) must arrive within it:
    /// a client over it gets 408, or is closed when nothing arrived at all.
    std::chrono::nanoseconds HeaderTimeout{0};
    /// How long a kept-alive connection may wait for its next request.
    std::chrono::nanoseconds IdleTimeout{0};
};

/// Called when accepting stops for good with an error the server cannot ride out.
using ServeErrorFunc = std::function<void(const Err&)>;

/// Picks the io_context an accepted connection is served on. Called on the
/// accepting thread only, once per connection.
using ContextPicker = std::function<net::io_context&()>;

/// Opens a listener on `addr` (host:port; an empty host listens on all
/// interfaces; "[::1]:8080" for IPv6; names resolve) and serves a copy of
/// `router` on `ioc`, on whatever threads run it. Fails with a clear text when
/// the listener cannot be opened. A shortage of file descriptors while
/// accepting is waited out; any other accept failure ends accepting and goes
/// to `onServeError` (empty: it is logged). With `pickContext`, accepting
/// still runs on `ioc` and each connection gets a strand of the io_context
/// it picks (for one io_context per thread); without it, a strand of `ioc`.
/// The accepting thread only accepts and hands the descriptor over: the
/// socket is made, registered with its reactor and set up on a thread of the
/// io_context it is served on. With `tls`, every connection is HTTPS: its
/// handshake takes the holder's current context and counts against
/// Limits::HeaderTimeout.
Result<std::shared_ptr<Server>> Listen(net::io_context& ioc, std::string_view addr,
                                       const Router& router, ServeErrorFunc onServeError = {},
                                       ContextPicker pickContext = {}, Limits limits = {},
                                       std::shared_ptr<tls::ContextHolder> tls = {});

}  // namespace gw::http
