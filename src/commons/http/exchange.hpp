// One HTTP request being served: the request, its reply, the peer's and the
// local address, and the take-over of the TCP connection (the WebSocket upgrade).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commons/err.hpp"
#include "tls/stream.hpp"

namespace gw::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// A TCP connection taken over from the HTTP server. The socket's executor is
/// the strand the connection has been served on; `tls` is its TLS session on a
/// TLS listener (null on a plain one), which reads and writes the socket from
/// then on; `leftover` holds the bytes the HTTP reader had already read beyond
/// the request; `local` and `remote` are its two ends when known (else
/// unspecified, port 0).
struct Hijacked {
    tcp::socket socket;
    std::string leftover;
    tcp::endpoint local{};
    tcp::endpoint remote{};
    std::unique_ptr<tls::Session> tls{};
};

/// One request being served. A handler fills `response()`, which the server
/// then sends, or takes the connection over with `Hijack`.
class Exchange {
  public:
    virtual ~Exchange() = default;
    [[nodiscard]] virtual const Request& request() const = 0;
    /// The same request, for a handler that keeps it beyond the exchange
    /// (an upgraded connection): shared, not copied.
    [[nodiscard]] virtual std::shared_ptr<const Request> SharedRequest() const = 0;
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

/// The start of that log line; the peer's address and the failure follow
/// ("http: panic serving 127.0.0.1:5555: ...").
inline constexpr std::string_view kPanicServing = "http: panic serving";

}  // namespace gw::http
