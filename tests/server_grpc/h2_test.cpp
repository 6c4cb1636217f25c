// The HTTP/2 connection against a backend that misbehaves: server bytes fed
// straight into a session with a call in flight. Only that call ends, with a
// clear status; a half frame ends nothing; nothing crashes.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server_grpc/h2_connection.hpp"
#include "support/h2_frames.hpp"

namespace gw::server_grpc {
namespace {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    return test::H2Frame(type, flags, stream, payload);
}

// Frame type numbers and flag bits as HTTP/2 puts them on the wire. Flags are single bits and are
// combined with |, so endStream | endHeaders is 5. GOAWAY has no name here; the retry test passes
// its type, 7, as a number.
constexpr std::uint8_t data = 0, headers = 1, rst = 3, settings = 4, ping = 6, continuation = 9;
constexpr std::uint8_t endStream = 1, endHeaders = 4;

std::string literal(const std::string& name, const std::string& value) {
    return test::HpackLiteral(name, value);
}

// A SETTINGS frame with no entries, so every setting keeps its HTTP/2 default.
const std::string serverSettings = frame(settings, 0, 0, "");
// The byte 0x88 is the HPACK indexed form of ":status: 200"; 0x8d, used further down, is ":status:
// 404". END_STREAM is left out so that the stream stays open for DATA and trailers. The stream id
// is fixed at 1, the first id a client may use.
const std::string okHeaders =
    frame(headers, endHeaders, 1, "\x88" + literal("content-type", "application/grpc"));
// A gRPC message: one byte for the compressed flag (0), four bytes of big-endian length (4), then
// the four bytes 0a 02 'o' 'k'. The explicit size 5 is needed because a string built from a plain
// literal would end at the first zero byte.
const std::string message = std::string("\0\0\0\0\4", 5) + "\x0a\x02ok";

struct Outcome {
    bool done = false;
    CallReply reply;
};

// Plays one connection from start to end: a call is started before any server byte arrives, then
// each chunk is fed on its own, with the pending handlers run after each one. A parser that keeps
// state between chunks is therefore exercised wherever a test chooses to cut the bytes.
Outcome run(const std::vector<std::string>& chunks) {
    boost::asio::io_context io;
    auto c = std::make_shared<H2Connection>(io.get_executor(), "backend:1", nullptr);
    c->StartDetachedForTest();
    Outcome out;
    auto call = std::make_unique<Call>();
    // The smallest valid request: flag 0 and length 0, so an empty message behind its five-byte
    // prefix.
    call->Request = std::string("\0\0\0\0\0", 5);
    call->Executor = io.get_executor();
    // Holds a reference to out, so the handler may run only while this function's locals exist;
    // the last poll below comes before the return.
    auto record = [&out](CallReply r) {
        out.done = true;
        out.reply = std::move(r);
    };
    call->Handler = std::make_unique<CompletionOf<decltype(record)>>(record);
    c->Start(std::move(call));
    // An io_context that has run out of work is stopped, and poll() on a stopped one returns at
    // once without running anything. Hence a restart() before every poll() in these tests.
    io.restart();
    io.poll();
    for (const auto& chunk : chunks) {
        c->FeedForTest(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        io.restart();
        io.poll();
    }
    // Abandon comes after the last chunk, and one more poll runs whatever it queued. The rows that
    // expect done to be false therefore also check that abandoning a connection does not complete
    // its call.
    c->Abandon();
    io.restart();
    io.poll();
    return out;
}

TEST(H2Connection, ServerBytesEndOnlyTheCallWithAClearStatus) {
    std::string settingsFlood;
    std::string pingFlood = serverSettings;
    // Each flood is handed over as a single chunk, so no handler gets to run between its frames.
    // The PINGs carry no ACK flag, so each one asks the client for an answer.
    for (int i = 0; i < 20000; ++i) {
        settingsFlood += serverSettings;
        pingFlood += frame(ping, 0, 0, std::string(8, 'p'));
    }
    // One header of 200 KiB across CONTINUATION frames.
    std::string big = "\x88" + std::string(1, '\0') + "\x05x-big" + "\x7f";
    // An HPACK string length has a 7-bit prefix: 0x7f means 127 plus what follows, in groups of 7
    // bits, lowest first, with the top bit set on all but the last. Here 204800 - 127 = 204673
    // becomes 81 bf 0c, that is 1 + 63 * 128 + 12 * 16384.
    std::size_t rest = 200 * 1024 - 127;
    while (rest >= 128) {
        big.push_back(static_cast<char>((rest & 0x7fU) | 0x80U));
        rest >>= 7U;
    }
    big.push_back(static_cast<char>(rest));
    big += std::string(200 * 1024, 'v');
    // 16384 bytes is the largest payload a peer may send by default, so no single frame is at
    // fault for its size; only the whole header block is too large. HEADERS goes without
    // END_HEADERS, which obliges CONTINUATION frames to follow directly.
    std::string hugeHeaders = serverSettings + frame(headers, 0, 1, big.substr(0, 16384));
    for (std::size_t at = 16384; at < big.size(); at += 16384) {
        // Only the final piece carries END_HEADERS. The block is 12 + 204800 = 204812 bytes, so 12
        // CONTINUATION frames follow the HEADERS frame and the last holds 8204 bytes.
        bool last = at + 16384 >= big.size();
        hugeHeaders += frame(continuation, last ? endHeaders : 0, 1, big.substr(at, 16384));
    }

    // One row: the chunks to feed, whether the call must have ended, and its gRPC code. A code of
    // -1 accepts any failure, and the code is not looked at when done is false. Empty chunks stand
    // for the first row's bytes, cut into single bytes.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool done;
        int code;
    };

    // The whole reply must stay the first row, because the byte-by-byte row takes its data from
    // cases[0]. The half frame is cut after 7 bytes, inside the 9-byte frame header. The reset
    // arrives after 6 of the message's 9 bytes and carries code 8, CANCEL, which becomes gRPC code
    // 1.
    const std::vector<Case> cases = {
        {"a whole reply",
         {serverSettings, okHeaders, frame(data, 0, 1, message),
          frame(headers, endStream | endHeaders, 1, literal("grpc-status", "0"))},
         true,
         0},
        {"the same, one byte at a time", {}, true, 0},
        {"garbage", {"this is not HTTP/2 at all, not even close to it"}, true, 13},
        {"half a frame",
         {serverSettings, okHeaders, frame(data, 0, 1, message).substr(0, 7)},
         false,
         0},
        {"SETTINGS flood", {settingsFlood}, true, 13},
        {"PING flood", {pingFlood}, true, 13},
        {"huge HEADERS", {hugeHeaders}, true, -1},
        {"reset mid-reply",
         {serverSettings, okHeaders, frame(data, 0, 1, message.substr(0, 6)),
          frame(rst, 0, 1, std::string("\0\0\0\x08", 4))},
         true,
         1},
        {"trailers-only",
         {serverSettings,
          frame(headers, endStream | endHeaders, 1,
                "\x88" + literal("content-type", "application/grpc") + literal("grpc-status", "5") +
                    literal("grpc-message", "no%20such"))},
         true,
         5},
        {"HTTP 404",
         {serverSettings,
          frame(headers, endStream | endHeaders, 1, "\x8d" + literal("content-type", "text/html"))},
         true,
         12},
        {"no trailers", {serverSettings, okHeaders, frame(data, endStream, 1, message)}, true, 13},
        {"trailers without grpc-status",
         {serverSettings, okHeaders, frame(data, 0, 1, message),
          frame(headers, endStream | endHeaders, 1, literal("x-other", "1"))},
         true,
         2},
        {"content type not gRPC",
         {serverSettings,
          frame(headers, endHeaders, 1, "\x88" + literal("content-type", "text/html")),
          frame(data, 0, 1, message),
          frame(headers, endStream | endHeaders, 1, literal("grpc-status", "0"))},
         true,
         2},
        {"grpc-status not a number",
         {serverSettings, frame(headers, endStream | endHeaders, 1,
                                "\x88" + literal("content-type", "application/grpc") +
                                    literal("grpc-status", "ok"))},
         true,
         13},
        {"details not base64",
         {serverSettings,
          frame(headers, endStream | endHeaders, 1,
                "\x88" + literal("content-type", "application/grpc") + literal("grpc-status", "5") +
                    literal("grpc-status-details-bin", "*!*"))},
         true,
         13},
        {"compressed reply",
         {serverSettings, okHeaders, frame(data, 0, 1, std::string("\1\0\0\0\1x", 6))},
         true,
         13},
        {"two reply messages",
         {serverSettings, okHeaders, frame(data, 0, 1, message + message)},
         true,
         13},
        {"never answers", {serverSettings}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> chunks = c.chunks;
        if (chunks.empty()) {
            std::string all;
            for (const auto& s : cases[0].chunks) {
                all += s;
            }
            for (char ch : all) {
                chunks.emplace_back(1, ch);
            }
        }
        auto out = run(chunks);
        EXPECT_EQ(out.done, c.done);
        // EXPECT_EQ does not stop the test, so a call that failed to end is skipped here;
        // otherwise its default reply would be judged as if it had arrived.
        if (!c.done || !out.done) {
            continue;
        }
        if (c.code >= 0) {
            EXPECT_EQ(out.reply.Status.Code, c.code) << out.reply.Status.Message;
        } else {
            EXPECT_NE(out.reply.Status.Code, 0);
        }
        if (c.code == 0) {
            // The reply holds the message without its five-byte prefix.
            EXPECT_EQ(out.reply.Message, "\x0a\x02ok");
        } else {
            // A failure must also carry some text, whatever its code.
            EXPECT_FALSE(out.reply.Status.Message.empty());
        }
    }
}

// Records what the connection hands back: calls to retry, and its end.
class recordingOwner final : public ConnectionOwner {
  public:
    void OnReady(H2Connection& /*c*/) override {}

    void OnDraining(H2Connection& /*c*/) override { ++draining; }

    void OnStreamFree(H2Connection& /*c*/) override {}

    // Keeps the call alive, so that a test can still read its fields after the connection has let
    // go of it.
    void Retry(CallPtr call) override { retried.push_back(std::move(call)); }

    // Counts instead of setting a flag, so that a second report of the same end would show up in
    // the tests' check for exactly 1.
    void OnClosed(H2Connection& /*c*/, const std::string& why, bool ready) override {
        ++closed;
        reason = why;
        wasReady = ready;
    }

    std::vector<CallPtr> retried;
    int draining = 0;
    int closed = 0;
    std::string reason;
    bool wasReady = false;
};

// A server that takes the TCP connection but never speaks HTTP/2: the attempt
// ends at its deadline as a failed one, not a lost one.
TEST(H2Connection, AttemptEndsAtItsDeadlineWhenTheServerNeverSendsSettings) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint() reports below.
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Keeps the accepted connection open for the whole test. If it were closed, the attempt could
    // end through the lost connection and not through its deadline.
    boost::asio::ip::tcp::socket held(io);
    silent.async_accept(held, [](boost::system::error_code) {});
    recordingOwner owner;
    auto conn = std::make_shared<H2Connection>(
        io.get_executor(), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()), &owner);
    const auto deadline = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    conn->Connect(deadline);
    // The 20 seconds only bound a hang; the loop normally ends soon after the deadline, when the
    // owner hears of the close.
    while (owner.closed == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        io.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.reason, "connect timed out");
    EXPECT_FALSE(owner.wasReady);
    // The socket opens only when the accept succeeds, which shows that TCP was up and the wait was
    // for the server's first HTTP/2 bytes.
    EXPECT_TRUE(held.is_open()) << "the server side was reached";
    EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
}

// A proxy that takes the TCP connection but never answers the CONNECT: the
// attempt ends at its deadline, and the dial under way ends with it (the
// proxy sees its connection closed), as it does while the server is silent.
TEST(H2Connection, AttemptEndsAtItsDeadlineWhenTheProxyNeverAnswers) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    boost::asio::ip::tcp::socket held(io);
    std::array<char, 512> buf{};
    std::string request;  // what reached the proxy
    bool proxyClosed = false;
    // Reads until the connection ends, by starting itself again after each piece. It refers to
    // itself and to the locals above, so all of them must outlive the pending read. Any read error
    // counts as the connection being closed.
    std::function<void()> readOn = [&] {
        held.async_read_some(boost::asio::buffer(buf),
                             [&](boost::system::error_code ec, std::size_t n) {
                                 if (ec) {
                                     proxyClosed = true;
                                     return;
                                 }
                                 request.append(buf.data(), n);
                                 readOn();
                             });
    };
    silent.async_accept(held, [&](boost::system::error_code ec) {
        if (!ec) {
            readOn();
        }
    });
    const std::string proxy = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // The variables belong to the whole process, so they are set before Connect and removed as
    // soon as the loop ends; left behind, they could send later tests to a proxy that is gone.
    setenv("grpc_proxy", proxy.c_str(), 1);       // NOLINT(concurrency-mt-unsafe): one thread here
    // Names a host other than the target, so the target is not exempt from the proxy.
    setenv("no_grpc_proxy", "other.invalid", 1);  // NOLINT(concurrency-mt-unsafe)
    recordingOwner owner;
    auto conn = std::make_shared<H2Connection>(io.get_executor(), "backend.invalid:1", &owner);
    const auto start = std::chrono::steady_clock::now();
    conn->Connect(std::chrono::milliseconds(300));
    // Waits for both events, since the owner's report and the proxy seeing its connection close
    // are separate and may come in either order.
    while ((owner.closed == 0 || !proxyClosed) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        io.run_for(std::chrono::milliseconds(20));
    }
    unsetenv("grpc_proxy");     // NOLINT(concurrency-mt-unsafe)
    unsetenv("no_grpc_proxy");  // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.reason, "connect timed out");
    EXPECT_FALSE(owner.wasReady);
    // Names under .invalid never resolve, so the target must reach the proxy as a name, without a
    // lookup on this side.
    EXPECT_TRUE(request.starts_with("CONNECT backend.invalid:1 HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(proxyClosed) << "the dial's connection to the proxy ended";
}

// Streams the server did not process (above GOAWAY's last stream id, or
// refused) go back to the owner to be sent again; a processed one finishes.
TEST(H2Connection, UnprocessedStreamsAreHandedBackForARetry) {
    struct Case {
        const char* name;
        std::string bytes;          // after the server's SETTINGS; calls on streams 1 and 3
        std::vector<int> finished;  // of the two calls, by index
        std::size_t retried;
    };

    // Builds a GOAWAY payload: the last stream id as four big-endian bytes, then four zero bytes
    // for the error code NO_ERROR. goaway(1) gives 00 00 00 01 00 00 00 00. The frame goes on
    // stream 0, as it concerns the whole connection.
    auto goaway = [](std::uint32_t last) {
        std::string p;
        for (int shift = 24; shift >= 0; shift -= 8) {
            p.push_back(static_cast<char>((last >> static_cast<unsigned>(shift)) & 0xffU));
        }
        return frame(7, 0, 0, p + std::string(4, '\0'));
    };
    const std::string reply1 =
        okHeaders + frame(data, 0, 1, message) +
        frame(headers, endStream | endHeaders, 1, literal("grpc-status", "0"));
    // The two calls take streams 1 and 3, as client streams are odd. A last id of 0 leaves both
    // unprocessed; a last id of 1 hands back only stream 3. In the third row code 7 refuses stream
    // 3 alone, and stream 1 is still waiting at the end, so nothing has finished.
    const std::vector<Case> cases = {
        {"GOAWAY before any stream", goaway(0), {}, 2},
        {"GOAWAY after stream 1, which then finishes", goaway(1) + reply1, {0}, 1},
        {"REFUSED_STREAM on stream 3", frame(rst, 0, 3, std::string("\0\0\0\x07", 4)), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        recordingOwner owner;
        auto conn = std::make_shared<H2Connection>(io.get_executor(), "backend:1", &owner);
        conn->StartDetachedForTest();
        std::vector<int> done;
        for (int i = 0; i < 2; ++i) {
            auto call = std::make_unique<Call>();
            call->Request = std::string("\0\0\0\0\0", 5);
            call->Executor = io.get_executor();
            // The index is captured by value because the handler runs after its loop turn is over.
            // Any completion must be a success: a call handed back for a retry must not also end
            // with an error.
            auto record = [&done, i](CallReply r) {
                EXPECT_TRUE(r.Status.ok()) << r.Status.Message;
                done.push_back(i);
            };
            call->Handler = std::make_unique<CompletionOf<decltype(record)>>(record);
            conn->Start(std::move(call));
        }
        // Lets both requests go out first, so that the server's frames name streams that are
        // already open.
        io.restart();
        io.poll();
        std::string bytes = serverSettings + c.bytes;
        conn->FeedForTest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        io.restart();
        io.poll();
        EXPECT_EQ(done, c.finished);
        EXPECT_EQ(owner.retried.size(), c.retried);
        for (const auto& call : owner.retried) {
            EXPECT_EQ(call->Attempts, 1);
        }
        conn->Abandon();
    }
}

namespace h2cancel {

// A call on a detached connection whose outcome is recorded.
struct Recorded {
    int runs = 0;
    CallReply reply;
};

// Start takes over the call, and the plain pointer returned is only a handle for Cancel. Use it
// only while the call is in flight.
Call* startCall(H2Connection& c, boost::asio::io_context& io, Recorded& out) {
    auto call = std::make_unique<Call>();
    call->Request = std::string("\0\0\0\0\0", 5);
    call->Executor = io.get_executor();
    auto record = [&out](CallReply r) {
        ++out.runs;
        out.reply = std::move(r);
    };
    call->Handler = std::make_unique<CompletionOf<decltype(record)>>(record);
    Call* raw = call.get();
    c.Start(std::move(call));
    return raw;
}

void feed(H2Connection& c, boost::asio::io_context& io, const std::string& bytes) {
    c.FeedForTest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    io.restart();
    io.poll();
}

std::string okReply(std::uint32_t stream) {
    return frame(headers, endHeaders, stream,
                 "\x88" + literal("content-type", "application/grpc")) +
           frame(data, 0, stream, message) +
           frame(headers, endHeaders | endStream, stream, literal("grpc-status", "0"));
}

}  // namespace h2cancel

TEST(H2Connection, CancelledCallEndsOnceAndItsLateReplyIsDropped) {
    using namespace h2cancel;

    struct Case {
        const char* name;
        bool sentFirst;  // the request went out before the cancel
    };

    for (const Case& tc :
         {Case{"cancelled in flight", true}, Case{"cancelled before its headers went", false}}) {
        SCOPED_TRACE(tc.name);
        boost::asio::io_context io;
        auto c = std::make_shared<H2Connection>(io.get_executor(), "backend:1", nullptr);
        c->StartDetachedForTest();
        feed(*c, io, serverSettings);
        Recorded first;
        Call* call = startCall(*c, io, first);
        // Without this poll the request is still queued when Cancel comes, which is the second
        // row's case.
        if (tc.sentFirst) {
            io.restart();
            io.poll();
        }
        c->Cancel(*call, DeadlineExceeded());
        io.restart();
        io.poll();
        // The cancel itself must end the call, with the status passed in, and free its place among
        // the active streams without waiting for the server.
        EXPECT_EQ(first.runs, 1);
        EXPECT_EQ(first.reply.Status.Code, CodeDeadlineExceeded);
        EXPECT_EQ(c->Active(), 0U);

        // The server's reply comes after the reset: dropped, the connection
        // goes on. (A request never sent has no reply: its stream never opened.)
        if (tc.sentFirst) {
            feed(*c, io, okReply(1));
        }
        EXPECT_EQ(first.runs, 1);
        EXPECT_TRUE(c->Ready());
        Recorded second;
        // The second call is answered on stream 3 in both rows, so a call cancelled before its
        // headers went has still used up id 1.
        startCall(*c, io, second);
        io.restart();
        io.poll();
        feed(*c, io, okReply(3));
        EXPECT_EQ(second.runs, 1);
        EXPECT_TRUE(second.reply.Status.ok()) << second.reply.Status.Message;
        EXPECT_EQ(second.reply.Message, "\x0a\x02ok");
        c->Abandon();
        io.restart();
        io.poll();
    }
}

}  // namespace
}  // namespace gw::server_grpc
