// The server on the wire: the real HTTP server and connection, driven by Beast's client.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "commons/http/server.hpp"
#include "commons/log/log.hpp"
#include "server/envelope_cases.hpp"
#include "server/server.hpp"
#include "support/eventually.hpp"
#include "support/handshake.hpp"
#include "support/log_capture.hpp"
#include "support/recording_handler.hpp"
#include "support/ws_client.hpp"

namespace gw::server {
namespace {

using namespace std::chrono_literals;
using test::WsClient;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;

// The WebSocket server mounted on "/rpc" of a real HTTP server, on two threads.
struct WireServer {
    // Declared first so that it outlives the server, the listener and the work guard, which refer
    // to it. The guard keeps run() from returning while no operation is pending.
    net::io_context ioc;
    std::shared_ptr<Options> opts = std::make_shared<Options>();
    std::shared_ptr<Server> srv;
    std::shared_ptr<test::RecordingHandler> handler;
    std::shared_ptr<http::Server> listener;
    std::uint16_t port = 0;
    // Written by listeners on the I/O threads and polled by the test thread, hence atomic.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::mutex mtx;
    std::vector<Err> errors;       // guarded by mtx
    std::vector<std::string> ids;  // guarded by mtx
    std::vector<int> refusals;     // statuses given to OnError; guarded by mtx
    std::vector<std::thread> threads;
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};

    explicit WireServer(test::HandlerScript script = {},
                        const std::function<void(Options&)>& change = {}, bool bystander = false) {
        // Installed before the caller's change, so a test can replace it.
        opts->OnError = [this](http::Response&, const http::Request&, int status, const Err&) {
            std::lock_guard lock(mtx);
            refusals.push_back(status);
        };
        // Runs before the server gets its options. Pings assigns a whole new Options here, which
        // also drops the OnError listener above, so refusals stays empty in that test.
        if (change) {
            change(*opts);
        }
        srv = New(opts);
        handler = std::make_shared<test::RecordingHandler>(script);
        // A test may register "jsonrpc" again with a handler of its own; that one then answers,
        // and this recorder sees nothing.
        srv->RegistProtocol("jsonrpc", handler);
        if (bystander) {
            // A second protocol that always answers, for a client beside the one under test.
            srv->RegistProtocol("bystander", std::make_shared<test::RecordingHandler>());
        }
        // Registered before listening begins, so no connection can arrive unheard.
        srv->OnConnection([this](ClientPtr c) {
            ++connects;
            {
                std::lock_guard lock(mtx);
                ids.push_back(c->ID());
            }
            c->OnDisconnect([this](ClientPtr) {
                // Logged before the counter rises: once a test sees the count, the line is already
                // in the log.
                log::Print("Client have been disconnected");
                ++disconnects;
            });
            c->OnError([this](const Err& e) {
                std::lock_guard lock(mtx);
                errors.push_back(e);
            });
        });
        http::Router router;
        router.Handle("/rpc", srv->HTTPHandler());
        auto l = http::Listen(ioc, "127.0.0.1:0", router);
        // On failure the constructor stops with port 0 and no threads. The destructor still works,
        // as there are no identifiers to disconnect and no threads to join.
        if (!l) {
            ADD_FAILURE() << l.error().Error();
            return;
        }
        listener = *l;
        port = listener->LocalAddr().port();
        // With two threads, callbacks of different connections can run at the same time, which is
        // why the vectors need the mutex.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { ioc.run(); });
        }
    }

    ~WireServer() {
        // Clients and their server refer to each other until disconnected.
        std::vector<std::string> all;
        {
            // The identifiers are copied and the mutex released before Disconnect is called,
            // because the error listener takes the same mutex and could otherwise block against
            // it.
            std::lock_guard lock(mtx);
            all = ids;
        }
        for (const auto& id : all) {
            // Clients that have already gone are in the list too; Disconnect reports true for them
            // as well.
            EXPECT_TRUE(srv->Disconnect(id)) << id;
        }
        // stop() makes run() return even with operations still pending. The threads must be joined
        // before the members they use are destroyed, and a std::thread destroyed unjoined would
        // end the program.
        work.reset();
        ioc.stop();
        for (auto& t : threads) {
            t.join();
        }
    }

    std::vector<Err> errorsSeen() {
        std::lock_guard lock(mtx);
        return errors;
    }

    std::string lastID() {
        std::lock_guard lock(mtx);
        return ids.empty() ? "" : ids.back();
    }
};

bool closedByServer(const test::error_code& ec) {
    // A timeout means that the client's own wait ran out with the connection still up. Any other
    // error, whether a close frame, an end of stream or a reset, counts as an end from the
    // server's side.
    return ec && ec != net::error::timed_out;
}

TEST(Wire, EnvelopeCases) {
    for (const auto& c : test::EnvelopeCases()) {
        SCOPED_TRACE(c.name);
        // Declared before the server so that it is still capturing while the server's destructor
        // disconnects clients and stops the threads.
        test::LogCapture logs;
        WireServer ws(c.script, {}, true);
        WsClient bystander;
        ASSERT_FALSE(bystander.Connect(ws.port));
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        // Connect returns when the client has its handshake reply, which may be before the
        // connection listener has run on an I/O thread.
        ASSERT_TRUE(test::Eventually([&] { return ws.connects == 2; }));
        ASSERT_FALSE(cl.Send(c.message));
        auto m = cl.Read();
        // An empty expected reply means that the message ends its connection and leaves a log
        // entry instead of an answer.
        if (c.reply.empty()) {
            EXPECT_TRUE(closedByServer(m.ec)) << m.ec.message() << " " << m.data;
            // The entry may be written after the client has seen the end, so it is polled for
            // rather than read once.
            ASSERT_TRUE(test::Eventually([&] { return logs.count("http: panic serving") == 1; }));
            auto lines = logs.lines();
            // The disconnect listener's line comes first, then the one failure entry.
            const std::string want = "http: panic serving 127.0.0.1:";
            // Guards the index below, which would wrap around with fewer than two lines.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], "Client have been disconnected");
            // rfind starting at 0 is a prefix test. The client's port comes next and changes from
            // run to run, so the cause is searched for separately.
            EXPECT_EQ(lines.back().rfind(want, 0), 0u) << lines.back();
            EXPECT_NE(lines.back().find(": " + c.logged), std::string::npos) << lines.back();
            // One of the two clients has gone, and it is not the bystander.
            EXPECT_EQ(ws.disconnects, 1);
        } else {
            ASSERT_FALSE(m.ec) << m.ec.message();
            EXPECT_FALSE(m.binary);
            // Some replies end in text the table does not fix, so only their start is compared;
            // these cases must also log their entry exactly once.
            if (c.replyIsPrefix) {
                EXPECT_EQ(m.data.rfind(c.reply, 0), 0u) << m.data;
                EXPECT_EQ(logs.count(c.logged), 1);
            } else {
                EXPECT_EQ(m.data, c.reply);
            }
            EXPECT_EQ(logs.count("http: panic serving"), 0);
        }
        // The bystander has a handler of its own, so its calls never appear among these bodies.
        EXPECT_EQ(ws.handler->bodies(), c.body);
        // The other client carries on.
        ASSERT_FALSE(bystander.Send(R"({"protocol":"bystander","id":"b","body":{}})"));
        auto b = bystander.Read();
        ASSERT_FALSE(b.ec) << b.ec.message();
        EXPECT_EQ(b.data.rfind(R"({"protocol":"bystander","id":"b","body":{"result":"done"}})", 0),
                  0u)
            << b.data;
        EXPECT_TRUE(ws.errorsSeen().empty());
    }
}

TEST(Wire, MessageTypes) {
    struct Row {
        bool option;
        bool sendBinary;
    };

    // All four combinations are run to show that the reply's type follows the option alone: a
    // binary request still gets a text reply when the option is off, and the other way round.
    for (Row r : {Row{true, false}, Row{false, true}, Row{false, false}, Row{true, true}}) {
        SCOPED_TRACE(std::string("option ") + (r.option ? "binary" : "text") + ", request " +
                     (r.sendBinary ? "binary" : "text"));
        test::LogCapture logs;
        WireServer ws({}, [&](Options& o) {
            o.BinaryMessage = r.option;
            o.WriteTimeout = 2s;
        });
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        ASSERT_FALSE(cl.Send(R"({"protocol":"jsonrpc","id":1,"body":0})", r.sendBinary));
        auto m = cl.Read();
        ASSERT_FALSE(m.ec) << m.ec.message();
        EXPECT_EQ(m.binary, r.option);
        EXPECT_EQ(m.data, R"({"protocol":"jsonrpc","id":1,"body":{"result":"done"}})");
        EXPECT_EQ(logs.text(), "") << "a write deadline set without failure logs nothing";
    }
}

TEST(Wire, ListenersAndClosing) {
    struct Row {
        const char* name;
        std::function<void(WsClient&, WireServer&)> end;
        int errorCode;  // heard by the error listeners; 0: none
    };

    // The endings differ in what the error listeners hear: a peer's close with 1000 is reported,
    // one with 1001 is not, and a dropped socket is heard as 1006, the code for an end without a
    // close frame. The disconnect listener hears each of them once.
    const Row rows[] = {
        {"close 1000", [](WsClient& c, WireServer&) { c.Close(websocket::close_code::normal); },
         1000},
        {"close 1001", [](WsClient& c, WireServer&) { c.Close(websocket::close_code::going_away); },
         0},
        {"dropped TCP", [](WsClient& c, WireServer&) { c.Drop(); }, 1006},
        {"server disconnects",
         [](WsClient& c, WireServer& s) {
             EXPECT_TRUE(s.srv->Disconnect(s.lastID()));
             // Repeating the call still returns true, and the count checked below stays at 1.
             EXPECT_TRUE(s.srv->Disconnect(s.lastID()));
             EXPECT_TRUE(closedByServer(c.Read().ec));
         },
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        WireServer ws;
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        ASSERT_TRUE(test::Eventually([&] { return ws.connects == 1; }));
        // Read while the client is connected, so that the same identifier can be looked up again
        // after the end.
        const std::string id = ws.lastID();
        EXPECT_TRUE(ws.srv->IsConnected(id));
        r.end(cl, ws);
        ASSERT_TRUE(test::Eventually([&] { return ws.disconnects == 1; }));
        EXPECT_FALSE(ws.srv->IsConnected(id));
        // A count that has reached 1 could still rise; the pause gives a duplicate notification
        // time to show up.
        std::this_thread::sleep_for(20ms);  // nothing more arrives
        EXPECT_EQ(ws.disconnects, 1);
        auto errors = ws.errorsSeen();
        if (r.errorCode != 0) {
            // ASSERT, since the next line indexes the vector.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].code(), r.errorCode);
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(Wire, TakenIdentifier) {
    test::LogCapture logs;
    WireServer ws({}, [](Options& o) {
        // Giving every request the same identifier forces a clash on the second connection.
        o.IDGenerator = [](const http::Request&) {
            return Result<std::string>(boost::system::in_place_value, "same");
        };
    });
    WsClient first;
    ASSERT_FALSE(first.Connect(ws.port));
    ASSERT_TRUE(test::Eventually([&] { return ws.connects == 1; }));
    WsClient second;
    // The handshake itself succeeds; the clash is noticed afterwards, so the client sees its
    // connection closed instead of an HTTP error.
    ASSERT_FALSE(second.Connect(ws.port));
    EXPECT_TRUE(closedByServer(second.Read().ec));
    EXPECT_EQ(logs.count("ID of Client[same] is exist already"), 1);
    // The rejected client never reaches the connection listener, and the first keeps both its
    // identifier and its service.
    EXPECT_EQ(ws.connects, 1);
    ASSERT_FALSE(first.Send(R"({"protocol":"jsonrpc","id":1,"body":0})"));
    auto m = first.Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_TRUE(ws.srv->IsConnected("same"));
}

// A client waiting for input holds no coroutine; what wakes it may be control
// frames only (pongs, answered pings), after which it waits again, or a message.
TEST(Wire, WaitingClientWokenByControlFramesAndMessages) {
    test::LogCapture logs;
    WireServer ws({}, [](Options& o) {
        // The period is shorter than the 30 ms pauses below, so pings pile up unread between the
        // client's reads, while the one-second timeout leaves ample time to write them.
        o.PingTimeout = 1s;
        o.PingPeriod = 20ms;
    });
    WsClient cl;
    ASSERT_FALSE(cl.Connect(ws.port));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int k = 0; k < 3; ++k) {
            // A pong nobody asked for is valid input that carries no message. Repeating it makes
            // the server wake and go back to waiting several times before real work arrives.
            ASSERT_FALSE(cl.Pong("unasked"));
            std::this_thread::sleep_for(30ms);
        }
        // The round number is used as the call's id, so a late or repeated reply from an earlier
        // round would not match.
        const std::string id = std::to_string(round);
        ASSERT_FALSE(cl.Send(R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":0})"));
        auto m = cl.Read();  // answers the pings that came meanwhile
        ASSERT_FALSE(m.ec) << m.ec.message();
        EXPECT_EQ(m.data, R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":{"result":"done"}})");
    }
    // Pings are collected during Read, so this confirms that the rounds really were mixed with
    // pings.
    EXPECT_FALSE(cl.pings.empty());
    EXPECT_EQ(ws.connects, 1);
    EXPECT_EQ(ws.disconnects, 0);
    EXPECT_EQ(logs.count("ping:"), 0);
    ASSERT_FALSE(cl.Close());
    EXPECT_TRUE(test::Eventually([&] { return ws.disconnects == 1; }));
}

TEST(Wire, Pings) {
    {
        SCOPED_TRACE("PingTimeout 1 s: a ping every 900 ms");
        auto opts = NewOptions(Settings{0, 0, 60, 1, 1024, 4096, 4096, false});
        // The period is derived from the timeout, here 900 ms for 1 s, which leaves 100 ms between
        // a ping's deadline and its period.
        ASSERT_EQ(opts.PingPeriod, 900ms);
        test::LogCapture logs;
        WireServer ws({}, [&](Options& o) { o = opts; });
        // Taken before connecting, so the bounds below are true minimums: ping 0 no earlier than
        // 900 ms, ping 1 no earlier than 1800 ms. The 2500 ms read leaves room for both.
        const auto start = std::chrono::steady_clock::now();
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        auto m = cl.Read(2500ms);  // no message comes; pings are answered meanwhile
        EXPECT_EQ(m.ec, net::error::timed_out);
        ASSERT_GE(cl.pings.size(), 2u);
        for (std::size_t k = 0; k < cl.pings.size(); ++k) {
            EXPECT_EQ(cl.pings[k].payload, "");
            EXPECT_GE(cl.pings[k].at - start, (k + 1) * 900ms) << "ping " << k << " too early";
        }
        EXPECT_EQ(logs.count("ping:"), 0);
    }
    {
        SCOPED_TRACE("PingTimeout 0: every ping fails");
        test::LogCapture logs;
        WireServer ws({}, [](Options& o) {
            // With no time allowed, each write deadline has passed as soon as it is set, so no
            // ping reaches the client.
            o.PingTimeout = 0s;
            o.PingPeriod = 50ms;
        });
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        auto m = cl.Read(400ms);
        EXPECT_EQ(m.ec, net::error::timed_out);
        EXPECT_TRUE(cl.pings.empty());
        // Two entries are needed to show that pinging goes on after the first failure; 400 ms at a
        // 50 ms period leaves room for several.
        ASSERT_TRUE(test::Eventually([&] { return logs.lines().size() >= 2; }));
        for (const auto& l : logs.lines()) {
            EXPECT_EQ(l, "ping: websocket: write timeout");
        }
        EXPECT_EQ(ws.disconnects, 0) << "a failed ping never ends the client";
    }
}

TEST(Wire, ReadTimeoutAndPongs) {
    struct Row {
        const char* name;
        Duration readTimeout;
        Duration pongTimeout;
        bool pong;        // the client sends one pong at once
        bool aliveAfter;  // still connected 500 ms later
    };

    // A read timeout of 0 means no deadline, and in the second row a pong timeout of 0 does not
    // bring one in. In the last row the client outlives the 100 ms limit only because its pong
    // moved the deadline to 3 s, well beyond the 500 ms watched here.
    const Row rows[] = {
        {"no limit", 0s, 60s, false, true},
        {"no limit, pongs change nothing", 0s, 0s, true, true},
        {"read timeout ends an idle client", 100ms, 60s, false, false},
        {"a pong moves the deadline", 100ms, 3s, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        WireServer ws({}, [&](Options& o) {
            o.ReadTimeout = r.readTimeout;
            o.PongTimeout = r.pongTimeout;
        });
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        ASSERT_TRUE(test::Eventually([&] { return ws.connects == 1; }));
        const std::string id = ws.lastID();
        if (r.pong) {
            // Sent straight after connecting, so that it arrives before the 100 ms read timeout
            // runs out.
            ASSERT_FALSE(cl.Pong("p"));
        }
        // This read is the observation window: no message is expected, so running into its own
        // timeout is the good outcome for a client that should survive.
        auto m = cl.Read(500ms);
        if (r.aliveAfter) {
            EXPECT_EQ(m.ec, net::error::timed_out) << m.ec.message();
            EXPECT_TRUE(ws.srv->IsConnected(id));
            EXPECT_EQ(ws.disconnects, 0);
        } else {
            EXPECT_TRUE(closedByServer(m.ec)) << m.ec.message();
            // Beast reports this error when a close frame has been received, so any other one
            // means that the stream simply ended.
            EXPECT_NE(m.ec, websocket::error::closed) << "a timeout sends no close frame";
            ASSERT_TRUE(test::Eventually([&] { return ws.disconnects == 1; }));
            EXPECT_FALSE(ws.srv->IsConnected(id));
            // An idle timeout is told to the disconnect listener only.
            EXPECT_TRUE(ws.errorsSeen().empty());
        }
    }
    {
        SCOPED_TRACE("after a pong, the extended deadline still ends the client");
        WireServer ws({}, [](Options& o) {
            o.ReadTimeout = 50ms;
            o.PongTimeout = 300ms;
        });
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        ASSERT_FALSE(cl.Pong());
        // The wait is far longer than the 300 ms the pong grants, so a connection that stayed open
        // would show up as a client timeout and fail the check.
        EXPECT_TRUE(closedByServer(cl.Read(5s).ec));
        EXPECT_TRUE(test::Eventually([&] { return ws.disconnects == 1; }));
    }
}

TEST(Wire, RefusedHandshakes) {
    struct Row {
        const char* name;
        std::function<Result<std::string>(const http::Request&)> ids;
        bhttp::verb method;
        bool upgradeHeaders;
        std::string body;  // after "Websocket Error: "
        int status;        // given to OnError
    };

    // Fails in place of returning an identifier, to show that this step too can refuse a handshake
    // while an HTTP reply is still possible.
    auto failing = [](const http::Request&) {
        return Result<std::string>(Err("random source failed: no entropy"));
    };
    const Row rows[] = {
        {"POST", nullptr, bhttp::verb::post, true,
         "websocket: not a websocket handshake: request method is not GET", 405},
        {"GET without upgrade", nullptr, bhttp::verb::get, false,
         "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header",
         400},
        {"random source fails", failing, bhttp::verb::get, true, "random source failed: no entropy",
         500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        WireServer ws({}, [&](Options& o) {
            // Rows without a generator keep the one already in the options instead of overwriting
            // it with an empty function.
            if (r.ids) {
                o.IDGenerator = r.ids;
            }
        });
        using Request = bhttp::request<bhttp::string_body>;
        auto req =
            r.upgradeHeaders ? test::UpgradeRequest() : Request(bhttp::verb::get, "/rpc", 11);
        // Set last, so the POST row keeps its upgrade headers and the method is its only fault.
        req.method(r.method);
        req.set(bhttp::field::host, "127.0.0.1");
        auto res = test::HTTPRequest(ws.port, req);
        // The client gets 503 in all three rows; the more exact status, 405, 400 or 500, goes to
        // OnError alone.
        EXPECT_EQ(res.result_int(), 503u);
        EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(res.body(), "Websocket Error: " + r.body + "\n");
        // The listener writes from an I/O thread, hence the lock. It is declared after ws and so
        // released first, which matters because the destructor of ws takes the same mutex.
        std::lock_guard lock(ws.mtx);
        EXPECT_EQ(ws.refusals, std::vector<int>{r.status});
        EXPECT_EQ(ws.connects, 0);
    }
}

}  // namespace
}  // namespace gw::server

namespace gw::server {
namespace {

// Answers the body "big" at once with a reply of 4 MiB, any other body (a
// number) that many milliseconds later with a small one.
class SizedHandler : public protocol::Handler {
  public:
    net::awaitable<protocol::Reply> Handle(std::string body, protocol::CallContext) override {
        // The body arrives as raw JSON text, so a string still has its quotes.
        if (body == R"("big")") {
            co_return protocol::Reply{"\"" + std::string(bigSize, 'x') + "\"", std::nullopt};
        }
        net::steady_timer timer(co_await net::this_coro::executor,
                                std::chrono::milliseconds(std::stoi(body)));
        // as_tuple hands a cancelled wait back as an error code. Without it the wait would throw
        // past the counter, and the test could not see that the call was cut short.
        auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) {
            ++cancelled;
        }
        co_return protocol::Reply{R"("small")", std::nullopt};
    }

    static constexpr std::size_t bigSize = 4 << 20;
    // Raised on an I/O thread and polled by the test thread.
    std::atomic<int> cancelled{0};
};

// A client frame: final, text, masked with the zero key (the payload as is).
std::string clientFrame(std::string_view payload) {
    // 0x81 is the final-frame bit 0x80 together with the text opcode 1.
    std::string f{"\x81"};
    // A short length shares its byte with the mask bit: 45 bytes give 0x80 | 0x2D = 0xAD.
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        // The value 126 announces a two-byte length, high byte first: 300 is sent as 0x01 0x2C.
        // Payloads must stay below 65536 bytes, as there is no eight-byte form here.
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
}

// Reads one server frame whole from a raw socket: its first byte and its payload.
std::pair<unsigned char, std::string> readFrame(tcp::socket& s) {
    std::array<unsigned char, 2> head{};
    net::read(s, net::buffer(head));
    // The top bit is the mask flag, so only the low seven bits are length; 126 and 127 say that
    // the real length follows.
    std::uint64_t len = head[1] & 0x7f;
    EXPECT_EQ(head[1] & 0x80, 0) << "server frames are not masked";
    if (len == 126) {
        std::array<unsigned char, 2> ext{};
        net::read(s, net::buffer(ext));
        len = (std::uint64_t{ext[0]} << 8) | ext[1];
    } else if (len == 127) {
        // The eight-byte form, high byte first; the 4 MiB reply arrives this way.
        std::array<unsigned char, 8> ext{};
        net::read(s, net::buffer(ext));
        len = 0;
        for (unsigned char b : ext) {
            len = (len << 8) | b;
        }
    }
    std::string payload(len, '\0');
    // net::read returns only when the buffer is full and throws if the stream ends early, so a
    // partial frame is never returned.
    net::read(s, net::buffer(payload));
    return {head[0], std::move(payload)};
}

TEST(Wire, RepliesInFlightAreWrittenWholeOneAfterTheOther) {
    WireServer ws({}, [](Options& o) {
        // Room for all four calls at once; run one at a time, they could not finish behind the big
        // reply. The write timeout must outlast the pause in which this client reads nothing.
        o.MaxConcurrentCalls = 8;
        o.WriteTimeout = 10s;
    });
    ws.srv->RegistProtocol("jsonrpc", std::make_shared<SizedHandler>());
    net::io_context io;
    // A raw socket shows the frames as they were sent and lets the test decide when to start
    // reading.
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), ws.port));
    net::write(s, net::buffer(test::UpgradeRequestText()));
    std::string response;
    // No call has been sent yet, so no reply frame can be swallowed along with the response.
    net::read_until(s, net::dynamic_buffer(response), "\r\n\r\n");
    ASSERT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
    // The big reply fills the socket's buffers while this client reads
    // nothing; the small ones end meanwhile and wait for it.
    std::string calls = clientFrame(R"({"protocol":"jsonrpc","id":1,"body":"big"})");
    // Calls 2, 3 and 4 take 20, 30 and 40 ms, which fixes the order in which they finish.
    for (int id = 2; id <= 4; ++id) {
        calls += clientFrame(R"({"protocol":"jsonrpc","id":)" + std::to_string(id) + R"(,"body":)" +
                             std::to_string(id * 10) + "}");
    }
    net::write(s, net::buffer(calls));
    // Well past the slowest small call, so by now all three small replies are ready while the big
    // one is still being written.
    std::this_thread::sleep_for(300ms);
    const std::string small = R"(,"body":"small"})";
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto [first, payload] = readFrame(s);
        EXPECT_EQ(first, 0x81) << "a final text frame";
        ASSERT_EQ(payload.rfind(R"({"protocol":"jsonrpc","id":)", 0), 0u) << payload.substr(0, 80);
        // The prefix checked above is 27 characters long and the ids are single digits, so the id
        // is the character at index 27.
        const std::string id = payload.substr(27, 1);
        ids.push_back(id);
        if (id == "1") {
            // 27 for the prefix, 1 for the id, 8 for the body key with its comma and colon, then
            // the text, and 3 for its two quotes and the closing brace: 4194343 bytes in all.
            EXPECT_EQ(payload.size(), 27 + 1 + 8 + SizedHandler::bigSize + 3);
            // The text starts at 27 + 1 + 8 + 1 = 37, after its opening quote. The first character
            // that is not an x must be the closing quote, second from the end; part of another
            // reply mixed in would be found sooner.
            EXPECT_EQ(payload.find_first_not_of('x', 37), payload.size() - 2) << "no other bytes";
        } else {
            EXPECT_EQ(payload.substr(28), small);
        }
    }
    // The big reply was started first and is not overtaken; the others follow in the order in
    // which they finished.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(Wire, OneCallAtATimeTheEndOfTheConnectionIsHeardDuringTheCall) {
    struct Row {
        const char* name;
        bool closeFrame;  // else the peer vanishes: the socket closed without one
    };

    const Row rows[] = {{"close frame", true}, {"vanished peer", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Longer than the whole test, so an early disconnect cannot come from an idle timeout.
        WireServer ws({}, [](Options& o) { o.ReadTimeout = 60s; });
        auto handler = std::make_shared<SizedHandler>();
        ws.srv->RegistProtocol("jsonrpc", handler);
        WsClient cl;
        ASSERT_FALSE(cl.Connect(ws.port));
        // The call would last 30 s, far longer than the test is prepared to wait.
        ASSERT_FALSE(cl.Send(R"({"protocol":"jsonrpc","id":1,"body":30000})"));
        // Gives the call time to reach its timer, so that there is something to cancel.
        std::this_thread::sleep_for(50ms);
        const auto before = std::chrono::steady_clock::now();
        if (r.closeFrame) {
            ASSERT_FALSE(cl.Close());  // answered while the call is in flight
        } else {
            cl.Drop();
        }
        // Both are required: the connection is reported as gone, and the handler's wait is
        // cancelled instead of being left to run out.
        EXPECT_TRUE(
            test::Eventually([&] { return ws.disconnects == 1 && handler->cancelled == 1; }));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "not after the call";
    }
}

}  // namespace
}  // namespace gw::server
