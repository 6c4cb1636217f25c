// RFC 6455 server-side framing over a TCP socket or a TLS stream: reading, control frames, writing,
// closing.
#include "server/websocket/asio_connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/websocket/buffer_pool.hpp"
#include "server/websocket/close.hpp"
#include "server/websocket/errors.hpp"
#include "server/websocket/frame.hpp"
#include "server/websocket/strand_lock.hpp"

namespace gw::server::websocket {

namespace {

using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// Deadline of the frames the connection sends on its own (pongs, close frames).
constexpr auto kOwnFrameWait = 1s;
// After a close frame went out, the peer's input is discarded before closing
// for at most this long and this much.
constexpr auto kMaxLinger = 1s;
constexpr std::size_t kMaxDrain = 1 << 20;

bool passed(Deadline deadline) {
    return deadline != Deadline{} && Clock::now() >= deadline;
}

Deadline ownDeadline() {
    return Clock::now() + kOwnFrameWait;
}

bool isControl(int type) {
    return type == CloseMessage || type == PingMessage || type == PongMessage;
}

// The TCP socket under the connection's stream, for what bypasses TLS: the
// drain before a close discards bytes undecrypted.
tcp::socket& rawSocket(tcp::socket& socket) {
    return socket;
}

tcp::socket& rawSocket(tls::Stream& stream) {
    return stream.socket();
}

// Before a close without a close frame: nothing to send on plain TCP; on TLS
// a close_notify, if it goes out at once.
void notifyClose(tcp::socket& /*socket*/) {}

void notifyClose(tls::Stream& stream) {
    stream.session().Shutdown();
}

// Over `Stream`: tcp::socket, or tls::Stream (a TLS session over one), whose
// reads, writes and waits the connection uses alike.
template <class Stream>
class AsioConnection final : public Connection,
                             public std::enable_shared_from_this<AsioConnection<Stream>> {
  public:
    AsioConnection(Stream socket, std::size_t readBufferSize, std::shared_ptr<void> holder,
                   const tcp::endpoint& local, const tcp::endpoint& remote)
        : holder_(std::move(holder)),
          socket_(std::move(socket)),
          local_(local),
          remote_(remote),
          readBufferSize_(std::max<std::size_t>(readBufferSize, 256)) {
        boost::system::error_code ec;
        if (local_.port() == 0) {
            local_ = socket_.local_endpoint(ec);
        }
        if (remote_.port() == 0) {
            remote_ = socket_.remote_endpoint(ec);
        }
        socket_.set_option(tcp::no_delay(true), ec);
        // Reads try the socket first and wait for readability only when it is
        // empty, so that no buffer is held while waiting.
        socket_.non_blocking(true, ec);
    }

    // Connection
    Result<void> Close() override;

    [[nodiscard]] tcp::endpoint LocalAddr() const override { return local_; }

    [[nodiscard]] tcp::endpoint RemoteAddr() const override { return remote_; }

    net::awaitable<Result<int>> NextReader() override;
    net::awaitable<Result<void>> ReadAll(std::string& out) override;
    bool WaitIdle(std::function<void()> ready) override;

    void SetPongHandler(PongHandler handler) override { pongHandler_ = std::move(handler); }

    void SetReadDeadline(Deadline deadline) override;

    void SetReadLimit(std::int64_t limit) override { parser_.SetLimit(limit); }

    void SetWriteDeadline(Deadline deadline) override { writeDeadline_ = deadline; }

    net::awaitable<Result<void>> WriteControl(int type, std::string_view payload,
                                              Deadline deadline) override;
    net::awaitable<Result<void>> WriteMessage(int type, std::string_view data) override;

  private:
    [[nodiscard]] bool onStrand();
    Result<void> closeNow();
    void linger();
    void drainInput();
    void endLinger();
    Err fail(Err err);
    Err networkError(const boost::system::error_code& ec) const;

    net::awaitable<Result<void>> waitReadable();
    net::awaitable<Result<void>> fill();
    void consumed(std::size_t n);
    void dropInput();
    net::awaitable<Result<void>> advanceFrame(bool* drained = nullptr);
    net::awaitable<Result<void>> handleControl(frame::Header h);
    net::awaitable<Result<void>> skipPayload();
    net::awaitable<Err> closeFor(int code, std::string_view text, Err err);

    net::awaitable<Result<void>> writeFrame(std::uint8_t opcode, std::string_view payload,
                                            Deadline deadline);

    // Declared first, so released last: after the socket has been closed.
    std::shared_ptr<void> holder_;
    Stream socket_;
    tcp::endpoint local_;
    tcp::endpoint remote_;
    std::size_t readBufferSize_;

    // Reading: the parser, the unread bytes of the borrowed buffer, and the
    // data frame being read.
    frame::Parser parser_;
    PooledBuffer rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rend_ = 0;
    std::uint64_t remaining_ = 0;  // payload bytes left of the current data frame
    std::uint64_t maskPos_ = 0;
    frame::MaskKey key_{};
    bool frameFinal_ = true;
    bool inMessage_ = false;  // a message given by NextReader is not read to its end
    Deadline readDeadline_{};
    net::steady_timer* readTimer_ = nullptr;  // the timer of a wait in progress
    std::optional<Err> readErr_;              // the failure that ended reading
    PongHandler pongHandler_;
    bool idleWake_ = false;  // WaitIdle armed: the next NextReader may give 0

    // Writing: one frame at a time, the others wait in order.
    Deadline writeDeadline_{};
    StrandLock writer_;
    std::optional<Err> writeErr_;  // the failure that ended writing
    bool closeSent_ = false;
    bool peerClosed_ = false;  // the peer's close frame has been read
    bool closed_ = false;

    // Closing after a close frame: the bound of the drain, made only then.
    std::unique_ptr<net::steady_timer> lingerTimer_;
    std::size_t drained_ = 0;  // bytes discarded by the drain
};

// ---- closing --------------------------------------------------------------

template <class Stream>
bool AsioConnection<Stream>::onStrand() {
    const net::any_io_executor& ex = socket_.get_executor();
    if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>()) {
        return s->running_in_this_thread();
    }
    if (const auto* s = ex.target<net::strand<net::any_io_executor>>()) {
        return s->running_in_this_thread();
    }
    if (const auto* e = ex.target<net::io_context::executor_type>()) {
        return e->running_in_this_thread();
    }
    return false;
}

template <class Stream>
Result<void> AsioConnection<Stream>::Close() {
    if (onStrand()) {
        return closeNow();
    }
    // From another thread the socket is closed on its strand, soon after; by
    // then the caller has its answer, so a failure of that close reaches no one.
    net::post(socket_.get_executor(),
              [self = this->shared_from_this()] { (void)self->closeNow(); });
    return Ok();
}

template <class Stream>
Result<void> AsioConnection<Stream>::closeNow() {
    if (closed_) {
        return Ok();
    }
    closed_ = true;
    boost::system::error_code ec;
    // After the peer's close frame it sends nothing more: with nothing left
    // unread, closing at once sends no reset, and nothing needs to linger.
    const bool quiet = peerClosed_ && rpos_ == rend_ && socket_.available(ec) == 0 && !ec;
    dropInput();
    // Operations in progress fail at once.
    socket_.cancel(ec);
    if (closeSent_ && !quiet) {
        // Closing a socket with unread input makes the kernel send a reset,
        // which can overtake the close frame at the peer. End our side of the
        // stream now and discard what the peer still sends until it ends its
        // side, for a bounded time and amount, then close.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        // The drain ends silently and fails no one.
        linger();
        return Ok();
    }
    notifyClose(socket_);
    socket_.close(ec);
    if (ec) {
        return Err(ec.message());
    }
    return Ok();
}

// The drain holds no coroutine and no buffer while it waits: a storm of
// closes, each waiting for its peer to end its stream, then costs no more
// than the idle connections did. It reads on the stack when input is there.
template <class Stream>
void AsioConnection<Stream>::linger() {
    lingerTimer_ = std::make_unique<net::steady_timer>(socket_.get_executor(), kMaxLinger);
    lingerTimer_->async_wait(
        [self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) {
                self->endLinger();
            }
        });
    drainInput();
}

template <class Stream>
void AsioConnection<Stream>::drainInput() {
    rawSocket(socket_).async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this()](const boost::system::error_code& waited) {
            if (waited || !self->socket_.is_open()) {
                self->endLinger();
                return;
            }
            std::array<char, 4096> sink{};
            for (;;) {
                boost::system::error_code ec;
                const std::size_t n = rawSocket(self->socket_).read_some(net::buffer(sink), ec);
                if (ec == net::error::would_block || ec == net::error::try_again) {
                    self->drainInput();
                    return;
                }
                self->drained_ += n;
                if (ec || self->drained_ >= kMaxDrain) {
                    self->endLinger();  // the peer's end, or enough
                    return;
                }
            }
        });
}

template <class Stream>
void AsioConnection<Stream>::endLinger() {
    boost::system::error_code ec;
    // Ends the wait that is left (the timer or the drain), which lets go of
    // the connection.
    socket_.close(ec);
    if (lingerTimer_) {
        lingerTimer_->cancel();
    }
}

// ---- reading --------------------------------------------------------------

template <class Stream>
Err AsioConnection<Stream>::fail(Err err) {
    dropInput();
    if (!readErr_) {
        readErr_ = std::move(err);
    }
    return *readErr_;
}

template <class Stream>
Err AsioConnection<Stream>::networkError(const boost::system::error_code& ec) const {
    if (closed_) {
        return Err(kErrClosed);
    }
    return Err(ec.message());
}

template <class Stream>
void AsioConnection<Stream>::SetReadDeadline(Deadline deadline) {
    readDeadline_ = deadline;
    if (readTimer_ != nullptr) {
        // Wakes the wait in progress, which then waits for the new deadline.
        readTimer_->expires_at(deadline == Deadline{} ? Deadline::max() : deadline);
    }
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::waitReadable() {
    if (closed_) {
        co_return fail(Err(kErrClosed));
    }
    if (readDeadline_ == Deadline{}) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
        if (ec) {
            co_return fail(networkError(ec));
        }
        co_return Ok();
    }
    net::steady_timer timer(socket_.get_executor());
    while (true) {
        if (readDeadline_ == Deadline{}) {
            timer.expires_at(Deadline::max());
        } else if (passed(readDeadline_)) {
            co_return fail(Err(ErrKind::Timeout, kErrReadTimeout));
        } else {
            timer.expires_at(readDeadline_);
        }
        readTimer_ = &timer;
        auto result = co_await (socket_.async_wait(tcp::socket::wait_read, kUseTuple) ||
                                timer.async_wait(kUseTuple));
        readTimer_ = nullptr;
        if (result.index() == 0) {
            auto [ec] = std::get<0>(result);
            if (ec) {
                co_return fail(networkError(ec));
            }
            co_return Ok();
        }
        // The timer ran out or the deadline moved: the loop's top decides.
    }
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::fill() {
    while (rpos_ == rend_) {
        if (closed_) {
            co_return fail(Err(kErrClosed));
        }
        if (!rbuf_) {
            rbuf_ = PooledBuffer::Take(readBufferSize_);
        }
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(net::buffer(rbuf_.data(), rbuf_.size()), ec);
        if (!ec) {
            rpos_ = 0;
            rend_ = n;
            continue;
        }
        rbuf_.Release();
        if (ec == net::error::would_block || ec == net::error::try_again) {
            if (auto r = co_await waitReadable(); !r) {
                co_return r;
            }
            continue;
        }
        if (ec == net::error::eof) {
            // The peer's stream ended without a close frame.
            co_return fail(CloseError(CloseAbnormalClosure, kUnexpectedEOF));
        }
        co_return fail(networkError(ec));
    }
    co_return Ok();
}

template <class Stream>
void AsioConnection<Stream>::dropInput() {
    // The positions go with the buffer: a read after a close must find
    // nothing buffered, not offsets into memory that was given back.
    rbuf_.Release();
    rpos_ = rend_ = 0;
}

template <class Stream>
void AsioConnection<Stream>::consumed(std::size_t n) {
    rpos_ += n;
    if (rpos_ == rend_) {
        rpos_ = rend_ = 0;
        rbuf_.Release();
    }
}

template <class Stream>
net::awaitable<Err> AsioConnection<Stream>::closeFor(int code, std::string_view text, Err err) {
    // The read fails whether or not the close frame could be sent.
    (void)co_await writeFrame(CloseMessage, FormatCloseMessage(code, text), ownDeadline());
    co_return fail(std::move(err));
}

// Reads frame headers until the next data frame, handling control frames on
// the way. On success the data frame's payload is next (`remaining_`). With
// `drained`, it also returns, setting it, when a control frame has been
// handled, nothing more is buffered and there is no deadline: the caller
// then waits for input itself.
template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::advanceFrame(bool* drained) {
    bool boundary = false;  // between frames, after a control frame
    while (true) {
        if (drained != nullptr && boundary && rpos_ == rend_ && readDeadline_ == Deadline{}) {
            *drained = true;
            co_return Ok();
        }
        if (auto r = co_await fill(); !r) {
            co_return r;
        }
        const std::size_t used =
            parser_.Feed(std::string_view(rbuf_.data() + rpos_, rend_ - rpos_));
        consumed(used);
        switch (parser_.state()) {
            case frame::State::NeedMore:
                continue;
            case frame::State::Violation: {
                const std::string reason = parser_.reason();
                co_return co_await closeFor(CloseProtocolError, reason, ProtocolError(reason));
            }
            case frame::State::TooBig:
                co_return co_await closeFor(CloseMessageTooBig, {},
                                            Err(ErrKind::TooLarge, kErrReadLimit));
            case frame::State::Frame:
                break;
        }
        const frame::Header& header = parser_.header();
        if (header.IsControl()) {
            if (auto r = co_await handleControl(header); !r) {
                co_return r;
            }
            boundary = true;
            continue;
        }
        remaining_ = header.Length;
        maskPos_ = 0;
        key_ = header.Key;
        frameFinal_ = header.Fin;
        co_return Ok();
    }
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::handleControl(frame::Header h) {
    std::array<char, frame::kMaxControlPayload> buf{};
    std::size_t got = 0;
    while (got < h.Length) {
        if (auto r = co_await fill(); !r) {
            co_return r;
        }
        const std::size_t n = std::min<std::size_t>(h.Length - got, rend_ - rpos_);
        std::copy_n(rbuf_.data() + rpos_, n, buf.data() + got);
        got += n;
        consumed(n);
    }
    frame::Mask(buf.data(), got, h.Key, 0);
    const std::string_view payload(buf.data(), got);

    switch (h.Opcode) {
        case PingMessage: {
            auto sent = co_await writeFrame(PongMessage, payload, ownDeadline());
            // A pong that cannot go out because the close was sent or the
            // write timed out does not end the read.
            if (!sent) {
                const Err failure = sent.error();
                if (failure.kind() != ErrKind::CloseSent && failure.kind() != ErrKind::Timeout) {
                    co_return fail(failure);
                }
            }
            co_return Ok();
        }
        case PongMessage:
            if (pongHandler_) {
                pongHandler_(payload);
            }
            co_return Ok();
        default: {
            const auto close = frame::ParseClose(payload);
            if (!close.Violation.empty()) {
                co_return co_await closeFor(CloseProtocolError, close.Violation,
                                            ProtocolError(close.Violation));
            }
            peerClosed_ = true;
            // Echo the code without its text; an empty close is answered empty.
            co_return co_await closeFor(close.Code, {}, CloseError(close.Code, close.Text));
        }
    }
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::skipPayload() {
    while (remaining_ > 0) {
        if (auto r = co_await fill(); !r) {
            co_return r;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rend_ - rpos_));
        remaining_ -= n;
        consumed(n);
    }
    co_return Ok();
}

template <class Stream>
bool AsioConnection<Stream>::WaitIdle(std::function<void()> ready) {
    if (readErr_ || inMessage_ || rpos_ != rend_ || readDeadline_ != Deadline{} || closed_) {
        return false;
    }
    // Whatever ends the wait, the reader learns of it from NextReader.
    idleWake_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [ready = std::move(ready)](const boost::system::error_code&) { ready(); });
    return true;
}

template <class Stream>
net::awaitable<Result<int>> AsioConnection<Stream>::NextReader() {
    auto self = this->shared_from_this();
    const bool mayGiveNone = std::exchange(idleWake_, false);
    if (readErr_) {
        co_return *readErr_;
    }
    // Discard what is left of the previous message.
    while (inMessage_) {
        if (auto r = co_await skipPayload(); !r) {
            co_return r.error();
        }
        if (frameFinal_) {
            inMessage_ = false;
            break;
        }
        if (auto r = co_await advanceFrame(); !r) {
            co_return r.error();
        }
    }
    // With no message in progress the parser lets only a text or binary frame through.
    for (;;) {
        // Idle: nothing buffered, no deadline. The wait happens here, so that
        // a connection waiting for its next message holds this frame and no
        // deeper ones (with a deadline it happens in fill, beside the timer).
        if (rpos_ == rend_ && readDeadline_ == Deadline{} && !closed_) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
            if (ec) {
                co_return fail(networkError(ec));
            }
        }
        bool drained = false;
        if (auto r = co_await advanceFrame(&drained); !r) {
            co_return r.error();
        }
        if (!drained) {
            break;
        }
        if (mayGiveNone) {
            co_return 0;  // only control frames: the reader parks again
        }
    }
    inMessage_ = true;
    co_return static_cast<int>(parser_.header().Opcode);
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::ReadAll(std::string& out) {
    auto self = this->shared_from_this();
    if (readErr_) {
        co_return *readErr_;
    }
    while (inMessage_) {
        while (remaining_ > 0) {
            if (auto r = co_await fill(); !r) {
                co_return r;
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rend_ - rpos_));
            const std::size_t at = out.size();
            out.append(rbuf_.data() + rpos_, n);
            maskPos_ = frame::Mask(out.data() + at, n, key_, maskPos_);
            remaining_ -= n;
            consumed(n);
        }
        if (frameFinal_) {
            inMessage_ = false;
            break;
        }
        if (auto r = co_await advanceFrame(); !r) {
            co_return r;
        }
    }
    co_return Ok();
}

// ---- writing --------------------------------------------------------------

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::writeFrame(std::uint8_t opcode,
                                                                std::string_view payload,
                                                                Deadline deadline) {
    auto self = this->shared_from_this();
    if (!writer_.TryLock()) {
        const Deadline until = deadline == Deadline{} ? Deadline::max() : deadline;
        const bool taken = co_await writer_.Lock(until);
        if (!taken) {
            co_return Err(ErrKind::Timeout, kErrWriteTimeout);
        }
    }
    StrandLockGuard guard{writer_};
    if (writeErr_) {
        co_return *writeErr_;
    }
    if (closed_) {
        co_return Err(kErrClosed);
    }
    if (passed(deadline)) {
        writeErr_ = Err(ErrKind::Timeout, kErrWriteTimeout);
        co_return *writeErr_;
    }
    std::array<std::uint8_t, frame::kMaxHeaderSize> head{};
    const std::size_t headSize = frame::WriteHeader(head.data(), true, opcode, payload.size());
    const std::array<net::const_buffer, 2> frameBuffers{
        net::buffer(head.data(), headSize), net::buffer(payload.data(), payload.size())};
    // The socket first: a frame that fits its send buffer, nearly every one,
    // is written at once, with no timer and no wait for writability.
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(frameBuffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        writeErr_ = networkError(ec);
        co_return *writeErr_;
    }
    ec.clear();
    if (sent < headSize + payload.size()) {
        // The rest as the peer reads it.
        const std::size_t headSent = std::min(sent, headSize);
        const std::size_t payloadSent = sent - headSent;
        const std::array<net::const_buffer, 2> rest{
            net::buffer(head.data() + headSent, headSize - headSent),
            net::buffer(payload.data() + payloadSent, payload.size() - payloadSent)};
        if (deadline == Deadline{}) {
            std::tie(ec, std::ignore) = co_await net::async_write(socket_, rest, kUseTuple);
        } else {
            net::steady_timer timer(socket_.get_executor(), deadline);
            auto result = co_await (net::async_write(socket_, rest, kUseTuple) ||
                                    timer.async_wait(kUseTuple));
            if (result.index() == 1) {
                // A frame may be cut off on the wire: nothing can be written after it.
                writeErr_ = Err(ErrKind::Timeout, kErrWriteTimeout);
                co_return *writeErr_;
            }
            std::tie(ec, std::ignore) = std::get<0>(result);
        }
    }
    if (ec) {
        writeErr_ = networkError(ec);
        co_return *writeErr_;
    }
    if (opcode == CloseMessage) {
        closeSent_ = true;
        writeErr_ = Err(ErrKind::CloseSent, kErrCloseSent);
    }
    co_return Ok();
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::WriteControl(int type,
                                                                  std::string_view payload,
                                                                  Deadline deadline) {
    if (!isControl(type)) {
        co_return Err(kErrBadControlType);
    }
    if (payload.size() > frame::kMaxControlPayload) {
        co_return Err(kErrControlTooLong);
    }
    if (passed(deadline)) {
        co_return Err(ErrKind::Timeout, kErrWriteTimeout);
    }
    co_return co_await writeFrame(static_cast<std::uint8_t>(type), payload, deadline);
}

template <class Stream>
net::awaitable<Result<void>> AsioConnection<Stream>::WriteMessage(int type, std::string_view data) {
    if (type != TextMessage && type != BinaryMessage) {
        co_return Err(kErrBadDataType);
    }
    co_return co_await writeFrame(static_cast<std::uint8_t>(type), data, writeDeadline_);
}

}  // namespace

ConnectionPtr NewConnection(tcp::socket socket, std::size_t readBufferSize,
                            std::shared_ptr<void> holder, const tcp::endpoint& local,
                            const tcp::endpoint& remote) {
    return std::make_shared<AsioConnection<tcp::socket>>(std::move(socket), readBufferSize,
                                                         std::move(holder), local, remote);
}

ConnectionPtr NewConnection(tls::Stream stream, std::size_t readBufferSize,
                            std::shared_ptr<void> holder, const tcp::endpoint& local,
                            const tcp::endpoint& remote) {
    return std::make_shared<AsioConnection<tls::Stream>>(std::move(stream), readBufferSize,
                                                         std::move(holder), local, remote);
}

}  // namespace gw::server::websocket
