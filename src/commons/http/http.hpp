// The HTTP/1.1 server: a listener on an io_context, an exact-path router,
// one coroutine per TCP connection on a strand of its own, and the hand-over
// of a connection to a handler that takes it over (the WebSocket upgrade).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commons/err.hpp"

namespace gw::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// A TCP connection taken over from the HTTP server. The socket's executor is
/// the strand the connection has been served on; `leftover` holds the bytes
/// the HTTP reader had already read beyond the request.
struct Hijacked {
    tcp::socket socket;
    std::string leftover;
};

/// One request being served. A handler fills `response()`, which the server
/// then sends, or takes the connection over with `Hijack`.
class Exchange {
public:
    virtual ~Exchange() = default;
    [[nodiscard]] virtual const Request& request() const = 0;
    [[nodiscard]] virtual tcp::endpoint RemoteAddr() const = 0;
    [[nodiscard]] virtual tcp::endpoint LocalAddr() const = 0;
    virtual Response& response() = 0;
    /// Takes the TCP connection over: from then on the HTTP server neither
    /// reads, writes nor closes it. Fails when already taken over.
    virtual Result<Hijacked> Hijack() = 0;
    [[nodiscard]] virtual bool hijacked() const = 0;
};

/// A request handler. It runs on the connection's strand; an exception that
/// leaves it is logged with the peer's address and ends that connection only.
using Handler = std::function<net::awaitable<void>(Exchange&)>;

/// Routes by exact path. Filled before serving, read without a lock afterwards.
class Router {
public:
    void Handle(std::string path, Handler handler);
    /// As Handle, but only loopback peers are served; anyone else gets 401 "not allowed".
    void HandleLoopbackOnly(std::string path, Handler handler);
    [[nodiscard]] const Handler* find(std::string_view path) const;

private:
    std::vector<std::pair<std::string, Handler>> routes_;
};

/// Whether a host text counts as local for the debug pages: "localhost",
/// "127.0.0.1", "::1" or the IPv4-mapped "::ffff:127.0.0.1". Nothing else,
/// not even the rest of 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);

/// Whether a peer counts as local for the debug pages: IsLoopbackHost of the
/// host part of its TCP address (never of anything the request says).
bool IsLoopbackPeer(const tcp::endpoint& peer);

/// An address as host:port, the IPv6 host in brackets ("[::1]:8080"); an
/// IPv4-mapped IPv6 address is shown as the IPv4 address it carries.
std::string AddrText(const tcp::endpoint& endpoint);

/// A listening HTTP server.
class Server {
public:
    virtual ~Server() = default;
    [[nodiscard]] virtual tcp::endpoint LocalAddr() const = 0;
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
Result<std::shared_ptr<Server>> Listen(net::io_context& ioc, std::string_view addr,
                                       const Router& router, ServeErrorFunc onServeError = {},
                                       ContextPicker pickContext = {});

}  // namespace gw::http
