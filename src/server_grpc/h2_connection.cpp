// One HTTP/2 connection to a backend over nghttp2's client session.
#include "server_grpc/h2_connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nghttp2/nghttp2.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server_grpc/proxy.hpp"
#include "version.hpp"

namespace gw::server_grpc {

namespace net = boost::asio;

namespace {

constexpr std::size_t readBufferSize = 64 * 1024;
constexpr std::size_t maxWriteBatch = 1024 * 1024;
// Room for a whole 4 MiB reply per stream, and for several on the connection.
constexpr std::int32_t streamWindow = 8 * 1024 * 1024;
constexpr std::int32_t connectionWindow = 64 * 1024 * 1024;
constexpr std::size_t maxProxyReply = 16 * 1024;
constexpr const char* path = "/KavrilonApiServer/exec";

const std::string& userAgent() {
    static const std::string text = "kavrilon-gateway/" + std::string(version::Version);
    return text;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

bool isGrpcContentType(std::string_view type) {
    constexpr std::string_view base = "application/grpc";
    if (!type.starts_with(base)) {
        return false;
    }
    return type.size() == base.size() || type[base.size()] == '+' || type[base.size()] == ';';
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24U) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16U) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8U) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3]));
}

// The outcome of a stream that closed with errorCode, from what arrived on it.
CallReply outcome(Call& call, std::uint32_t errorCode) {
    if (call.Local) {
        return {std::move(*call.Local), {}};
    }
    if (call.GrpcStatus) {
        auto status = FromTrailers(*call.GrpcStatus, call.GrpcMessage, call.GrpcDetails);
        if (!status.ok()) {
            return {std::move(status), {}};
        }
        if (call.HttpStatus != 200) {
            return {FromHttpStatus(call.HttpStatus), {}};
        }
        if (!isGrpcContentType(call.ContentType)) {
            return {{CodeUnknown,
                     "grpc: the reply's content type is not application/grpc: \"" +
                         call.ContentType + "\"",
                     {}},
                    {}};
        }
        if (call.Body.size() < 5 || call.Body.size() != 5 + be32(call.Body, 1)) {
            return {{CodeInternal, "grpc: the backend sent no reply message", {}}, {}};
        }
        return {std::move(status), call.Body.substr(5)};
    }
    if (errorCode != NGHTTP2_NO_ERROR) {
        return {FromResetCode(errorCode), {}};
    }
    if (call.HttpStatus != 0 && call.HttpStatus != 200) {
        return {FromHttpStatus(call.HttpStatus), {}};
    }
    if (call.HttpStatus == 200 && !isGrpcContentType(call.ContentType)) {
        return {
            {CodeUnknown,
             "grpc: the reply's content type is not application/grpc: \"" + call.ContentType + "\"",
             {}},
            {}};
    }
    if (call.SawTrailers) {
        return {{CodeUnknown, "grpc: the reply's trailers carry no grpc-status", {}}, {}};
    }
    return {{CodeInternal, "grpc: the backend closed the stream without sending trailers", {}}, {}};
}

}  // namespace

void Complete(CallPtr call, CallReply reply) {
    auto handler = std::move(call->Handler);
    auto ex = std::move(call->Executor);
    call.reset();
    if (!handler) {
        return;
    }
    net::post(ex,
              [h = std::move(handler), r = std::move(reply)]() mutable { h->Run(std::move(r)); });
}

// nghttp2's callbacks; user_data is the connection.
struct sessionCallbacks {
    static H2Connection& self(void* data) { return *static_cast<H2Connection*>(data); }

    static Call* callOf(H2Connection& c, std::int32_t id) {
        auto it = c.streams.find(id);
        return it == c.streams.end() ? nullptr : it->second.get();
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                        std::size_t valuelen, std::uint8_t /*flags*/, void* data) {
        auto& c = self(data);
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        Call* call = callOf(c, frame->hd.stream_id);
        if (call == nullptr || call->Local) {
            return 0;
        }
        call->HeaderBytes += namelen + valuelen;
        if (call->HeaderBytes > MaxReplyHeaderBytes) {
            call->Local = Status{CodeResourceExhausted,
                                 "grpc: the reply's headers exceed " +
                                     std::to_string(MaxReplyHeaderBytes) + " bytes",
                                 {}};
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_CANCEL);
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
            call->SawTrailers = true;
        }
        if (n == ":status") {
            int status = 0;
            for (char ch : v) {
                status = ch >= '0' && ch <= '9' && status < 1000 ? status * 10 + (ch - '0') : 1000;
            }
            call->HttpStatus = status;
        } else if (n == "content-type") {
            call->ContentType.assign(v);
        } else if (n == "grpc-status") {
            call->GrpcStatus.emplace(v);
        } else if (n == "grpc-message") {
            call->GrpcMessage.assign(v);
        } else if (n == "grpc-status-details-bin") {
            call->GrpcDetails.assign(v);
        }
        return 0;
    }

    static int onHeadersEnd(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* data) {
        auto& c = self(data);
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            if (Call* call = callOf(c, frame->hd.stream_id)) {
                call->SawTrailers = true;
            }
        }
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
            !c.ready) {
            c.ready = true;
        }
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            c.draining = true;
        }
        return 0;
    }

    static int onData(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t id,
                      const std::uint8_t* bytes, std::size_t len, void* data) {
        auto& c = self(data);
        Call* call = callOf(c, id);
        if (call == nullptr || call->Local) {
            return 0;
        }
        auto fail = [&](Status status) {
            call->Local = std::move(status);
            call->Body.clear();
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
        };
        std::size_t had = call->Body.size();
        if (had < 5) {
            // Only the prefix is needed before the limit can be checked.
            std::size_t take = std::min(len, 5 - had);
            call->Body.append(reinterpret_cast<const char*>(bytes), take);
            bytes += take;
            len -= take;
            if (call->Body.size() < 5) {
                return 0;
            }
            if (call->Body[0] != 0) {
                return fail({CodeInternal,
                             "grpc: the reply message is compressed, with no grpc-encoding",
                             {}});
            }
            std::uint32_t size = be32(call->Body, 1);
            if (size > static_cast<std::uint32_t>(MaxMessageSize)) {
                return fail(ReceiveTooLarge(size));
            }
            call->Body.reserve(5 + size);
        }
        if (call->Body.size() + len > 5 + be32(call->Body, 1)) {
            return fail({CodeInternal, "grpc: more than one reply message to a unary call", {}});
        }
        call->Body.append(reinterpret_cast<const char*>(bytes), len);
        return 0;
    }

    static int onStreamClose(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t errorCode,
                             void* data) {
        self(data).streamClosed(id, errorCode);
        return 0;
    }

    static ssize_t readRequest(nghttp2_session* /*session*/, std::int32_t /*id*/, std::uint8_t* buf,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void* /*data*/) {
        auto* call = static_cast<Call*>(source->ptr);
        std::size_t n = std::min(length, call->Request.size() - call->Sent);
        std::copy_n(call->Request.data() + call->Sent, n, buf);
        call->Sent += n;
        if (call->Sent == call->Request.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            std::string().swap(call->Request);
            call->Sent = 0;
        }
        return static_cast<ssize_t>(n);
    }
};

H2Connection::H2Connection(net::io_context::executor_type executor, std::string address,
                           ConnectionOwner* o)
    : ex(executor), addr(std::move(address)), owner(o), socket(ex), connectTimer(ex) {}

H2Connection::~H2Connection() {
    if (session != nullptr) {
        nghttp2_session_del(session);
    }
}

bool H2Connection::CanTake() const {
    if (!Ready() || draining || session == nullptr) {
        return false;
    }
    auto limit =
        nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // Stream ids run out at 2^31: leave the connection to drain well before.
    return streams.size() < limit && nghttp2_session_get_next_stream_id(session) < (1U << 30U);
}

bool H2Connection::startSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, sessionCallbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, sessionCallbacks::onHeadersEnd);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, sessionCallbacks::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           sessionCallbacks::onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, MaxReplyHeaderBytes);
    int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session = nullptr;
        return false;
    }
    std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(streamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MaxReplyHeaderBytes)},
    }};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connectionWindow);
    return true;
}

void H2Connection::Connect(std::chrono::milliseconds timeout) {
    connectTimer.expires_after(timeout);
    connectTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self && !self->ready) {
            self->fail("connect timed out");
        }
    });
    net::co_spawn(ex, dial(shared_from_this()), net::detached);
}

net::awaitable<void> H2Connection::dial(std::shared_ptr<H2Connection> self) {
    auto proxy = ProxyFor(addr);
    auto target = proxy ? proxy : SplitHostPort(addr);
    if (!target) {
        fail("the address \"" + addr + "\" is not host:port");
        co_return;
    }
    boost::system::error_code ec;
    net::ip::tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(target->Host, target->Port,
                                                     net::redirect_error(net::use_awaitable, ec));
    if (closed) {
        co_return;
    }
    if (ec) {
        fail("resolving " + target->Host + ": " + ec.message());
        co_return;
    }
    co_await net::async_connect(socket, endpoints, net::redirect_error(net::use_awaitable, ec));
    if (closed) {
        co_return;
    }
    if (ec) {
        fail((proxy ? "connecting to the proxy: " : "") + ec.message());
        co_return;
    }
    socket.set_option(net::ip::tcp::no_delay(true), ec);
    if (proxy) {
        std::string request = ConnectRequest(addr);
        co_await net::async_write(socket, net::buffer(request),
                                  net::redirect_error(net::use_awaitable, ec));
        std::string head;
        std::size_t n = 0;
        if (!ec) {
            n = co_await net::async_read_until(socket, net::dynamic_buffer(head, maxProxyReply),
                                               "\r\n\r\n",
                                               net::redirect_error(net::use_awaitable, ec));
        }
        if (closed) {
            co_return;
        }
        if (ec || !ConnectAccepted(head)) {
            fail("the proxy refused the tunnel" +
                 (ec ? ": " + ec.message() : ": " + head.substr(0, head.find('\r'))));
            co_return;
        }
        early = head.substr(n);
    }
    if (!startSession()) {
        fail("can not start an HTTP/2 session");
        co_return;
    }
    scheduleFlush();
    net::co_spawn(ex, readLoop(self), net::detached);
}

void H2Connection::StartDetachedForTest() {
    detached = true;
    if (startSession()) {
        ready = true;
    }
}

void H2Connection::Feed(const std::uint8_t* data, std::size_t size) {
    if (closed || session == nullptr) {
        return;
    }
    bool wasReady = ready;
    inSession = true;
    auto rv = nghttp2_session_mem_recv(session, data, size);
    inSession = false;
    if (rv < 0) {
        afterSession();
        fail(std::string("HTTP/2 error from the backend: ") +
             nghttp2_strerror(static_cast<int>(rv)));
        return;
    }
    if (!wasReady && ready) {
        connectTimer.cancel();
        if (owner != nullptr) {
            owner->OnReady(*this);
        }
    }
    afterSession();
    scheduleFlush();
}

net::awaitable<void> H2Connection::readLoop(
    std::shared_ptr<H2Connection> /*self: held while reading*/) {
    if (!early.empty()) {
        std::string bytes = std::move(early);
        Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    in.resize(readBufferSize);
    while (!closed) {
        boost::system::error_code ec;
        std::size_t n = co_await socket.async_read_some(
            net::buffer(in), net::redirect_error(net::use_awaitable, ec));
        if (closed) {
            break;
        }
        if (ec) {
            fail(ec == net::error::eof ? "the backend closed the connection" : ec.message());
            break;
        }
        Feed(in.data(), n);
    }
}

// Hands on what nghttp2's callbacks found, now that they have returned.
void H2Connection::afterSession() {
    bool freed = !retries.empty() || !finished.empty();
    auto retry = std::move(retries);
    retries.clear();
    auto done = std::move(finished);
    finished.clear();
    for (auto& [call, reply] : done) {
        Complete(std::move(call), std::move(reply));
    }
    for (auto& call : retry) {
        if (owner != nullptr) {
            owner->Retry(std::move(call));
        }
    }
    if (draining && owner != nullptr && !closed) {
        owner->OnDraining(*this);
    }
    if (freed && owner != nullptr && !closed) {
        owner->OnStreamFree(*this);
    }
    if (!closed && session != nullptr && nghttp2_session_want_read(session) == 0 &&
        nghttp2_session_want_write(session) == 0) {
        fail("the backend ended the connection");
    }
}

void H2Connection::streamClosed(std::int32_t id, std::uint32_t errorCode) {
    auto it = streams.find(id);
    if (it == streams.end()) {
        return;
    }
    CallPtr call = std::move(it->second);
    streams.erase(it);
    bool refused = errorCode == NGHTTP2_REFUSED_STREAM && !call->Local && call->HttpStatus == 0;
    if (refused) {
        retries.push_back(std::move(call));
        return;
    }
    CallReply reply = outcome(*call, errorCode);
    finished.emplace_back(std::move(call), std::move(reply));
}

void H2Connection::Start(CallPtr call) {
    call->Attempts++;
    std::array<nghttp2_nv, 7> headers = {
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", path),
        header(":authority", addr),
        header("te", "trailers"),
        header("content-type", "application/grpc"),
        header("user-agent", userAgent()),
    };
    call->Sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = call.get();
    provider.read_callback = sessionCallbacks::readRequest;
    std::int32_t id = nghttp2_submit_request(session, nullptr, headers.data(), headers.size(),
                                             &provider, call.get());
    if (id < 0) {
        Complete(std::move(call),
                 {{CodeUnavailable, std::string(ErrConnectionUnavailable), {}}, {}});
        return;
    }
    streams.emplace(id, std::move(call));
    scheduleFlush();
}

void H2Connection::scheduleFlush() {
    if (flushQueued || closed) {
        return;
    }
    flushQueued = true;
    net::post(ex, [self = shared_from_this()] {
        self->flushQueued = false;
        self->flush();
    });
}

void H2Connection::flush() {
    if (writing || closed || session == nullptr) {
        return;
    }
    out.clear();
    while (out.size() < maxWriteBatch) {
        const std::uint8_t* data = nullptr;
        inSession = true;
        auto n = nghttp2_session_mem_send(session, &data);
        inSession = false;
        if (n < 0) {
            afterSession();
            fail(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
            return;
        }
        if (n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    afterSession();
    if (out.empty() || closed) {
        return;
    }
    if (detached) {
        out.clear();
        scheduleFlush();
        return;
    }
    writing = true;
    net::async_write(socket, net::buffer(out),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->writing = false;
                         if (self->closed) {
                             return;
                         }
                         if (ec) {
                             self->fail(ec.message());
                             return;
                         }
                         self->flush();
                     });
}

void H2Connection::fail(const std::string& reason) {
    if (closed) {
        return;
    }
    closed = true;
    closeReason = reason;
    connectTimer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    bool wasReady = ready;
    auto lost = std::move(streams);
    streams.clear();
    for (auto& [id, call] : lost) {
        Complete(std::move(call),
                 {{CodeInternal, std::string(ErrTransportClosing) + " (" + reason + ")", {}}, {}});
    }
    if (owner != nullptr) {
        auto* o = owner;
        owner = nullptr;
        o->OnClosed(*this, reason, wasReady);
    }
}

void H2Connection::Abandon() {
    owner = nullptr;
    if (!closed && !detached && !writing && session != nullptr && socket.is_open()) {
        // Best effort, never waiting: what is queued (resets of streams the
        // client gave up) and a GOAWAY, so that the backend hears it ended.
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        std::string last;
        const std::uint8_t* bytes = nullptr;
        for (ssize_t n = 0;
             (n = nghttp2_session_mem_send(session, &bytes)) > 0 && last.size() < maxWriteBatch;) {
            last.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
        }
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        if (!ec) {
            socket.write_some(net::buffer(last), ec);
        }
    }
    closed = true;
    connectTimer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    streams.clear();
}

}  // namespace gw::server_grpc
