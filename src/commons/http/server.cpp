// The listener and the per-connection HTTP/1.1 loop: read a request, route it,
// write the reply, again while the connection is kept alive, until a handler
// takes the connection over.
#include "commons/http/server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "commons/http/address.hpp"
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
constexpr std::string_view hijackedText = "http: connection has been hijacked";

// Waits between accept attempts while the process is out of descriptors.
constexpr std::chrono::milliseconds firstAcceptDelay{10};
constexpr std::chrono::milliseconds maxAcceptDelay{100};

// Connections accepted in a row before the accepting thread turns to its other work.
constexpr int acceptBatch = 32;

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

void textReply(Response& res, bhttp::status status, std::string_view body) {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = body;
}

class exchange final : public Exchange {
  public:
    exchange(std::shared_ptr<const Request> req, tcp::socket& socket, beast::flat_buffer& buffer,
             const tcp::endpoint& remote, const tcp::endpoint& local)
        : req(std::move(req)), socket(socket), buffer(buffer), remote(remote), local(local) {
        res.version(this->req->version());
        res.result(bhttp::status::ok);
    }

    const Request& request() const override { return *req; }

    std::shared_ptr<const Request> SharedRequest() const override { return req; }

    tcp::endpoint RemoteAddr() const override { return remote; }

    tcp::endpoint LocalAddr() const override { return local; }

    Response& response() override { return res; }

    bool hijacked() const override { return taken; }

    Result<Hijacked> Hijack() override {
        if (taken) {
            return Err(hijackedText);
        }
        taken = true;
        std::string leftover = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        buffer.shrink_to_fit();  // the taken-over connection may live long: keep no spare memory
        return Hijacked{std::move(socket), std::move(leftover), local, remote};
    }

  private:
    const std::shared_ptr<const Request> req;
    tcp::socket& socket;
    beast::flat_buffer& buffer;
    tcp::endpoint remote;
    tcp::endpoint local;
    Response res;
    bool taken = false;
};

void logPanic(const std::string& peer, std::string_view what) {
    log::Printf("%v %v: %v", kPanicServing, peer, what);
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

net::awaitable<void> closeAfterReply(tcp::socket& socket) {
    using namespace net::experimental::awaitable_operators;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return;
    }
    net::steady_timer limit(socket.get_executor(), lingerLimit);
    co_await (drain(socket) || limit.async_wait(asTuple));
}

// One reply, then the connection closes.
net::awaitable<void> replyAndClose(tcp::socket& socket, bhttp::status status,
                                   std::string_view body) {
    Response res;
    res.version(11);
    textReply(res, status, body);
    res.keep_alive(false);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(socket, res, asTuple);
    if (!ec) {
        co_await closeAfterReply(socket);
    }
}

// A request that could not be read gets one reply and the connection closes.
net::awaitable<void> refuse(tcp::socket& socket, error_code readError) {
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

// A time limit on what a connection waits for: when it runs out, the
// socket's operations are cancelled. Disarmed once the wait is over. Lives
// on the connection's strand, as do the socket and the timer.
struct watch {
    bool armed = true;
    bool expired = false;
};

std::shared_ptr<watch> startWatch(net::steady_timer& timer, tcp::socket& socket,
                                  std::chrono::nanoseconds limit) {
    auto w = std::make_shared<watch>();
    timer.expires_after(limit);
    // The socket is only touched while armed, when it certainly still exists.
    timer.async_wait([w, &socket](error_code ec) {
        if (!ec && w->armed) {
            w->expired = true;
            error_code ignored;
            socket.cancel(ignored);
        }
    });
    return w;
}

void stopWatch(net::steady_timer& timer, watch& w) {
    w.armed = false;
    timer.cancel();
}

// What all connections of one listener share.
struct listenerState {
    listenerState(const Router& router, Limits limits) : router(router), limits(limits) {}

    const Router router;
    const Limits limits;
    std::atomic<bool> closing{false};  // the listener has been closed
};

bool isReadEnd(error_code ec) {
    // The peer went away between or in the middle of requests: nothing to answer.
    return ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
           ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

net::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<listenerState> common) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        co_return;  // already gone
    }
    const tcp::endpoint local = socket.local_endpoint(ec);
    const std::string peer = AddrText(remote);
    beast::flat_buffer buffer;
    const Limits limits = common->limits;
    const Router* router = &common->router;
    std::optional<net::steady_timer> timer;
    if (limits.HeaderTimeout.count() > 0 || limits.IdleTimeout.count() > 0) {
        timer.emplace(socket.get_executor());
    }

    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0 && limits.IdleTimeout.count() > 0) {
            // Kept alive: wait for the next request, not for ever.
            auto w = startWatch(*timer, socket, limits.IdleTimeout);
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
            stopWatch(*timer, *w);
            if (waitError) {
                co_return;  // idle too long, or gone
            }
        }
        std::optional<bhttp::request_parser<bhttp::string_body>> parser(std::in_place);
        parser->header_limit(headerLimit);
        parser->body_limit(bodyLimit);
        std::shared_ptr<watch> w;
        if (limits.HeaderTimeout.count() > 0) {
            w = startWatch(*timer, socket, limits.HeaderTimeout);
        }
        auto [readError, n] = co_await bhttp::async_read(socket, buffer, *parser, asTuple);
        if (w) {
            stopWatch(*timer, *w);
        }
        if (readError) {
            if (w && w->expired) {
                // Too slow: told so when it sent anything, else just closed.
                if (buffer.size() > 0 || parser->got_some()) {
                    co_await replyAndClose(socket, bhttp::status::request_timeout,
                                           "408 Request Timeout");
                }
                co_return;
            }
            if (!isReadEnd(readError)) {
                co_await refuse(socket, readError);
            }
            co_return;
        }

        // Moved, not copied: a handler that keeps the request (an upgraded
        // connection) shares this one.
        auto shared = std::make_shared<const Request>(parser->release());
        parser.reset();
        const Request& req = *shared;
        exchange ex(std::move(shared), socket, buffer, remote, local);
        try {
            if (const Handler* handler = router->find(pathOf(req.target()))) {
                co_await (*handler)(ex);
            } else {
                textReply(ex.response(), bhttp::status::not_found, notFoundBody);
            }
        } catch (...) {
            logPanic(peer, FromException(std::current_exception()).Error());
            co_return;  // the connection closes with whatever was not yet sent
        }
        if (ex.hijacked()) {
            co_return;  // the handler owns the connection now
        }

        Response& res = ex.response();
        res.version(req.version());
        // HTTP/1.1 keeps the connection unless either side says close; 1.0 the other way round.
        // A closed listener lets its connections go after their replies.
        res.keep_alive(req.keep_alive() && res[bhttp::field::connection] != "close" &&
                       !common->closing.load());
        if (res.find(bhttp::field::date) == res.end()) {
            res.set(bhttp::field::date, dateNow());
        }
        res.prepare_payload();
        error_code writeError;
        if (req.method() == bhttp::verb::head) {
            bhttp::response_serializer<bhttp::string_body> sr(res);
            std::tie(writeError, n) = co_await bhttp::async_write_header(socket, sr, asTuple);
        } else {
            std::tie(writeError, n) = co_await bhttp::async_write(socket, res, asTuple);
        }
        if (writeError) {
            co_return;
        }
        if (!res.keep_alive()) {
            co_await closeAfterReply(socket);
            co_return;
        }
    }
}

enum class acceptOutcome { ok, retry, wait, stop };

acceptOutcome classify(error_code ec) {
    if (!ec) {
        return acceptOutcome::ok;
    }
    if (ec.category() != boost::system::system_category()) {
        return acceptOutcome::stop;
    }
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return acceptOutcome::wait;
        // Failures of the one connection being accepted, which accept(2) may
        // report: the next one can still be accepted.
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return acceptOutcome::retry;
        default:
            return acceptOutcome::stop;
    }
}

// An accepted descriptor on its way to the io_context that serves it: closed
// if it never arrives there (that io_context was stopped first).
class acceptedFd {
  public:
    explicit acceptedFd(int fd) : fd(fd) {}

    acceptedFd(acceptedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

    acceptedFd(const acceptedFd&) = delete;
    acceptedFd& operator=(const acceptedFd&) = delete;
    acceptedFd& operator=(acceptedFd&&) = delete;

    ~acceptedFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int release() { return std::exchange(fd, -1); }

  private:
    int fd;
};

// Serves an accepted descriptor on a strand of its own of `home`, on the thread
// running `home`: the socket is registered with that thread's reactor.
void adopt(net::io_context& home, tcp protocol, int fd, std::shared_ptr<listenerState> common) {
    tcp::socket socket(net::make_strand(home));
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        log::Printf("http: Accept error: %v", ec.message());
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(net::socket_base::keep_alive(true), ec);
    auto ex = socket.get_executor();
    net::co_spawn(ex, serveConnection(std::move(socket), std::move(common)),
                  [](std::exception_ptr e) {
                      // serveConnection catches handler failures itself; this is the HTTP
                      // layer's own, which must not reach the io threads either.
                      if (e) {
                          log::Printf("http: connection failed: %v", FromException(e));
                      }
                  });
}

class listener final : public Server, public std::enable_shared_from_this<listener> {
  public:
    listener(net::io_context& ioc, tcp::acceptor acceptor, const Router& router,
             ServeErrorFunc onServeError, std::string addr, ContextPicker pickContext,
             Limits limits)
        : ioc(ioc),
          acceptor(std::move(acceptor)),
          common(std::make_shared<listenerState>(router, limits)),
          onServeError(std::move(onServeError)),
          pickContext(std::move(pickContext)),
          addr(std::move(addr)),
          local(this->acceptor.local_endpoint()) {}

    tcp::endpoint LocalAddr() const override { return local; }

    void Close() override {
        common->closing = true;
        // At once when called on the accepting thread, else soon after there.
        net::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
        });
    }

    void start() {
        net::co_spawn(
            acceptor.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
            [self = shared_from_this()](std::exception_ptr e) {
                if (e) {
                    self->stop(Err("accept tcp " + self->addr + ": unexpected failure"));
                }
            });
    }

  private:
    void stop(const Err& err) {
        if (onServeError) {
            onServeError(err);
        } else {
            log::Println(err);
        }
    }

    // Accepting costs the accepting thread only the accept itself and the hand-off:
    // the io_context picked for a connection makes its socket and strand, registers it
    // with its own reactor and sets its options, so that one accepting thread keeps up
    // with all the others serving. Accepts until the queue is empty, yielding to the
    // thread's other work now and then, and only then waits for the listener.
    net::awaitable<void> acceptLoop() {
        const auto executor = co_await net::this_coro::executor;
        net::steady_timer timer(executor);
        std::chrono::milliseconds delay{0};
        error_code ec;
        acceptor.non_blocking(true, ec);
        if (ec) {
            stop(Err("accept tcp " + addr + ": " + ec.message()));
            co_return;
        }
        const tcp protocol = local.protocol();
        for (int taken = 0;;) {
            if (common->closing.load()) {
                co_return;  // closed on purpose
            }
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            ec = fd >= 0 ? error_code() : error_code(errno, boost::system::system_category());
            if (ec == std::errc::operation_would_block ||
                ec == std::errc::resource_unavailable_try_again) {
                taken = 0;
                std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asTuple);
                if (!ec || common->closing.load()) {
                    continue;
                }
            }
            switch (classify(ec)) {
                case acceptOutcome::ok:
                    break;
                case acceptOutcome::retry:
                    continue;
                case acceptOutcome::wait:
                    // Out of descriptors: give running connections time to end.
                    delay =
                        delay.count() == 0 ? firstAcceptDelay : std::min(delay * 2, maxAcceptDelay);
                    log::Printf("http: Accept error: %v; retrying in %vms", ec.message(),
                                static_cast<long>(delay.count()));
                    timer.expires_after(delay);
                    co_await timer.async_wait(asTuple);
                    continue;
                case acceptOutcome::stop:
                    stop(Err("accept tcp " + addr + ": " + ec.message()));
                    co_return;
            }
            delay = std::chrono::milliseconds{0};
            net::io_context& home = pickContext ? pickContext() : ioc;
            net::post(home,
                      [&home, protocol, accepted = acceptedFd(fd), common = common]() mutable {
                          adopt(home, protocol, accepted.release(), std::move(common));
                      });
            if (++taken == acceptBatch) {
                taken = 0;
                co_await net::post(executor, asTuple);
            }
        }
    }

    net::io_context& ioc;
    tcp::acceptor acceptor;
    std::shared_ptr<listenerState> common;
    ServeErrorFunc onServeError;
    ContextPicker pickContext;  // empty: connections are served on ioc
    std::string addr;
    tcp::endpoint local;
};

}  // namespace

Result<std::shared_ptr<Server>> Listen(net::io_context& ioc, std::string_view addr,
                                       const Router& router, ServeErrorFunc onServeError,
                                       ContextPicker pickContext, Limits limits) {
    const std::string where = "listen tcp " + std::string(addr) + ": ";
    auto endpoint = ResolveListenAddr(addr);
    if (!endpoint) {
        return Err(where + endpoint.error().Error());
    }
    const bool dualStack = endpoint->address().is_v6() && endpoint->address().is_unspecified();

    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec && dualStack) {
        // No IPv6 on this host: all interfaces means all IPv4 ones.
        endpoint->address(net::ip::address_v4::any());
        acceptor.open(endpoint->protocol(), ec);
    }
    if (ec) {
        return Err(where + "socket: " + ec.message());
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (dualStack && endpoint->address().is_v6()) {
        acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(*endpoint, ec);
    if (ec) {
        return Err(where + "bind: " + ec.message());
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return Err(where + "listen: " + ec.message());
    }
    auto server =
        std::make_shared<listener>(ioc, std::move(acceptor), router, std::move(onServeError),
                                   std::string(addr), std::move(pickContext), limits);
    server->start();
    return std::shared_ptr<Server>(server);
}

}  // namespace gw::http
