// One HTTP/2 connection to a backend over nghttp2's client session.
#include "server_grpc/h2_connection.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server_grpc/channel.hpp"
#include "server_grpc/dial.hpp"
#include "tls/backend_context.hpp"

namespace gw::server_grpc {

namespace net = boost::asio;

namespace {

constexpr std::size_t readBufferSize = 64 * 1024;
// The limit is checked before each chunk is taken, so a batch can end larger than this by the last
// chunk appended.
constexpr std::size_t maxWriteBatch = 1024 * 1024;
// Room for a whole 4 MiB reply per stream, and for several on the connection.
constexpr std::int32_t streamWindow = 8 * 1024 * 1024;
// SETTINGS cannot set this window, so startSession raises it separately. At 64 MiB it holds eight
// full 8 MiB stream windows; further unread replies would then stall on the connection rather than
// on their own streams.
constexpr std::int32_t connectionWindow = 64 * 1024 * 1024;

// Builds a header field that only points at name and value. With the no-copy flags nghttp2 keeps
// these pointers until the HEADERS frame is serialised, so both texts must outlive the submit:
// literals, members of the connection or members of the Call, never a local string. The library
// does not lower-case such names either, so they must already be lower-case.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// A call can die in several ways (completed, dropped with its connection), so the ties to it are
// cut here: the owner's timing entry and the cancellation handler, either of which could otherwise
// reach a destroyed call.
Call::~Call() {
    if (Timed && Owner != nullptr) {
        Owner->Untime(*this);
    }
    if (Slot.is_connected()) {
        Slot.clear();
    }
}

// Ends a call for good. The handler is posted to the call's own executor and never run inline, so
// it cannot re-enter the connection from the middle of the caller's loop. A call without a handler
// just ends.
void Complete(CallPtr call, CallReply reply) {
    // Answered means that an HTTP status arrived, whatever the outcome. It is set before the
    // handler is posted, so the handler can rely on it.
    if (call->Trail != nullptr) {
        call->Trail->Answered = call->Reply.HttpStatus != 0;
    }
    // Both are moved out first because the reset below destroys the call, which also unhooks its
    // timing and its cancellation slot before the handler can run.
    auto handler = std::move(call->Handler);
    auto ex = std::move(call->Executor);
    call.reset();
    if (!handler) {
        return;
    }
    net::post(ex,
              [h = std::move(handler), r = std::move(reply)]() mutable { h->Run(std::move(r)); });
}

// nghttp2's callbacks, each named after its hook; user_data is the connection.
// What the reply's frames carry is read by the codec; the callbacks only act
// on what it decides (a reset stream) and on the connection's own frames.
struct sessionCallbacks {
    static H2Connection& self(void* data) { return *static_cast<H2Connection*>(data); }

    // Gives null for a stream that has already ended here and for stream 0, the connection itself.
    // Frames may still arrive for such a stream, so the callbacks ignore them instead of treating
    // them as errors.
    static Call* callOf(H2Connection& c, std::int32_t id) {
        auto it = c.streams.find(id);
        return it == c.streams.end() ? nullptr : it->second.get();
    }

    // Ends call here with status: its stream is reset.
    static void endHere(nghttp2_session* session, std::int32_t id, Call& call, Status status) {
        // Only marks the call and queues the reset. The call stays in streams until nghttp2
        // reports the stream closed, and streamClosed then prefers Local to whatever the reply
        // held. Until then the other callbacks skip the stream's headers and data because Local is
        // set.
        call.Local = std::move(status);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                        std::size_t valuelen, std::uint8_t /*flags*/, void* data) {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        Call* call = callOf(self(data), frame->hd.stream_id);
        if (call == nullptr || call->Local) {
            return 0;
        }
        // The last argument tells a stream's first header block (HCAT_RESPONSE) from a later one
        // (HCAT_HEADERS), which is how the codec can tell response headers from trailers.
        auto failed = ReadReplyHeader(
            call->Reply, std::string_view(reinterpret_cast<const char*>(name), namelen),
            std::string_view(reinterpret_cast<const char*>(value), valuelen),
            frame->headers.cat == NGHTTP2_HCAT_HEADERS);
        if (failed) {
            endHere(session, frame->hd.stream_id, *call, std::move(*failed));
        }
        // Returns 0 even when the reply was bad: the reset ends that one call, while
        // NGHTTP2_ERR_CALLBACK_FAILURE would fail the session and the other calls on it.
        return 0;
    }

    static int onFrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* data) {
        auto& c = self(data);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS:
                // Headers that end the stream are its trailers, a trailers-only reply's too.
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    if (Call* call = callOf(c, frame->hd.stream_id)) {
                        call->Reply.SawTrailers = true;
                    }
                }
                break;
            case NGHTTP2_SETTINGS:
                // The server's own SETTINGS make the connection ready, not its ACK of ours: only
                // the former carries its limits on streams and header size, which CanTake and
                // Start read.
                if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                    c.ready = true;
                }
                break;
            case NGHTTP2_GOAWAY:
                // Only noted here. The owner is told from afterSession, once nghttp2 has returned,
                // and streams already open may still finish.
                c.draining = true;
                break;
            default:
                break;
        }
        return 0;
    }

    static int onDataChunkRecv(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t id,
                               const std::uint8_t* bytes, std::size_t len, void* data) {
        Call* call = callOf(self(data), id);
        if (call == nullptr || call->Local) {
            return 0;
        }
        auto failed =
            ReadReplyData(call->Reply, std::string_view(reinterpret_cast<const char*>(bytes), len));
        if (failed) {
            endHere(session, id, *call, std::move(*failed));
        }
        return 0;
    }

    // A request's HEADERS that never went: its stream never opened, so it
    // ends here. A call reset first keeps its end; any other went nowhere and
    // is handed back as a refused one, to go again.
    static int onFrameNotSend(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              int /*error*/, void* data) {
        if (frame->hd.type == NGHTTP2_HEADERS) {
            self(data).streamClosed(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        }
        return 0;
    }

    static int onStreamClose(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t errorCode,
                             void* data) {
        self(data).streamClosed(id, errorCode);
        return 0;
    }

    // The request's DATA: the framed message, then the end of the stream.
    static ssize_t dataSourceRead(nghttp2_session* /*session*/, std::int32_t /*id*/,
                                  std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                                  nghttp2_data_source* source, void* /*data*/) {
        // Called repeatedly until it sets EOF, with Sent as the position between calls. A 40000
        // byte request read at 16384 bytes a time goes as 16384, 16384 and 7232, the last with
        // EOF. An empty request sets EOF on the first call with n = 0.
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

// The authority falls back to the member addr, not to the parameter, which has been moved from by
// then; addr must therefore stay declared before authority.
H2Connection::H2Connection(net::io_context::executor_type executor, std::string address,
                           ConnectionOwner* o, std::string authorityText, DialTls security)
    : ex(executor),
      addr(std::move(address)),
      authority(authorityText.empty() ? addr : std::move(authorityText)),
      owner(o),
      tls(std::move(security)),
      socket(ex),
      connectTimer(ex) {
    // An address a name resolved to is verified as that name, not as the address dialled.
    if (tls.Context && tls.ServerName.empty() && authority != addr) {
        if (auto named = SplitHostPort(authority)) {
            tls.ServerName = std::move(named->Host);
        }
    }
}

H2Connection::~H2Connection() {
    if (session != nullptr) {
        nghttp2_session_del(session);
    }
}

// Must hold before a call is given to Start, which uses the session unchecked. Calls that were
// cancelled count until their streams close: with a limit of 100, the hundredth call is taken at
// 99 streams and the next is refused until one leaves the map.
bool H2Connection::CanTake() const {
    if (!Ready() || draining || session == nullptr) {
        return false;
    }
    auto limit =
        nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // Stream ids run out at 2^31: leave the connection to drain well before.
    return streams.size() < limit && nghttp2_session_get_next_stream_id(session) < (1U << 30U);
}

// Creates the session and queues its opening frames; nothing reaches the socket until a flush. On
// failure session is null again, which the other methods check for.
bool H2Connection::startSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, sessionCallbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, sessionCallbacks::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              sessionCallbacks::onDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           sessionCallbacks::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                             sessionCallbacks::onFrameNotSend);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, MaxReplyHeaderBytes);
    int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
    // The session has taken its own copy of the options and callbacks, so both are freed whether
    // or not it was created.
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
    // Stream 0 stands for the connection. The initial window size in the SETTINGS above applies to
    // streams only, and the connection would otherwise keep the protocol's 65535 bytes.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connectionWindow);
    return true;
}

// The timeout covers the dial and the wait for the server's SETTINGS, since the timer looks at
// ready and not at the socket. The timer holds the connection weakly, so that a pending wait does
// not keep it alive; the dial holds it strongly. The connection must already be owned by a
// shared_ptr.
void H2Connection::Connect(std::chrono::milliseconds timeout) {
    connectTimer.expires_after(timeout);
    connectTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self && !self->ready) {
            self->fail("connect timed out");
        }
    });
    // Set before the coroutine starts, so that ended() knows there is a dial to cancel.
    dialling = true;
    net::co_spawn(ex, dial(shared_from_this()),
                  net::bind_cancellation_slot(dialCancel.slot(), net::detached));
}

net::awaitable<void> H2Connection::dial(std::shared_ptr<H2Connection> self) {
    auto dialled = co_await Dial(ex, addr, tls);
    dialling = false;
    // The connection may have timed out or been abandoned while the dial was waiting. The new
    // socket is then dropped with dialled, and no session is started.
    if (closed) {
        co_return;
    }
    if (!dialled) {
        fail(dialled.error().Error());
        co_return;
    }
    if (dialled->Tls) {
        tlsStream =
            std::make_unique<tls::Stream>(std::move(dialled->Socket), std::move(dialled->Tls));
    } else {
        socket = std::move(dialled->Socket);
    }
    // Bytes of the HTTP/2 stream that the dial already read. readLoop feeds them before its first
    // read, because skipping them would break the framing.
    early = std::move(dialled->Early);
    if (!startSession()) {
        fail("can not start an HTTP/2 session");
        co_return;
    }
    // Sends the client preface and SETTINGS without waiting to hear from the server first; reading
    // starts alongside.
    scheduleFlush();
    net::co_spawn(ex, readLoop(self), net::detached);
}

// Runs the session without a socket: the connection counts as ready before any SETTINGS arrive,
// replies come in through Feed, and flush discards what would be written.
void H2Connection::StartDetachedForTest() {
    detached = true;
    if (startSession()) {
        ready = true;
    }
}

// Passes received bytes through nghttp2, whose callbacks only record what they find; the results
// are acted on afterwards. The order matters: the owner hears OnReady before any draining or
// closing found in the same bytes.
void H2Connection::Feed(const std::uint8_t* data, std::size_t size) {
    if (closed || session == nullptr) {
        return;
    }
    bool wasReady = ready;
    inSession = true;
    auto rv = nghttp2_session_mem_recv(session, data, size);
    inSession = false;
    if (rv < 0) {
        // Calls that finished in these bytes before the error are handed on first, so they keep
        // their real outcome; fail then ends only those still open.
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
    // Receiving can queue frames to send, such as SETTINGS acknowledgements, window updates and
    // resets.
    scheduleFlush();
}

net::awaitable<void> H2Connection::readLoop(
    std::shared_ptr<H2Connection> /*self: held while reading*/) {
    if (!early.empty()) {
        // Moved into a local so that the bytes stay put while Feed runs.
        std::string bytes = std::move(early);
        Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    in.resize(readBufferSize);
    while (!closed) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tlsStream) {
            n = co_await tlsStream->async_read_some(net::buffer(in),
                                                    net::redirect_error(net::use_awaitable, ec));
        } else {
            n = co_await socket.async_read_some(net::buffer(in),
                                                net::redirect_error(net::use_awaitable, ec));
        }
        // Checked before the error: closing the socket here makes the pending read fail, and that
        // failure must not be taken for one of the backend's.
        if (closed) {
            break;
        }
        if (ec) {
            std::string reason =
                ec == net::error::eof ? "the backend closed the connection" : ec.message();
            // In TLS 1.3 the client finishes its handshake before the server has judged the
            // client's certificate, so a refusal shows up as a failed read here and not as a
            // failed dial. The hint is added only before the first SETTINGS, when that cause is
            // plausible.
            if (tlsStream && !ready &&
                tls::ClientCertificateRequested(tlsStream->session().Native())) {
                reason += " (it asked for a client certificate, and gRpc.CertFile is not set)";
            }
            fail(reason);
            break;
        }
        Feed(in.data(), n);
    }
}

// Hands on what nghttp2's callbacks found, now that they have returned.
void H2Connection::afterSession() {
    // Taken before the lists are emptied: either kind of ended call leaves room for another one.
    bool freed = !retries.empty() || !finished.empty();
    // Both lists are moved to locals, because the owner may start calls on this connection while
    // it is handed the retries, and the loops must not run over lists that change.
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
    // nghttp2 wants neither to read nor to write once the session is over, for example after a
    // GOAWAY when the last stream has ended. No later event would close the connection then, so it
    // is closed here.
    if (!closed && session != nullptr && nghttp2_session_want_read(session) == 0 &&
        nghttp2_session_want_write(session) == 0) {
        fail("the backend ended the connection");
    }
}

// Takes the call off its stream and sorts it into retries or finished; afterSession delivers it.
// It runs inside nghttp2's callbacks, so it calls neither the owner nor Complete. An id not in the
// map is ignored, so a second report of the same stream does nothing.
void H2Connection::streamClosed(std::int32_t id, std::uint32_t errorCode) {
    auto it = streams.find(id);
    if (it == streams.end()) {
        return;
    }
    CallPtr call = std::move(it->second);
    streams.erase(it);
    call->Conn = nullptr;
    call->Stream = 0;
    // A refused stream is one the server did not process, so the call may go again. It does not if
    // it was ended here (Local) or if a response status already came.
    bool refused =
        errorCode == NGHTTP2_REFUSED_STREAM && !call->Local && call->Reply.HttpStatus == 0;
    if (refused) {
        retries.push_back(std::move(call));
        return;
    }
    CallReply reply =
        call->Local ? CallReply{std::move(*call->Local), {}} : ReplyOutcome(call->Reply, errorCode);
    // The server's own end of a call at the deadline it was sent (grpc-timeout),
    // just before ours fired (its timer may run a little early): the same
    // outcome, in the same words.
    constexpr auto serverTimerSlack = std::chrono::milliseconds(50);
    // With the deadline at 1000 ms, a server's code arriving at 960 ms is reworded (960 + 50
    // reaches 1000), while one at 940 ms is left as the server sent it.
    if (reply.Status.Code == CodeDeadlineExceeded && call->Deadline &&
        Clock::now() + serverTimerSlack >= *call->Deadline) {
        reply = {DeadlineExceeded(), {}};
    }
    finished.emplace_back(std::move(call), std::move(reply));
}

// Submits the call as a new stream. CanTake must have held on this connection. The call either
// enters streams and ends through streamClosed, fail or Abandon, or is completed here when it
// cannot be submitted.
void H2Connection::Start(CallPtr call) {
    call->Attempts++;
    // The call's definition, then its metadata: gRPC's order. grpc-timeout
    // goes where the definition puts it, after te and before content-type.
    constexpr std::size_t fixed = 7;
    // Reused from call to call to save the allocation. nghttp2 copies the array during the submit,
    // but not the texts it points to.
    thread_local std::vector<nghttp2_nv> nvs;
    nvs.clear();
    nvs.reserve(fixed + 1 + call->Meta.size());
    nvs.push_back(header(":method", "POST"));
    nvs.push_back(header(":scheme", tls.Context ? "https" : "http"));
    nvs.push_back(header(":path", call->Path));
    nvs.push_back(header(":authority", authority));
    nvs.push_back(header("te", "trailers"));
    if (call->Deadline) {
        // Rounded up, so that a remaining 0.3 ms is sent as 1 ms and not as zero. The text is
        // stored in the call because the header only points to it.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*call->Deadline - Clock::now());
        call->Timeout = metadata::TimeoutText(left);
        nvs.push_back(header("grpc-timeout", call->Timeout));
    }
    nvs.push_back(header("content-type", "application/grpc"));
    nvs.push_back(header("user-agent", call->UserAgent));
    for (const auto& [name, value] : call->Meta) {
        nvs.push_back(header(name, value));
    }
    // A header list beyond what the server said it takes would be refused,
    // the connection with it on some servers: the call ends here instead.
    if (!call->Meta.empty()) {
        std::size_t listSize = 0;
        for (const auto& nv : nvs) {
            // For example, :method with POST counts 7 + 4 + 32 = 43 bytes.
            listSize += nv.namelen + nv.valuelen + 32;  // RFC 9113's per-field overhead
        }
        auto limit =
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
        if (listSize > limit) {
            Complete(std::move(call), {{CodeResourceExhausted,
                                        "grpc: the call's metadata (" + std::to_string(listSize) +
                                            " bytes of headers) exceeds the backend's limit of " +
                                            std::to_string(limit),
                                        {}},
                                       {}});
            return;
        }
    }
    call->Sent = 0;
    nghttp2_data_provider provider{};
    // The raw pointer stays valid because moving the CallPtr into streams does not move the Call
    // itself.
    provider.source.ptr = call.get();
    provider.read_callback = sessionCallbacks::dataSourceRead;
    std::int32_t id =
        nghttp2_submit_request(session, nullptr, nvs.data(), nvs.size(), &provider, call.get());
    // No stream was made, so no callback will ever report this call: it has to be completed here.
    if (id < 0) {
        Complete(std::move(call), {ConnectionUnavailable(), {}});
        return;
    }
    // Set before the move below, after which call is empty.
    call->Conn = this;
    call->Stream = id;
    streams.emplace(id, std::move(call));
    scheduleFlush();
}

// Records the end and queues a reset, but does not complete the call: nghttp2 closes the stream
// once the reset is serialised in flush, and the call is then completed with this status. The
// first status wins, so a second cancel is ignored.
void H2Connection::Cancel(Call& call, Status status) {
    if (call.Local || closed || session == nullptr) {
        return;
    }
    call.Local = std::move(status);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call.Stream, NGHTTP2_CANCEL);
    scheduleFlush();
}

// Posts at most one flush at a time, so calls started in the same turn of the io thread share one
// write. The posted handler keeps the connection alive.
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
    // One write at a time: out is the buffer of the write under way and must not change until it
    // completes. Frames queued meanwhile are picked up by the flush that the completion runs.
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
        // Copied because nghttp2's pointer is valid only until the next call into the session.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // Sending closes streams too, such as those just reset, so their calls are handed on here.
    // This can close the connection, hence the check that follows.
    afterSession();
    if (out.empty() || closed) {
        return;
    }
    // Nothing is written, so no completion would continue the work; a further flush is posted
    // until the session has nothing left to send.
    if (detached) {
        out.clear();
        scheduleFlush();
        return;
    }
    writing = true;
    auto written = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->writing = false;
        if (self->closed) {
            return;
        }
        if (ec) {
            self->fail(ec.message());
            return;
        }
        self->flush();
    };
    if (tlsStream) {
        net::async_write(*tlsStream, net::buffer(out), std::move(written));
    } else {
        net::async_write(socket, net::buffer(out), std::move(written));
    }
}

// Ends the connection once; later calls do nothing. closed is set first, so that whatever follows
// can neither flush nor feed the session again.
void H2Connection::fail(const std::string& reason) {
    if (closed) {
        return;
    }
    closed = true;
    closeReason = reason;
    ended();
    bool wasReady = ready;
    // Calls cancelled here but not yet closed keep the status they were given; the others get an
    // internal error that carries the reason.
    auto lost = std::move(streams);
    streams.clear();
    for (auto& [id, call] : lost) {
        call->Conn = nullptr;
        Status status =
            call->Local
                ? std::move(*call->Local)
                : Status{CodeInternal, std::string(ErrTransportClosing) + " (" + reason + ")", {}};
        Complete(std::move(call), {std::move(status), {}});
    }
    if (owner != nullptr) {
        // Cleared before the call, so that the owner hears of the end once and is not called
        // again. wasReady lets it tell a lost connection from an attempt that never came up.
        auto* o = owner;
        owner = nullptr;
        o->OnClosed(*this, reason, wasReady);
    }
}

// Closes without telling the owner. Calls still in streams are destroyed, not completed, so their
// handlers do not run.
void H2Connection::Abandon() {
    owner = nullptr;
    const bool open = tlsStream ? tlsStream->is_open() : socket.is_open();
    // A write under way rules out the farewell: its remaining bytes may still be going out, and
    // more written now could land in the middle of a frame.
    if (!closed && !detached && !writing && session != nullptr && open) {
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
        if (tlsStream) {
            tlsStream->write_some(net::buffer(last), ec);  // its socket is non-blocking
        } else {
            // Made non-blocking so that a full send buffer cannot hold up the io thread; what does
            // not fit in this one write is dropped.
            socket.non_blocking(true, ec);
            if (!ec) {
                socket.write_some(net::buffer(last), ec);
            }
        }
    }
    closed = true;
    ended();
    streams.clear();
}

// Stops the timer and the dial and closes the transport, for fail and Abandon alike. With TLS the
// plain socket was never opened here, so closing it has no effect.
void H2Connection::ended() {
    connectTimer.cancel();
    if (dialling) {
        // Only while the dial waits is there an operation to cancel.
        dialling = false;
        dialCancel.emit(net::cancellation_type::terminal);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    if (tlsStream) {
        // Must come before the close, since the close_notify goes out on the same socket.
        tlsStream->session().Shutdown();  // close_notify, when it can go out at once
        tlsStream->close(ignored);
    }
}

}  // namespace gw::server_grpc
