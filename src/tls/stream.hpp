// A TLS stream over a connected non-blocking TCP socket: OpenSSL reads and writes the socket
// itself, Asio only waits for readiness, so an idle stream holds no buffer.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "commons/err.hpp"

namespace gw::tls {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

/// One TLS session (an OpenSSL SSL) bound to a socket's descriptor, which it reads and writes
/// itself (never raising SIGPIPE, as Asio does not). Its steps never block:
/// a step that cannot go on fails with net::error::would_block and says, in Want, whether
/// the socket must become readable or writable first.
///
/// @par Thread Safety
/// As its socket's: on the connection's strand only.
class Session {
  public:
    enum class Want { Read, Write };

    /// A server (accepting) or client (connecting) session of `ctx` on `socket`'s descriptor,
    /// which it sets non-blocking. Fails only when OpenSSL cannot make the session.
    static Result<std::unique_ptr<Session>> Accepting(net::ssl::context& ctx, tcp::socket& socket);
    static Result<std::unique_ptr<Session>> Connecting(net::ssl::context& ctx, tcp::socket& socket);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;
    ~Session();

    [[nodiscard]] SSL* Native() const noexcept { return ssl_; }

    /// One step of the handshake: done when ec is clear.
    void Handshake(error_code& ec);
    /// Up to `size` bytes of application data; net::error::eof at the peer's close_notify
    /// or at the end of its TCP stream.
    std::size_t Read(void* data, std::size_t size, error_code& ec);
    /// At most `size` bytes, a record or more (never 0 bytes on success). After would_block
    /// the next call must offer the same bytes again.
    std::size_t Write(const void* data, std::size_t size, error_code& ec);
    /// Sends close_notify if it can go out at once; never waits for the peer's.
    void Shutdown();
    /// Decrypted bytes held by the session, not read yet.
    [[nodiscard]] bool Pending() const noexcept;

    [[nodiscard]] Want Wanted() const noexcept { return want_; }

    /// The socket's descriptor, which the session reads and writes.
    [[nodiscard]] int Fd() const noexcept { return fd_; }

  private:
    Session(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

    static Result<std::unique_ptr<Session>> make(net::ssl::context& ctx, tcp::socket& socket,
                                                 bool accepting);
    // The error_code of a failed call that returned `ret`; the error queue is emptied.
    error_code failure(int ret);

    SSL* ssl_;
    int fd_;
    Want want_ = Want::Read;
    bool shutdownSent_ = false;
};

/// A TCP socket and its TLS session, with the parts of tcp::socket's interface that the
/// HTTP and WebSocket connections use: non-blocking read_some and write_some, the
/// asynchronous reads and writes Beast and net::async_write take, readiness waits that know
/// of the session's buffered input, and a shutdown that sends close_notify first.
class Stream {
  public:
    // NOLINTBEGIN(readability-identifier-naming): Asio's names, so that it is a stream to Asio
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket;

    Stream(tcp::socket socket, std::unique_ptr<Session> session)
        : socket_(std::move(socket)), session_(std::move(session)) {}

    [[nodiscard]] executor_type get_executor() noexcept { return socket_.get_executor(); }

    [[nodiscard]] tcp::socket& socket() noexcept { return socket_; }

    [[nodiscard]] tcp::socket& lowest_layer() noexcept { return socket_; }

    [[nodiscard]] Session& session() noexcept { return *session_; }

    /// The session, for a connection that takes the stream over.
    std::unique_ptr<Session> release() noexcept { return std::move(session_); }

    // The socket's own calls, as they are.
    [[nodiscard]] bool is_open() const { return socket_.is_open(); }

    tcp::endpoint local_endpoint(error_code& ec) const { return socket_.local_endpoint(ec); }

    tcp::endpoint remote_endpoint(error_code& ec) const { return socket_.remote_endpoint(ec); }

    template <class Option>
    void set_option(const Option& option, error_code& ec) {
        socket_.set_option(option, ec);
    }

    void non_blocking(bool on, error_code& ec) { socket_.non_blocking(on, ec); }

    void cancel(error_code& ec) { socket_.cancel(ec); }

    void close(error_code& ec) { socket_.close(ec); }

    /// The socket's unread bytes, or 1 when the session holds some.
    std::size_t available(error_code& ec) const {
        const std::size_t n = socket_.available(ec);
        return n == 0 && session_->Pending() ? 1 : n;
    }

    /// Sending's end: close_notify (best effort, never waited for), then the socket's.
    void shutdown(tcp::socket::shutdown_type what, error_code& ec) {
        if (what != tcp::socket::shutdown_receive) {
            session_->Shutdown();
        }
        socket_.shutdown(what, ec);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            const net::mutable_buffer b = *it;
            if (b.size() != 0) {
                return session_->Read(b.data(), b.size(), ec);
            }
        }
        ec.clear();
        return 0;
    }

    /// Writes from the first bytes of `buffers`; small pieces are gathered first, so that a
    /// frame's head and payload go out in one record.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        auto it = net::buffer_sequence_begin(buffers);
        const auto end = net::buffer_sequence_end(buffers);
        while (it != end && net::const_buffer(*it).size() == 0) {
            ++it;
        }
        if (it == end) {
            ec.clear();
            return 0;
        }
        const net::const_buffer first = *it;
        if (first.size() >= gatherLimit || std::next(it) == end) {
            return session_->Write(first.data(), first.size(), ec);
        }
        return writeGathered(it, end, ec);
    }

    /// Completes at once when the session holds input and `what` is wait_read; otherwise
    /// waits on the socket.
    template <class Token>
    auto async_wait(tcp::socket::wait_type what, Token&& token) {
        return net::async_compose<Token, void(error_code)>(
            [this, what, started = false](auto& self, error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    if (what == tcp::socket::wait_read && session_->Pending()) {
                        net::post(socket_.get_executor(), std::move(self));
                        return;
                    }
                    socket_.async_wait(what, std::move(self));
                    return;
                }
                self.complete(ec);
            },
            token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asyncSome([this, buffers](error_code& ec) { return read_some(buffers, ec); },
                         std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asyncSome([this, buffers](error_code& ec) { return write_some(buffers, ec); },
                         std::forward<Token>(token));
    }

    /// The handshake to its end (the session's side: accepting or connecting).
    template <class Token>
    auto async_handshake(Token&& token) {
        return net::async_compose<Token, void(error_code)>(
            [this, waited = false](auto& self, error_code ec = {}) mutable {
                if (waited && ec) {
                    self.complete(ec);
                    return;
                }
                waited = true;
                session_->Handshake(ec);
                if (ec == net::error::would_block) {
                    waitFor(std::move(self));
                    return;
                }
                net::post(socket_.get_executor(),
                          [self = std::move(self), ec]() mutable { self.complete(ec); });
            },
            token, socket_);
    }

    // NOLINTEND(readability-identifier-naming)

  private:
    // Up to this much is gathered from small pieces into one record.
    static constexpr std::size_t gatherLimit = 16384;

    template <class It>
    std::size_t writeGathered(It it, It end, error_code& ec) {
        std::array<char, gatherLimit> gathered;  // NOLINT(cppcoreguidelines-pro-type-member-init)
        std::size_t size = 0;
        for (; it != end && size < gathered.size(); ++it) {
            const net::const_buffer b = *it;
            size +=
                net::buffer_copy(net::buffer(gathered.data() + size, gathered.size() - size), b);
        }
        return session_->Write(gathered.data(), size, ec);
    }

    // A read or a write of some bytes: `step` (read_some or write_some) at once, and again
    // each time the socket is ready for what the session wants, until it does not fail
    // with would_block.
    template <class Step, class Token>
    auto asyncSome(Step step, Token&& token) {
        return net::async_compose<Token, void(error_code, std::size_t)>(
            [this, step = std::move(step), waited = false](auto& self, error_code ec = {}) mutable {
                if (waited && ec) {
                    self.complete(ec, 0);
                    return;
                }
                waited = true;
                const std::size_t n = step(ec);
                if (ec == net::error::would_block) {
                    this->waitFor(std::move(self));
                    return;
                }
                this->postComplete(std::move(self), ec, n);
            },
            token, socket_);
    }

    template <class Self>
    void waitFor(Self&& self) {
        socket_.async_wait(session_->Wanted() == Session::Want::Read ? tcp::socket::wait_read
                                                                     : tcp::socket::wait_write,
                           std::forward<Self>(self));
    }

    // An operation that finished without waiting completes as Asio's own do: not inside
    // the call that started it.
    template <class Self>
    void postComplete(Self&& self, error_code ec, std::size_t n) {
        net::post(socket_.get_executor(),
                  [self = std::forward<Self>(self), ec, n]() mutable { self.complete(ec, n); });
    }

    tcp::socket socket_;
    std::unique_ptr<Session> session_;
};

}  // namespace gw::tls
