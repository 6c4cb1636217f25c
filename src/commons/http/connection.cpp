// One connection's HTTP/1.1 loop: wait for a request, read it, route it,
// write the reply, again while the connection is kept alive.
#include "commons/http/connection.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "commons/http/address.hpp"
#include "commons/http/plain_text.hpp"
#include "commons/http/served_exchange.hpp"
#include "commons/http/time_limit.hpp"
#include "commons/log/log.hpp"

namespace gw::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

// The request head may hold up to 1 MiB, as common servers allow; the routes
// of this service take no request bodies of note, so 1 MiB bounds those too.
constexpr std::uint32_t headerLimit = 1 << 20;
constexpr std::uint64_t bodyLimit = 1 << 20;

// How long and how much a closing connection still reads and drops.
constexpr std::chrono::milliseconds lingerLimit{500};
constexpr std::size_t lingerBytes = 256 * 1024;

constexpr std::string_view notFoundBody = "404 page not found\n";

std::string dateNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// The path of a request target: origin form "/p?q" or absolute form "http://h/p?q".
std::string_view pathOf(std::string_view target) {
    if (!target.starts_with('/')) {
        std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) {
            return target;  // "*" and the like: matches no route
        }
        std::size_t slash = target.find('/', scheme + 3);
        if (slash == std::string_view::npos) {
            return "/";
        }
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

// Ends a connection after its last reply: the sending side closes first, and
// what the peer still sends is read and dropped for a short while, since
// closing with unread bytes resets the connection and the peer could lose
// the reply before it has read it.
net::awaitable<void> drain(tcp::socket& socket) {
    char sink[4096];
    for (std::size_t total = 0; total < lingerBytes;) {
        auto [readError, n] = co_await socket.async_read_some(net::buffer(sink), asTuple);
        if (readError) {
            co_return;
        }
        total += n;
    }
}

// The TCP socket under a connection's stream.
tcp::socket& rawSocket(tcp::socket& socket) {
    return socket;
}

tcp::socket& rawSocket(tls::Stream& stream) {
    return stream.socket();
}

// On TLS, close_notify goes out before the TCP end; what the peer sends after
// is dropped undecrypted.
template <class Stream>
net::awaitable<void> closeAfterReply(Stream& stream) {
    using namespace net::experimental::awaitable_operators;
    error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return;
    }
    tcp::socket& socket = rawSocket(stream);
    net::steady_timer limit(socket.get_executor(), lingerLimit);
    co_await (drain(socket) || limit.async_wait(asTuple));
}

// One reply, then the connection closes.
template <class Stream>
net::awaitable<void> replyAndClose(Stream& socket, bhttp::status status, std::string_view body) {
    Response res;
    res.version(11);
    PlainText(res, status, std::string(body));
    res.keep_alive(false);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(socket, res, asTuple);
    if (!ec) {
        co_await closeAfterReply(socket);
    }
}

// A request that could not be read gets one reply and the connection closes.
template <class Stream>
net::awaitable<void> refuse(Stream& socket, error_code readError) {
    bhttp::status status = bhttp::status::bad_request;
    std::string_view body = "400 Bad Request";
    if (readError == bhttp::error::header_limit) {
        status = bhttp::status::request_header_fields_too_large;
        body = "431 Request Header Fields Too Large";
    } else if (readError == bhttp::error::body_limit) {
        status = bhttp::status::payload_too_large;
        body = "413 Request Entity Too Large";
    }
    co_await replyAndClose(socket, status, body);
}

bool isReadEnd(error_code ec) {
    // The peer went away between or in the middle of requests: nothing to answer.
    return ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
           ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

// One connection being served: its stream (the TCP socket, or a TLS stream
// over it), its read buffer, its time limit.
template <class Stream>
class connection {
  public:
    connection(Stream socket, std::shared_ptr<const Listening> listening,
               const tcp::endpoint& remote, const tcp::endpoint& local)
        : socket(std::move(socket)),
          listening(std::move(listening)),
          limits(this->listening->limits),
          remote(remote),
          local(local) {
        if (limits.HeaderTimeout.count() > 0 || limits.IdleTimeout.count() > 0) {
            limit.emplace(rawSocket(this->socket));
        }
    }

    net::awaitable<void> serve() {
        for (bool first = true;; first = false) {
            if (!first && !co_await awaitNextRequest()) {
                co_return;
            }
            std::shared_ptr<const Request> req = co_await readRequest();
            if (!req) {
                co_return;
            }
            ServedExchange ex(std::move(req), rawSocket(socket), tlsStream(), buffer, remote,
                              local);
            if (!co_await handle(ex)) {
                co_return;
            }
            if (!co_await reply(ex.request(), ex.response())) {
                co_return;
            }
        }
    }

  private:
    tls::Stream* tlsStream() {
        if constexpr (std::is_same_v<Stream, tls::Stream>) {
            return &socket;
        } else {
            return nullptr;
        }
    }

    // Kept alive: waits for the next request, not for ever. False when the
    // connection ends (idle too long, or gone).
    net::awaitable<bool> awaitNextRequest() {
        if (buffer.size() != 0 || limits.IdleTimeout.count() <= 0) {
            co_return true;  // already here, or no limit: the read waits
        }
        limit->Start(limits.IdleTimeout);
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        limit->Stop();
        co_return !waitError;
    }

    // The next request, or null when the connection ends: the peer went away,
    // or the request was refused (its reply sent) or too slow.
    net::awaitable<std::shared_ptr<const Request>> readRequest() {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(bodyLimit);
        const bool timed = limits.HeaderTimeout.count() > 0;
        if (timed) {
            limit->Start(limits.HeaderTimeout);
        }
        auto [readError, n] = co_await bhttp::async_read(socket, buffer, parser, asTuple);
        const bool expired = timed && limit->Stop();
        if (!readError) {
            // Moved, not copied: a handler that keeps the request (an
            // upgraded connection) shares this one.
            co_return std::make_shared<const Request>(parser.release());
        }
        if (expired) {
            // Too slow: told so when it sent anything, else just closed.
            if (buffer.size() > 0 || parser.got_some()) {
                co_await replyAndClose(socket, bhttp::status::request_timeout,
                                       "408 Request Timeout");
            }
        } else if (!isReadEnd(readError)) {
            co_await refuse(socket, readError);
        }
        co_return nullptr;
    }

    // Runs the request's handler, or answers 404. False when the connection
    // is no longer the loop's: the handler failed (the connection closes with
    // whatever was not yet sent) or took it over.
    net::awaitable<bool> handle(ServedExchange& ex) {
        try {
            if (const Handler* handler = listening->router.find(pathOf(ex.request().target()))) {
                co_await (*handler)(ex);
            } else {
                PlainText(ex.response(), bhttp::status::not_found, std::string(notFoundBody));
            }
        } catch (...) {
            log::Printf("%v %v: %v", kPanicServing, AddrText(remote),
                        FromException(std::current_exception()).Error());
            co_return false;
        }
        co_return !ex.hijacked();
    }

    // Writes the handler's reply. False when the connection ends: the write
    // failed, or it was the last reply.
    net::awaitable<bool> reply(const Request& req, Response& res) {
        res.version(req.version());
        // HTTP/1.1 keeps the connection unless either side says close; 1.0 the
        // other way round. A closed listener lets its connections go after
        // their replies.
        res.keep_alive(req.keep_alive() && res[bhttp::field::connection] != "close" &&
                       !listening->closing.load());
        if (res.find(bhttp::field::date) == res.end()) {
            res.set(bhttp::field::date, dateNow());
        }
        res.prepare_payload();
        error_code writeError;
        if (req.method() == bhttp::verb::head) {
            bhttp::response_serializer<bhttp::string_body> sr(res);
            std::tie(writeError, std::ignore) =
                co_await bhttp::async_write_header(socket, sr, asTuple);
        } else {
            std::tie(writeError, std::ignore) = co_await bhttp::async_write(socket, res, asTuple);
        }
        if (writeError) {
            co_return false;
        }
        if (!res.keep_alive()) {
            co_await closeAfterReply(socket);
            co_return false;
        }
        co_return true;
    }

    Stream socket;
    const std::shared_ptr<const Listening> listening;
    const Limits limits;
    const tcp::endpoint remote;
    const tcp::endpoint local;
    beast::flat_buffer buffer;
    std::optional<TimeLimit> limit;  // only with a limit to keep
};

// The TLS handshake of a connection to a TLS listener, within HeaderTimeout:
// the stream, or none when the connection has been closed (the handshake
// failed, too slow or refused: a plaintext request, an old protocol version,
// no cipher in common).
net::awaitable<std::optional<tls::Stream>> handshake(tcp::socket socket,
                                                     const Listening& listening) {
    auto session = tls::Session::Accepting(listening.tls->Current(), socket);
    if (!session) {
        log::Printf("http: TLS handshake error: %v", session.error());
        co_return std::nullopt;
    }
    tls::Stream stream(std::move(socket), std::move(*session));
    std::optional<TimeLimit> limit;
    const auto timeout = listening.limits.HeaderTimeout;
    if (timeout.count() > 0) {
        limit.emplace(stream.socket());
        limit->Start(timeout);
    }
    auto [ec] = co_await stream.async_handshake(asTuple);
    if (limit) {
        limit->Stop();
    }
    if (ec) {
        // Whatever the peer sent and OpenSSL did not read is read and dropped
        // first, so that the close is no reset.
        co_await closeAfterReply(stream.socket());
        co_return std::nullopt;
    }
    co_return std::optional<tls::Stream>(std::move(stream));
}

}  // namespace

net::awaitable<void> ServeConnection(tcp::socket socket,
                                     std::shared_ptr<const Listening> listening) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        co_return;  // already gone
    }
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (!listening->tls) {
        connection<tcp::socket> c(std::move(socket), std::move(listening), remote, local);
        co_await c.serve();
        co_return;
    }
    auto stream = co_await handshake(std::move(socket), *listening);
    if (!stream) {
        co_return;
    }
    connection<tls::Stream> c(std::move(*stream), std::move(listening), remote, local);
    co_await c.serve();
}

}  // namespace gw::http
