// Test that header file is self-contained.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "server/websocket/asio_connection.hpp"
#include "server/websocket/close.hpp"
#include "server/websocket/errors.hpp"
#include "server/websocket/frame.hpp"
#include "server/websocket/upgrade.hpp"
#include "support/fake_exchange.hpp"
#include "support/handshake.hpp"

namespace gw::server::websocket {
namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
// Drives the server's websocket connection over loopback sockets: a Wire accepts one client,
// upgrades its request and hands the connection to a session coroutine, while a client coroutine
// on the same io_context plays the peer. Beast's client covers ordinary traffic, hand-made frames
// cover the violations. Each test sets up the session and the client first and then calls runAll,
// which returns once no work is left or its time is up. Results gather in ServerEnd and in the
// test's own variables, and are checked after runAll has joined its threads.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

/// What the server side of one connection saw.
struct ServerEnd {
    // Set when Upgrade turned the request down; the session then did not run and the other fields
    // stay empty.
    std::optional<Refusal> refusal;
    std::optional<Err> readErr;  // the error that ended the echo loop
    std::vector<std::string> pongs;
    // Mostly errors of writes that should have succeeded, so tests expect it to be empty.
    // CloseFromAnotherThread stores the outcome of its second read here.
    std::vector<std::string> notes;
};

using Session = std::function<net::awaitable<void>(ConnectionPtr, ServerEnd&)>;

/// Reads messages and writes each back with its type until a read fails.
net::awaitable<void> echo(ConnectionPtr conn, ServerEnd& end) {
    while (true) {
        // Returns the type of the next data message. Pings are answered and pongs handed to their
        // handler while this waits, and a close frame from the peer surfaces here as an error,
        // which is how the loop normally ends.
        auto type = co_await conn->NextReader();
        if (!type) {
            end.readErr = type.error();
            co_return;
        }
        std::string msg;
        // A message can still fail after its type was returned, so a failed ReadAll is recorded in
        // the same way.
        if (auto read = co_await conn->ReadAll(msg); !read) {
            end.readErr = read.error();
            co_return;
        }
        // The type goes back unchanged, so the client can check that text stays text and binary
        // stays binary. A failed write goes to notes and leaves readErr empty.
        if (auto sent = co_await conn->WriteMessage(*type, msg); !sent) {
            end.notes.push_back("write: " + sent.error().Error());
            co_return;
        }
    }
}

/// One loopback server for one connection: accepts it on a strand, reads the
/// HTTP request, upgrades, runs the session and closes the connection.
struct Wire {
    // Has to stay above the acceptor: members are built in this order and destroyed in reverse,
    // and the acceptor needs a living io_context at both moments.
    net::io_context ioc;
    // Port 0 lets the system choose a free port, which endpoint() then reports to the client. The
    // acceptor listens from its construction, so a client may connect before accept has run.
    tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
    ServerEnd end;
    // Bytes allowed in one message. run reads it after the upgrade, so a test has to set it before
    // runAll.
    std::int64_t readLimit = 1024;

    // Only queues the accept; nothing happens until runAll.
    void serve(Session session) { net::co_spawn(ioc, accept(std::move(session)), net::detached); }

    net::awaitable<void> accept(Session session) {
        // The accepted socket gets a strand of its own as executor, so coroutines spawned on it
        // run one at a time although several threads run the io_context. kTuple hands the error
        // code back as a value where use_awaitable would throw.
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ioc), kTuple);
        if (ec) {
            co_return;
        }
        // Taken before the socket is moved: inside the call below, the order in which the
        // arguments are evaluated is not fixed.
        auto ex = socket.get_executor();
        // A new coroutine is needed to get onto the strand, as accept itself runs on the plain
        // io_context.
        net::co_spawn(ex, run(std::move(socket), std::move(session)), net::detached);
    }

    // session is a parameter and so lives in this coroutine's frame until the end. A lambda that
    // is a coroutine reads its captures through the closure object, which therefore must exist
    // until its last resume.
    net::awaitable<void> run(tcp::socket socket, Session session) {
        beast::flat_buffer buf;
        http::Request req;
        auto [ec, n] = co_await beast::http::async_read(socket, buf, req, kTuple);
        if (ec) {
            co_return;
        }
        // The read may have taken in more than the request. What is left in buf is passed along,
        // so that Upgrade can see data sent too early.
        test::FakeExchange ex(std::move(req), std::move(socket),
                              beast::buffers_to_string(buf.data()));
        auto conn = co_await Upgrade(ex, UpgradeOptions{});
        if (!conn) {
            end.refusal = conn.error();
            co_return;
        }
        (*conn)->SetReadLimit(readLimit);
        // Awaited and not spawned, so that the Close below comes after the session has returned.
        co_await session(*conn, end);
        // Also reached when the connection was closed before, as in CloseFromAnotherThread, so a
        // second Close has to report success too.
        EXPECT_TRUE((*conn)->Close());
    }

    /// Runs the io_context on `threads` threads until all work is done (bounded).
    void runAll(int threads = 3) {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            // Each thread gives up after 20 s, so a coroutine that hangs leads to failed checks
            // and not to a test that never ends.
            pool.emplace_back([this] { ioc.run_for(20s); });
        }
        // After the joins no pool thread touches the captured variables any more, so the test can
        // read them without a lock.
        for (auto& t : pool) {
            t.join();
        }
    }

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

// ---- Beast's client as the peer ------------------------------------------

using BeastClient = bws::stream<tcp::socket>;

// A failed step throws. The clients are spawned detached, which drops the exception, so the client
// just ends and the test fails on the results it did not get.
net::awaitable<BeastClient> beastConnect(tcp::endpoint ep) {
    BeastClient ws(co_await net::this_coro::executor);
    co_await ws.next_layer().async_connect(ep, net::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/rpc", net::use_awaitable);
    co_return ws;
}

TEST(ConnectionWire, EchoesTextBinaryAndFragmentedMessages) {
    Wire wire;
    // 1 MiB, because the message of 1000000 bytes would not pass the default of 1024.
    wire.readLimit = 1 << 20;
    wire.serve(echo);
    std::vector<std::pair<bool, std::string>> got;
    bws::close_reason closeSeen;
    // Larger than a socket's send buffer takes at once, so the echo's frame
    // goes out in parts; a pattern shows any byte lost, doubled or moved.
    std::string big(1000000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not line up with buffer sizes that are
        // powers of two: byte 0 is 0, byte 1 is 7 and byte 36 is 252 % 251 = 1.
        big[i] = static_cast<char>(i * 7 % 251);
    }
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            // The explicit length 3 keeps the leading NUL byte, at which the string would
            // otherwise end. The empty text has to come back as a message of length 0 and not
            // vanish.
            const std::vector<std::pair<bool, std::string>> sends = {
                {true, "hello"}, {false, std::string("\x00\xff\x01", 3)}, {false, big}, {true, ""}};
            for (const auto& [text, msg] : sends) {
                ws.text(text);
                co_await ws.async_write(net::buffer(msg), net::use_awaitable);
                beast::flat_buffer buf;
                co_await ws.async_read(buf, net::use_awaitable);
                got.emplace_back(ws.got_text(), beast::buffers_to_string(buf.data()));
            }
            // A fragmented message: Beast splits it into 1000-byte frames.
            ws.auto_fragment(true);
            // At 1000 bytes a frame, 5500 bytes need six frames, the last one with 500. The server
            // must still echo them as one message.
            ws.write_buffer_bytes(1000);
            ws.text(true);
            const std::string fragmented(5500, 'f');
            co_await ws.async_write(net::buffer(fragmented), net::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, net::use_awaitable);
            got.emplace_back(ws.got_text(), beast::buffers_to_string(buf.data()));
            co_await ws.async_close(bws::close_reason(bws::close_code::normal, "bye"),
                                    net::use_awaitable);
            // async_close waits for the server's close frame, so reason() now holds the answer and
            // not what was sent.
            closeSeen = ws.reason();
        },
        net::detached);
    wire.runAll();
    // Ends the test when a message is missing, because the lines below index up to got[4].
    ASSERT_EQ(got.size(), 5U);
    EXPECT_EQ(got[0], std::make_pair(true, std::string("hello")));
    EXPECT_EQ(got[1], std::make_pair(false, std::string("\x00\xff\x01", 3)));
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a million bytes.
    EXPECT_TRUE(got[2] == std::make_pair(false, big)) << "the large message came back altered";
    EXPECT_EQ(got[3], std::make_pair(true, std::string()));
    EXPECT_EQ(got[4], std::make_pair(true, std::string(5500, 'f')));
    // The close is echoed with its code and without the text.
    EXPECT_EQ(closeSeen.code, bws::close_code::normal);
    EXPECT_EQ(closeSeen.reason, "");
    ASSERT_TRUE(wire.end.readErr);
    EXPECT_EQ(wire.end.readErr->Error(), "websocket: close 1000 (normal): bye");
    // An error made from a close frame carries the peer's code here; the read limit test below
    // shows 0 for an error of the server's own.
    EXPECT_EQ(wire.end.readErr->code(), 1000);
}

// sent is what the client closes with, code and error are what the server's read reports, and
// echoed is the code that the client gets back.
struct BeastCloseCase {
    bws::close_reason sent;
    int code;
    std::string error;
    bws::close_code echoed;
};

// The error text is built from the code, a name where there is one, and the peer's text: 1001 has
// a name, 1013 has none, and 4000 has none but adds "app". A close without a status is reported as
// 1005, yet the client sees none again, because 1005 is not a code that may be sent.
TEST(ConnectionWire, BeastCloseCodes) {
    const std::vector<BeastCloseCase> cases = {
        {{bws::close_code::going_away},
         1001,
         "websocket: close 1001 (going away)",
         bws::close_code::going_away},
        {{bws::close_code::none}, 1005, "websocket: close 1005 (no status)", bws::close_code::none},
        {{static_cast<bws::close_code>(4000), "app"},
         4000,
         "websocket: close 4000: app",
         static_cast<bws::close_code>(4000)},
        {{bws::close_code::try_again_later},
         1013,
         "websocket: close 1013",
         bws::close_code::try_again_later},
    };
    for (const auto& c : cases) {
        // A Wire accepts a single connection, so each case needs a new one.
        Wire wire;
        wire.serve(echo);
        bws::close_reason seen;
        net::co_spawn(
            wire.ioc,
            [&]() -> net::awaitable<void> {
                auto ws = co_await beastConnect(wire.endpoint());
                co_await ws.async_close(c.sent, net::use_awaitable);
                seen = ws.reason();
            },
            net::detached);
        wire.runAll(1);
        ASSERT_TRUE(wire.end.readErr) << c.code;
        EXPECT_EQ(wire.end.readErr->Error(), c.error);
        EXPECT_EQ(wire.end.readErr->code(), c.code);
        EXPECT_EQ(seen.code, c.echoed);
        EXPECT_EQ(seen.reason, "");
    }
}

TEST(ConnectionWire, PingsAndPongsBothWays) {
    Wire wire;
    std::optional<std::string> clientPong;
    std::vector<std::string> clientPings;
    wire.serve([](ConnectionPtr conn, ServerEnd& end) -> net::awaitable<void> {
        // end belongs to the Wire, so the reference stays valid while the session runs.
        conn->SetPongHandler([&end](std::string_view p) { end.pongs.emplace_back(p); });
        // Sent before the first read. Beast answers a ping with the same payload while it is
        // reading, so "srv" is expected both in the client's pings and in the server's pongs.
        if (auto sent = co_await conn->WriteControl(PingMessage, "srv", Clock::now() + 1s); !sent) {
            end.notes.push_back(sent.error().Error());
        }
        co_await echo(conn, end);
    });
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            // Beast calls this while it reads frames, so neither the server's ping nor its pong is
            // seen before the async_read below.
            ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
                if (kind == bws::frame_type::pong) {
                    clientPong = std::string(payload);
                } else if (kind == bws::frame_type::ping) {
                    clientPings.emplace_back(payload);
                }
            });
            co_await ws.async_ping("abc", net::use_awaitable);
            // Gives the client something to read. The server takes the ping first and this message
            // second, so when the echo has arrived the pong has been seen as well.
            co_await ws.async_write(net::buffer(std::string("m")), net::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, net::use_awaitable);
            co_await ws.async_close(bws::close_code::normal, net::use_awaitable);
        },
        net::detached);
    wire.runAll();
    EXPECT_EQ(clientPong, "abc");
    EXPECT_EQ(clientPings, std::vector<std::string>{"srv"});
    EXPECT_EQ(wire.end.pongs, std::vector<std::string>{"srv"});
    EXPECT_TRUE(wire.end.notes.empty());
}

TEST(ConnectionWire, ReadLimitPassesExactlyNAndClosesWith1009Beyond) {
    Wire wire;
    wire.readLimit = 1024;
    wire.serve(echo);
    std::size_t echoed = 0;
    bws::close_reason seen;
    beast::error_code lastErr;
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            co_await ws.async_write(net::buffer(std::string(1024, 'a')), net::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, net::use_awaitable);
            // Stored now, because the second read uses the same buffer.
            echoed = buf.size();
            // One byte over the limit, where the message of exactly 1024 bytes was echoed.
            co_await ws.async_write(net::buffer(std::string(1025, 'a')), net::use_awaitable);
            // This read is meant to fail. With use_awaitable it would throw and skip the two lines
            // that keep the outcome.
            auto [ec, n] = co_await ws.async_read(buf, kTuple);
            lastErr = ec;
            seen = ws.reason();
        },
        net::detached);
    wire.runAll();
    EXPECT_EQ(echoed, 1024U);
    // Beast reports closed when a close frame was received; a stream that merely stops would give
    // another error.
    EXPECT_EQ(lastErr, bws::error::closed);
    EXPECT_EQ(seen.code, bws::close_code::too_big);
    EXPECT_EQ(seen.reason, "");
    ASSERT_TRUE(wire.end.readErr);
    EXPECT_EQ(wire.end.readErr->Error(), "websocket: read limit exceeded");
    // The 1009 went to the peer and is not repeated in the error: code() speaks of a close that
    // was received, and there was none.
    EXPECT_EQ(wire.end.readErr->code(), 0);
}

// ---- a raw client for what no real client sends ---------------------------

const frame::MaskKey kKey{0xa1, 0xb2, 0xc3, 0xd4};

// Builds a masked frame, as a client has to send it. The case that needs an unmasked frame calls
// frame::Serialize without a key.
std::string frameOf(bool fin, std::uint8_t op, std::string_view payload) {
    return frame::Serialize(fin, op, payload, kKey);
}

struct ServerFrame {
    int opcode;
    std::string payload;
    // Lets whole vectors of frames be compared at once, so order and number are checked along with
    // the contents.
    friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// gtest finds this operator through the argument's namespace and uses it to print frames when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const ServerFrame& f) {
    return os << "{op " << f.opcode << ", \"" << f.payload << "\"}";
}

struct RawResult {
    std::vector<ServerFrame> frames;
    boost::system::error_code end;  // how the stream ended
};

/// Connects, sends the handshake (with `early` appended in the same write),
/// then `bytes`, and reads what the server sends until the stream ends.
net::awaitable<RawResult> rawSession(tcp::endpoint ep, std::string bytes, std::string early = {}) {
    RawResult out;
    tcp::socket s(co_await net::this_coro::executor);
    co_await s.async_connect(ep, net::use_awaitable);
    std::string req = test::UpgradeRequestText();
    // A second write might arrive only after the server has finished reading the request, and its
    // bytes would then be ordinary input and not early data.
    co_await net::async_write(s, net::buffer(req + early), net::use_awaitable);
    std::string in;
    auto [ec, n] = co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n", kTuple);
    if (ec) {
        out.end = ec;
        co_return out;
    }
    // Removes the HTTP reply only. read_until may have read beyond the blank line, and what lies
    // there is the beginning of the server's frames.
    in.erase(0, n);
    if (!bytes.empty()) {
        // The result is dropped on purpose: the server may close before it has taken everything,
        // and the case is judged by what the loop below reads.
        co_await net::async_write(s, net::buffer(bytes), kTuple);
    }
    while (true) {
        std::array<char, 4096> buf{};
        auto [rec, m] = co_await s.async_read_some(net::buffer(buf), kTuple);
        in.append(buf.data(), m);
        // Any error stops the loop, the normal end of stream included. Its code is kept so that a
        // case can tell an orderly end from a reset.
        if (rec) {
            out.end = rec;
            break;
        }
    }
    // Server frames are unmasked and short here.
    std::size_t pos = 0;
    // Walks the collected bytes frame by frame. The opcode is in the low four bits of the first
    // byte, the length in the low seven of the second: 81 02 68 69 gives opcode 1, length 2 and
    // payload "hi", and pos moves on by 4.
    while (pos + 2 <= in.size()) {
        const int op = in[pos] & 0x0f;
        std::size_t len = static_cast<std::uint8_t>(in[pos + 1]) & 0x7f;
        std::size_t head = 2;
        // 126 announces that the real length follows in two bytes, high byte first. The form with
        // eight length bytes is not decoded, so frames read here must be shorter than 65536 bytes.
        if (len == 126) {
            len = (static_cast<std::uint8_t>(in[pos + 2]) << 8) |
                  static_cast<std::uint8_t>(in[pos + 3]);
            head = 4;
        }
        out.frames.push_back({op, in.substr(pos + head, len)});
        pos += head + len;
    }
    co_return out;
}

// Builds the expected close frame: the payload is the code in two bytes, high byte first, then the
// text, so 1000 gives 03 e8.
ServerFrame closeFrame(int code, std::string_view text = {}) {
    return {CloseMessage, FormatCloseMessage(code, text)};
}

struct RawCase {
    const char* name;
    // Sent as it stands after the handshake.
    std::string bytes;
    // The server's frames in order. An empty list also switches the test to the client that ends
    // its stream halfway.
    std::vector<ServerFrame> want;
    std::string error;
    // 0 unless the read ended in a close error, which includes the 1006 of a stream that was cut
    // off.
    int code = 0;
    // Counts the message and not the frame: with a limit of 4, fragments of 3 and 2 bytes are
    // refused although each would fit.
    std::int64_t limit = 1024;
};

TEST(ConnectionWire, RawPeerViolationsAndCloseFrames) {
    // The head of a masked binary frame: 0xff is the mask flag plus the mark for an eight-byte
    // length, whose first byte 0x80 sets the top bit and so announces 2^63 bytes. That is one more
    // than a signed 64-bit integer can hold, so the length must not be taken for a negative, small
    // one.
    const std::string bigHead("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\xa1\xb2\xc3\xd4", 14);
    // In the heads written out by hand the first byte holds the final flag 0x80, the reserved bits
    // and the opcode: 0xc1 is 0x80 + 0x40 + 1, 0x83 is 0x80 + 3 and 0x8b is 0x80 + 11. The second
    // byte, 0x80, is the mask flag with length 0, and the four bytes of the key follow.
    const std::vector<RawCase> cases = {
        {"unmasked",
         frame::Serialize(true, TextMessage, "hi"),
         {closeFrame(1002, "incorrect mask flag")},
         "websocket: incorrect mask flag"},
        {"rsv1",
         std::string("\xc1\x80\xa1\xb2\xc3\xd4", 6),
         {closeFrame(1002, "unexpected reserved bits 0x40")},
         "websocket: unexpected reserved bits 0x40"},
        {"opcode 3",
         std::string("\x83\x80\xa1\xb2\xc3\xd4", 6),
         {closeFrame(1002, "unknown opcode 3")},
         "websocket: unknown opcode 3"},
        {"ping of 126 bytes",
         frameOf(true, PingMessage, std::string(126, 'p')),
         {closeFrame(1002, "control frame length > 125")},
         "websocket: control frame length > 125"},
        {"fragmented ping",
         frameOf(false, PingMessage, "x"),
         {closeFrame(1002, "control frame not final")},
         "websocket: control frame not final"},
        {"lone continuation",
         frameOf(true, ContinuationFrame, "x"),
         {closeFrame(1002, "continuation after final message frame")},
         "websocket: continuation after final message frame"},
        {"new message inside one",
         frameOf(false, TextMessage, "a") + frameOf(true, TextMessage, "b"),
         {closeFrame(1002, "message start before final message frame")},
         "websocket: message start before final message frame"},
        {"close 1000 with text",
         frameOf(true, CloseMessage, FormatCloseMessage(1000, "short")),
         {closeFrame(1000)},
         "websocket: close 1000 (normal): short",
         1000},
        {"close 1001",
         frameOf(true, CloseMessage, FormatCloseMessage(1001, "")),
         {closeFrame(1001)},
         "websocket: close 1001 (going away)",
         1001},
        // Input after the close frame: the connection drains it before closing.
        {"close, then more frames",
         frameOf(true, CloseMessage, FormatCloseMessage(1000, "")) +
             frameOf(true, TextMessage, std::string(3000, 'x')),
         {closeFrame(1000)},
         "websocket: close 1000 (normal)",
         1000},
        {"empty close",
         frameOf(true, CloseMessage, ""),
         {{CloseMessage, ""}},
         "websocket: close 1005 (no status)",
         1005},
        {"one-byte close",
         frameOf(true, CloseMessage, "\x03"),
         {{CloseMessage, ""}},
         "websocket: close 1005 (no status)",
         1005},
        {"close 1004",
         frameOf(true, CloseMessage, FormatCloseMessage(1004, "")),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close 1005",
         frameOf(true, CloseMessage, std::string("\x03\xed", 2)),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close 1006",
         frameOf(true, CloseMessage, FormatCloseMessage(1006, "")),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close 1015",
         frameOf(true, CloseMessage, FormatCloseMessage(1015, "")),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close 2999",
         frameOf(true, CloseMessage, FormatCloseMessage(2999, "")),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close 5000",
         frameOf(true, CloseMessage, FormatCloseMessage(5000, "")),
         {closeFrame(1002, "invalid close code")},
         "websocket: invalid close code"},
        {"close text not utf-8",
         frameOf(true, CloseMessage, FormatCloseMessage(1000, "\xc3")),
         {closeFrame(1002, "invalid utf8 payload in close frame")},
         "websocket: invalid utf8 payload in close frame"},
        {"ping is answered, then echo, then close",
         frameOf(true, PingMessage, "abc") + frameOf(true, TextMessage, "hi") +
             frameOf(true, CloseMessage, FormatCloseMessage(1000, "")),
         {{PongMessage, "abc"}, {TextMessage, "hi"}, closeFrame(1000)},
         "websocket: close 1000 (normal)",
         1000},
        {"ping between fragments",
         frameOf(false, BinaryMessage, "ab") + frameOf(true, PingMessage, "") +
             frameOf(true, ContinuationFrame, "cd") +
             frameOf(true, CloseMessage, FormatCloseMessage(1000, "")),
         {{PongMessage, ""}, {BinaryMessage, "abcd"}, closeFrame(1000)},
         "websocket: close 1000 (normal)",
         1000},
        // Message payloads are not checked (Beast's client would refuse this text).
        {"text that is not utf-8 is echoed",
         frameOf(true, TextMessage, "\xff\xfe") +
             frameOf(true, CloseMessage, FormatCloseMessage(1000, "")),
         {{TextMessage, "\xff\xfe"}, closeFrame(1000)},
         "websocket: close 1000 (normal)",
         1000},
        {"too big",
         frameOf(true, TextMessage, "12345"),
         {closeFrame(1009)},
         "websocket: read limit exceeded",
         0,
         4},
        {"fragments too big",
         frameOf(false, TextMessage, "123") + frameOf(true, ContinuationFrame, "45"),
         {closeFrame(1009)},
         "websocket: read limit exceeded",
         0,
         4},
        {"2^63 announced",
         bigHead + std::string(1000, 'x'),
         {closeFrame(1009)},
         "websocket: read limit exceeded",
         0,
         1 << 20},
        {"violation after a message",
         frameOf(true, TextMessage, "ok") + std::string("\x8b\x80\xa1\xb2\xc3\xd4", 6),
         {{TextMessage, "ok"}, closeFrame(1002, "unknown opcode 11")},
         "websocket: unknown opcode 11"},
        {"end of stream mid-frame",
         frameOf(true, TextMessage, "abcdef").substr(0, 8),
         {},
         "websocket: close 1006 (abnormal closure): unexpected EOF",
         1006},
    };
    for (const auto& c : cases) {
        Wire wire;
        wire.readLimit = c.limit;
        wire.serve(echo);
        RawResult got;
        // rawSession keeps its sending side open, so after a frame cut short the server would wait
        // for the rest. The case that expects no frames needs a client that ends its stream.
        const bool halfClose = c.want.empty();
        net::co_spawn(
            wire.ioc,
            [&]() -> net::awaitable<void> {
                if (!halfClose) {
                    got = co_await rawSession(wire.endpoint(), c.bytes);
                    co_return;
                }
                // Send part of a frame and end the stream.
                tcp::socket s(co_await net::this_coro::executor);
                co_await s.async_connect(wire.endpoint(), net::use_awaitable);
                std::string req = test::UpgradeRequestText();
                co_await net::async_write(s, net::buffer(req), net::use_awaitable);
                std::string in;
                co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n",
                                               net::use_awaitable);
                // Eight bytes in this case: two of head, four of key and two of the six payload
                // bytes, so the stream ends inside the payload.
                co_await net::async_write(s, net::buffer(c.bytes), net::use_awaitable);
                // Ends the sending direction only, so the client can still observe what the server
                // does next.
                s.shutdown(tcp::socket::shutdown_send);
                std::array<char, 64> buf{};
                auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
                got.end = ec;
                // A peer that broke off gets no close frame, just the end of the stream.
                EXPECT_EQ(n, 0U);
            },
            net::detached);
        wire.runAll(2);
        EXPECT_EQ(got.frames, c.want) << c.name;
        // The close frame is followed by an orderly end, not a reset.
        EXPECT_EQ(got.end, net::error::eof) << c.name << ": " << got.end.message();
        // ASSERT, since the next lines read through the optional; a case that fails here also ends
        // the cases after it.
        ASSERT_TRUE(wire.end.readErr) << c.name;
        EXPECT_EQ(wire.end.readErr->Error(), c.error) << c.name;
        EXPECT_EQ(wire.end.readErr->code(), c.code) << c.name;
    }
}

TEST(ConnectionWire, EarlyDataIsRefusedAfterTheTakeOver) {
    Wire wire;
    wire.serve(echo);
    RawResult got;
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            got = co_await rawSession(wire.endpoint(), "", frameOf(true, TextMessage, "early"));
        },
        net::detached);
    wire.runAll(1);
    ASSERT_TRUE(wire.end.refusal);
    // 0 is no HTTP status: at this point the socket has been taken over, and the client merely
    // sees the stream end without a frame.
    EXPECT_EQ(wire.end.refusal->Status, 0);
    EXPECT_EQ(wire.end.refusal->Error.Error(), kErrEarlyData);
    EXPECT_TRUE(got.frames.empty());
}

// ---- deadlines, the ordered writer, closing -------------------------------

TEST(ConnectionWire, ReadDeadlineEndsTheReadAndPongsMoveIt) {
    Wire wire;
    int pongsSeen = 0;
    wire.serve([&](ConnectionPtr conn, ServerEnd& end) -> net::awaitable<void> {
        // The handler holds a raw pointer, because a ConnectionPtr stored in the connection's own
        // handler would keep the connection alive for good. The connection exists whenever it
        // calls this.
        conn->SetPongHandler([&, c = conn.get()](std::string_view) {
            ++pongsSeen;
            c->SetReadDeadline(Clock::now() + 300ms);
        });
        conn->SetReadDeadline(Clock::now() + 300ms);
        auto type = co_await conn->NextReader();
        end.readErr = type ? std::nullopt : std::optional<Err>(type.error());
    });
    RawResult got;
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            net::steady_timer t(co_await net::this_coro::executor);
            // The pongs leave about 100, 200, 300 and 400 ms after the start. The fourth lies
            // beyond the first deadline of 300 ms, so it is counted only if the earlier ones have
            // moved that deadline.
            for (int i = 0; i < 4; ++i) {
                t.expires_after(100ms);
                co_await t.async_wait(net::use_awaitable);
                co_await ws.async_pong("", net::use_awaitable);
            }
            beast::flat_buffer buf;
            // From here the client sends nothing more, so the server's read times out about 300 ms
            // after the last pong.
            auto [ec, n] = co_await ws.async_read(buf, kTuple);
            got.end = ec;
        },
        net::detached);
    wire.runAll();
    EXPECT_EQ(pongsSeen, 4);
    ASSERT_TRUE(wire.end.readErr);
    EXPECT_EQ(wire.end.readErr->Error(), kErrReadTimeout);
    // Nothing is sent on a timeout: the client sees the stream end.
    EXPECT_EQ(got.end, net::error::eof);
}

// More than the socket buffers hold while the peer is not reading yet: the
// frame goes out partly at once and the rest as the peer reads.
TEST(ConnectionWire, ALargeFrameToALateReaderArrivesWhole) {
    Wire wire;
    std::string big(48 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 251);
    }
    wire.serve([&](ConnectionPtr conn, ServerEnd& end) -> net::awaitable<void> {
        if (auto sent = co_await conn->WriteMessage(BinaryMessage, big); !sent) {
            end.notes.push_back(sent.error().Error());
        }
        co_await echo(conn, end);
    });
    bool intact = false;
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            // Beast's own limit for incoming messages is 16 MiB by default, so the client has to
            // raise it above the 48 MiB sent here.
            ws.read_message_max(64 << 20);
            // The pause before the first read gives the server time to fill the socket buffers, so
            // that its write really has to stop partway.
            net::steady_timer t(co_await net::this_coro::executor, 200ms);
            co_await t.async_wait(net::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, net::use_awaitable);
            // Compared here and kept as a flag, so that a mismatch does not print 48 MiB.
            intact = beast::buffers_to_string(buf.data()) == big;
            co_await ws.async_close(bws::close_code::normal, net::use_awaitable);
        },
        net::detached);
    wire.runAll();
    EXPECT_TRUE(intact);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(wire.end.notes.empty()) << wire.end.notes.front();
}

// Collects four results: a ping with a passed deadline, a ping behind a blocked data write, that
// data write, and one write after it. The four texts are equal, so the comparison shows that every
// write failed by timeout and that none went missing, but not which came first.
TEST(ConnectionWire, WriteDeadlinesWithAPeerThatDoesNotRead) {
    Wire wire;
    std::vector<std::string> results;
    // Written on the connection's strand and polled by the client outside it, possibly on another
    // thread.
    std::atomic<bool> done{false};
    wire.serve([&](ConnectionPtr conn, ServerEnd&) -> net::awaitable<void> {
        // The connection's strand. The second ping is spawned on it too, so both coroutines add to
        // results without a lock.
        auto ex = co_await net::this_coro::executor;
        // A passed deadline fails at once.
        auto err = co_await conn->WriteControl(PingMessage, "", Clock::now() - 1ms);
        results.push_back(err ? "ok" : err.error().Error());
        // A data write that cannot finish blocks the writer until its deadline...
        conn->SetWriteDeadline(Clock::now() + 400ms);
        // 64 MiB is far more than the socket buffers take while the peer does not read, so the
        // write has to run into its deadline.
        const std::string huge(64 << 20, 'h');
        // This coroutine starts its ping after about 50 ms and gives up at about 150 ms, while the
        // data write still holds the writer until 400 ms. The ping must not wait that long.
        net::co_spawn(
            ex,
            [&, conn]() -> net::awaitable<void> {
                net::steady_timer t(co_await net::this_coro::executor, 50ms);
                co_await t.async_wait(net::use_awaitable);
                // ...so a ping waits for it at most until its own deadline.
                auto e = co_await conn->WriteControl(PingMessage, "", Clock::now() + 100ms);
                results.push_back(e ? "ok" : e.error().Error());
            },
            net::detached);
        err = co_await conn->WriteMessage(BinaryMessage, huge);
        results.push_back(err ? "ok" : err.error().Error());
        // A frame may be cut off: every later write fails too.
        err = co_await conn->WriteMessage(TextMessage, "x");
        results.push_back(err ? "ok" : err.error().Error());
        // Set last. The client keeps its socket open until then, because a socket closed earlier
        // could turn the expected timeouts into network errors.
        done = true;
    });
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            tcp::socket s(co_await net::this_coro::executor);
            co_await s.async_connect(wire.endpoint(), net::use_awaitable);
            std::string req = test::UpgradeRequestText();
            co_await net::async_write(s, net::buffer(req), net::use_awaitable);
            // Never read; wait until the server is done.
            net::steady_timer t(co_await net::this_coro::executor);
            while (!done) {
                t.expires_after(20ms);
                co_await t.async_wait(net::use_awaitable);
            }
        },
        net::detached);
    wire.runAll();
    EXPECT_EQ(results, (std::vector<std::string>{
                           std::string(kErrWriteTimeout), std::string(kErrWriteTimeout),
                           std::string(kErrWriteTimeout), std::string(kErrWriteTimeout)}));
}

TEST(ConnectionWire, AfterACloseFrameEveryWriteFails) {
    Wire wire;
    std::vector<std::string> results;
    wire.serve([&](ConnectionPtr conn, ServerEnd&) -> net::awaitable<void> {
        auto err = co_await conn->WriteControl(CloseMessage, FormatCloseMessage(1000, ""),
                                               Clock::now() + 1s);
        results.push_back(err ? "ok" : err.error().Error());
        err = co_await conn->WriteMessage(TextMessage, "late");
        results.push_back(err ? "ok" : err.error().Error());
        err = co_await conn->WriteControl(PingMessage, "", Clock::now() + 1s);
        results.push_back(err ? "ok" : err.error().Error());
        // A type that is no control type is refused as such even though the close frame has been
        // sent, so that check comes before the one for the closed state.
        err = co_await conn->WriteControl(TextMessage, "", Clock::now() + 1s);
        results.push_back(err ? "ok" : err.error().Error());
    });
    RawResult got;
    net::co_spawn(
        wire.ioc, [&]() -> net::awaitable<void> { got = co_await rawSession(wire.endpoint(), ""); },
        net::detached);
    wire.runAll(1);
    EXPECT_EQ(results, (std::vector<std::string>{"ok", std::string(kErrCloseSent),
                                                 std::string(kErrCloseSent),
                                                 std::string(kErrBadControlType)}));
    // Exactly one frame arrived, so the three failed writes put nothing on the wire.
    EXPECT_EQ(got.frames, std::vector<ServerFrame>{closeFrame(1000)});
}

TEST(ConnectionWire, DataAndPingsFromTwoCoroutinesNeverInterleave) {
    Wire wire;
    // constexpr lets the lambda below use the value without capturing it.
    constexpr int kMessages = 200;
    wire.serve([&](ConnectionPtr conn, ServerEnd& end) -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        // Runs beside the data loop on the same strand. The two can take turns whenever one of
        // them waits, even halfway through a frame, so the connection itself has to keep each
        // frame whole.
        net::co_spawn(
            ex,
            [conn, &end]() -> net::awaitable<void> {
                for (int i = 0; i < kMessages; ++i) {
                    if (auto sent = co_await conn->WriteControl(PingMessage, std::to_string(i),
                                                                Clock::now() + 5s);
                        !sent) {
                        end.notes.push_back("ping: " + sent.error().Error());
                    }
                }
            },
            net::detached);
        for (int i = 0; i < kMessages; ++i) {
            // Length and letter both follow from i: message 0 is 1000 times "a", message 27 is
            // 1000 + 27 * 97 = 3619 times "b". A frame lost, moved or mixed with a ping shows up
            // as a difference on the client's side, which builds the same string.
            const std::string msg(1000 + i * 97, static_cast<char>('a' + i % 26));
            if (auto sent = co_await conn->WriteMessage(BinaryMessage, msg); !sent) {
                end.notes.push_back("data: " + sent.error().Error());
            }
        }
        // Goes on reading, so that the client's pongs and finally its close are taken in.
        co_await echo(conn, end);
    });
    int messages = 0;
    int pings = 0;
    bool intact = true;
    net::co_spawn(
        wire.ioc,
        [&]() -> net::awaitable<void> {
            auto ws = co_await beastConnect(wire.endpoint());
            ws.control_callback([&](bws::frame_type kind, beast::string_view) {
                pings += kind == bws::frame_type::ping ? 1 : 0;
            });
            for (int i = 0; i < kMessages; ++i) {
                beast::flat_buffer buf;
                co_await ws.async_read(buf, net::use_awaitable);
                const std::string want(1000 + i * 97, static_cast<char>('a' + i % 26));
                // Once false it stays false, so a single altered message is enough to fail the
                // test.
                intact = intact && beast::buffers_to_string(buf.data()) == want;
                ++messages;
            }
            co_await ws.async_close(bws::close_code::normal, net::use_awaitable);
        },
        net::detached);
    // With four threads, only the strand keeps the two server coroutines from running at the same
    // time.
    wire.runAll(4);
    EXPECT_EQ(messages, kMessages);
    EXPECT_TRUE(intact);
    // Shows that pings did travel among the data; without any, the check on intact would prove
    // nothing about interleaving.
    EXPECT_GT(pings, 0);
    EXPECT_TRUE(wire.end.notes.empty()) << wire.end.notes.front();
}

TEST(ConnectionWire, CloseFromAnotherThreadEndsAPendingRead) {
    Wire wire;
    // Passes the connection from a pool thread to the closer thread, and by turning non-null tells
    // it that the session has begun.
    std::atomic<Connection*> live{nullptr};
    // Keeps the connection alive after the session, so that the raw pointer in live stays valid
    // for the closer. Declared after wire, it is destroyed first, while the io_context behind the
    // connection still exists.
    ConnectionPtr keep;
    wire.serve([&](ConnectionPtr conn, ServerEnd& end) -> net::awaitable<void> {
        // Comes before live is set: once the closer sees the pointer, the connection already has
        // an owner outside the session.
        keep = conn;
        live = conn.get();
        auto type = co_await conn->NextReader();
        end.readErr = type ? std::nullopt : std::optional<Err>(type.error());
        // Every later read fails the same.
        auto again = co_await conn->NextReader();
        end.notes.push_back(again ? "ok" : again.error().Error());
    });
    RawResult got;
    net::co_spawn(
        wire.ioc, [&]() -> net::awaitable<void> { got = co_await rawSession(wire.endpoint(), ""); },
        net::detached);
    // Started before runAll, which blocks this thread until the session is over, and the session
    // ends only through this Close.
    std::thread closer([&] {
        while (live.load() == nullptr) {
            std::this_thread::sleep_for(5ms);
        }
        // Gives the session time to get into NextReader, so that Close meets a read that is
        // already waiting.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(live.load()->Close());
    });
    wire.runAll(2);
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the program.
    closer.join();
    ASSERT_TRUE(wire.end.readErr);
    EXPECT_EQ(wire.end.readErr->Error(), kErrClosed);
    EXPECT_EQ(wire.end.notes, std::vector<std::string>{std::string(kErrClosed)});
    // Close ends the stream without sending a close frame.
    EXPECT_TRUE(got.frames.empty());
}

}  // namespace
}  // namespace gw::server::websocket
