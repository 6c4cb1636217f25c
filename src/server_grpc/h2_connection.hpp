// One HTTP/2 connection to a backend, driven by nghttp2 on one io_context
// thread: the session over the dialled socket, the calls as its streams, and
// the writes of one loop turn sent as one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/metadata.hpp"
#include "server_grpc/codec.hpp"
#include "server_grpc/dial.hpp"
#include "server_grpc/status.hpp"

struct nghttp2_session;

namespace gw::server_grpc {

/// Whom to tell that a call ended: the awaiting coroutine's handler, type-erased.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void Run(CallReply reply) = 0;
};

template <class Handler>
class CompletionOf final : public Completion {
  public:
    explicit CompletionOf(Handler h) : handler(std::move(h)) {}

    void Run(CallReply reply) override { std::move(handler)(std::move(reply)); }

  private:
    Handler handler;
};

class H2Connection;
class Channel;

using Clock = std::chrono::steady_clock;

/// What the caller learns of where its call went: the channel it was last
/// handed to, and whether the server answered it (sent response headers).
struct CallTrail {
    const Channel* Via = nullptr;
    bool Answered = false;
};

/// One unary call: the framed request, its metadata and deadline, the reply
/// as it arrives, and whom to tell.
struct Call {
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    /// Leaves the channel's deadlines and disconnects the caller's
    /// cancellation slot, while the handler (which owns what the slot points
    /// into) still lives.
    ~Call();

    std::string_view Path = "/KavrilonApiServer/exec";  // the method called
    std::string Request;  // the message prefix and the encoded message
    std::size_t Sent = 0;
    int Attempts = 0;                 // transparent retries so far
    std::string_view UserAgent = "";  // the calling client's, which outlives the call
    Metadata Meta;                    // sent after the call's own headers
    std::optional<Clock::time_point> Deadline;
    std::string Timeout;  // the grpc-timeout text of the attempt under way
    std::unique_ptr<Completion> Handler;
    boost::asio::any_io_executor Executor;  // the handler's: where it completes
    boost::asio::cancellation_slot Slot;    // the caller's, while connected

    // Where the call is: waiting in Owner (Conn null) or on Conn's stream.
    Channel* Owner = nullptr;
    H2Connection* Conn = nullptr;
    std::int32_t Stream = 0;
    bool Timed = false;          // listed in Owner's deadlines
    CallTrail* Trail = nullptr;  // the caller's, which outlives the call; may be null

    IncomingReply Reply;
    std::optional<Status> Local;  // set when the client ended the call itself
};

using CallPtr = std::unique_ptr<Call>;

/// What a connection tells its owner; always called outside nghttp2's callbacks.
class ConnectionOwner {
  public:
    virtual ~ConnectionOwner() = default;
    /// The server's SETTINGS arrived: calls may go.
    virtual void OnReady(H2Connection& c) = 0;
    /// The server sent GOAWAY: no new streams here.
    virtual void OnDraining(H2Connection& c) = 0;
    /// A stream ended: room for a waiting call.
    virtual void OnStreamFree(H2Connection& c) = 0;
    /// A call the server did not process (refused or above GOAWAY's last stream).
    virtual void Retry(CallPtr call) = 0;
    /// The connection is gone; wasReady tells a lost connection from a failed attempt.
    virtual void OnClosed(H2Connection& c, const std::string& reason, bool wasReady) = 0;
};

/// Completes call with reply on the handler's own executor, never inline.
void Complete(CallPtr call, CallReply reply);

class H2Connection : public std::enable_shared_from_this<H2Connection> {
  public:
    /// addr is dialled; authority goes as every call's ":authority" (empty: addr). With
    /// tls.Context, the connection is HTTP/2 over TLS (Dial's handshake), for tls.ServerName,
    /// else for the authority's host.
    H2Connection(boost::asio::io_context::executor_type ex, std::string addr,
                 ConnectionOwner* owner, std::string authority = {}, DialTls tls = {});
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;
    ~H2Connection();

    /// Dials the address (Dial: through a CONNECT proxy when the environment
    /// names one), starts the session and waits for the server's SETTINGS, all
    /// within timeout; then OnReady, or OnClosed(wasReady = false).
    void Connect(std::chrono::milliseconds timeout);

    /// For tests and the fuzzer: a session over no socket; bytes from the
    /// server come in through FeedForTest and what the client sends is dropped.
    void StartDetachedForTest();

    void FeedForTest(const std::uint8_t* data, std::size_t size) { Feed(data, size); }

    [[nodiscard]] bool Ready() const { return ready && !closed; }

    /// The server sent GOAWAY: the calls on it finish, no new one goes.
    [[nodiscard]] bool Draining() const { return draining; }

    /// Ready, not draining, and below the server's stream limit.
    [[nodiscard]] bool CanTake() const;

    [[nodiscard]] std::size_t Active() const { return streams.size(); }

    /// Sends call as a new stream. The connection must be able to take it.
    void Start(CallPtr call);

    /// Ends call, one of this connection's, with status: its stream is reset
    /// with CANCEL and it completes once the reset is sent; what the server
    /// sends for it afterwards is dropped. A call already ending keeps its end.
    void Cancel(Call& call, Status status);

    /// Ends the connection without telling the owner; calls in flight are
    /// dropped with it (their handlers destroyed, not called).
    void Abandon();

  private:
    // Bytes from the server into the session.
    void Feed(const std::uint8_t* data, std::size_t size);
    boost::asio::awaitable<void> dial(std::shared_ptr<H2Connection> self);
    boost::asio::awaitable<void> readLoop(std::shared_ptr<H2Connection> self);
    bool startSession();
    void ended();  // on closing: the timer and a dial under way stop, the socket closes
    void scheduleFlush();
    void flush();
    void afterSession();
    void fail(const std::string& reason);
    void streamClosed(std::int32_t id, std::uint32_t errorCode);

    friend struct sessionCallbacks;

    boost::asio::io_context::executor_type ex;
    std::string addr;
    std::string authority;
    ConnectionOwner* owner;  // null once abandoned
    DialTls tls;
    boost::asio::ip::tcp::socket socket;     // plaintext: the connection's socket
    std::unique_ptr<tls::Stream> tlsStream;  // over TLS: the stream (the socket is its own)
    boost::asio::steady_timer connectTimer;
    boost::asio::cancellation_signal dialCancel;
    nghttp2_session* session = nullptr;
    std::unordered_map<std::int32_t, CallPtr> streams;
    std::vector<CallPtr> retries;  // found in nghttp2's callbacks, handed on after them
    std::vector<std::pair<CallPtr, CallReply>> finished;  // likewise, with their outcomes
    std::string out;                                      // the write in flight
    std::vector<std::uint8_t> in;                         // the read buffer
    std::string early;  // server bytes that came with the proxy's reply
    bool detached = false;
    bool dialling = false;  // Dial under way: dialCancel ends it
    bool ready = false;
    bool draining = false;
    bool closed = false;
    bool writing = false;
    bool flushQueued = false;
    bool inSession = false;  // inside mem_recv or mem_send
    std::string closeReason;
};

}  // namespace gw::server_grpc
