// The listener: opening it, the accept loop, and the hand-off of each accepted
// descriptor to the io_context that serves its connection.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/http/accept_errors.hpp"
#include "commons/http/address.hpp"
#include "commons/http/connection.hpp"
#include "commons/http/server.hpp"
#include "commons/log/log.hpp"
#include "commons/reactor_reserve.hpp"

namespace gw::http {
namespace {

using boost::system::error_code;

// Named apart from the connection loop's asTuple: a unity build compiles both files as one.
constexpr auto waitAsTuple = net::as_tuple(net::use_awaitable);

// Waits between accept attempts while the process is out of descriptors.
constexpr std::chrono::milliseconds firstAcceptDelay{10};
constexpr std::chrono::milliseconds maxAcceptDelay{100};

// Connections accepted in a row before the accepting thread turns to its other work.
constexpr int acceptBatch = 32;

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
void adopt(net::io_context& home, tcp protocol, int fd, std::shared_ptr<Listening> listening) {
    ReactorReserve::Reserve(home, fd);  // the socket's record made ahead, with others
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
    net::co_spawn(ex, ServeConnection(std::move(socket), std::move(listening)),
                  [](const std::exception_ptr& e) {
                      // The loop catches handler failures itself; this is the HTTP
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
             Limits limits, std::shared_ptr<tls::ContextHolder> tls)
        : ioc(ioc),
          acceptor(std::move(acceptor)),
          listening(std::make_shared<Listening>(router, limits, std::move(tls))),
          onServeError(std::move(onServeError)),
          pickContext(std::move(pickContext)),
          addr(std::move(addr)),
          local(this->acceptor.local_endpoint()) {}

    // Server
    tcp::endpoint LocalAddr() const override { return local; }

    void Close() override {
        listening->closing = true;
        // At once when called on the accepting thread, else soon after there.
        net::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
        });
    }

    void start() {
        net::co_spawn(
            acceptor.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
            [self = shared_from_this()](const std::exception_ptr& e) {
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
            if (listening->closing.load()) {
                co_return;  // closed on purpose
            }
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            ec = fd >= 0 ? error_code() : error_code(errno, boost::system::system_category());
            if (ec == std::errc::operation_would_block ||
                ec == std::errc::resource_unavailable_try_again) {
                taken = 0;
                std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, waitAsTuple);
                if (!ec || listening->closing.load()) {
                    continue;
                }
            }
            switch (ClassifyAccept(ec)) {
                case AcceptOutcome::Accepted:
                    break;
                case AcceptOutcome::Retry:
                    continue;
                case AcceptOutcome::Wait:
                    // Out of descriptors: give running connections time to end.
                    delay =
                        delay.count() == 0 ? firstAcceptDelay : std::min(delay * 2, maxAcceptDelay);
                    log::Printf("http: Accept error: %v; retrying in %vms", ec.message(),
                                static_cast<long>(delay.count()));
                    timer.expires_after(delay);
                    co_await timer.async_wait(waitAsTuple);
                    continue;
                case AcceptOutcome::Stop:
                    stop(Err("accept tcp " + addr + ": " + ec.message()));
                    co_return;
            }
            delay = std::chrono::milliseconds{0};
            handOff(fd, protocol);
            if (++taken == acceptBatch) {
                taken = 0;
                co_await net::post(executor, waitAsTuple);
            }
        }
    }

    // The accepted descriptor goes to the io_context picked for it, which
    // adopts it on its own thread.
    void handOff(int fd, tcp protocol) {
        net::io_context& home = pickContext ? pickContext() : ioc;
        net::post(home,
                  [&home, protocol, accepted = acceptedFd(fd), listening = listening]() mutable {
                      adopt(home, protocol, accepted.release(), std::move(listening));
                  });
    }

    net::io_context& ioc;
    tcp::acceptor acceptor;
    std::shared_ptr<Listening> listening;
    ServeErrorFunc onServeError;
    ContextPicker pickContext;  // empty: connections are served on ioc
    std::string addr;
    tcp::endpoint local;
};

}  // namespace

Result<std::shared_ptr<Server>> Listen(net::io_context& ioc, std::string_view addr,
                                       const Router& router, ServeErrorFunc onServeError,
                                       ContextPicker pickContext, Limits limits,
                                       std::shared_ptr<tls::ContextHolder> tls) {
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
    auto server = std::make_shared<listener>(ioc, std::move(acceptor), router,
                                             std::move(onServeError), std::string(addr),
                                             std::move(pickContext), limits, std::move(tls));
    server->start();
    return std::shared_ptr<Server>(server);
}

}  // namespace gw::http
