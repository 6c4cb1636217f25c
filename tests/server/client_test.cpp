// The client and the server's registry over an in-memory connection.
#include "server/client.hpp"

#include <memory>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "server/envelope_cases.hpp"
#include "server/server.hpp"
#include "server/websocket/close.hpp"
#include "support/fake_ws_connection.hpp"
#include "support/log_capture.hpp"
#include "support/recording_handler.hpp"

namespace gw::server {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;

Result<std::string> fixedID(std::string id) {
    return Result<std::string>(boost::system::in_place_value, std::move(id));
}

// One server on a one-thread io_context; each connection is adopted as the
// upgrade handler adopts it (HandleConnection), on a strand of its own, so the
// read loop parks while it has nothing to read.
struct Harness {
    struct Session {
        std::shared_ptr<FakeConnection> conn;
        std::weak_ptr<Client> client;  // set when the connection listeners run

        // The client has ended: its connection is closed and nothing holds
        // it any more (no loop, no parked wait, no ping timer).
        [[nodiscard]] bool done() const { return conn->closes > 0 && client.expired(); }
    };

    net::io_context ioc;
    std::shared_ptr<Options> opts = std::make_shared<Options>();
    std::shared_ptr<Server> srv;
    std::shared_ptr<test::RecordingHandler> handler;
    std::vector<std::shared_ptr<Session>> sessions;
    int connects = 0;
    int disconnects = 0;
    std::vector<Err> errors;

    explicit Harness(test::RecordingHandler::Script script = {},
                     const std::function<void(Options&)>& change = {}) {
        if (change) {
            change(*opts);
        }
        srv = New(opts);
        handler = std::make_shared<test::RecordingHandler>(script);
        srv->RegistProtocol("jsonrpc", handler);
        srv->OnConnection([this](ClientPtr c) {
            ++connects;
            for (const auto& s : sessions) {
                if (s->conn == c->Conn()) {
                    s->client = c;
                }
            }
            c->OnDisconnect([this](ClientPtr) { ++disconnects; });
            c->OnError([this](const Err& e) { errors.push_back(e); });
        });
    }

    std::shared_ptr<Session> start() {
        auto s = std::make_shared<Session>();
        const net::any_io_executor strand = net::make_strand(ioc);
        s->conn = std::make_shared<FakeConnection>(strand);
        sessions.push_back(s);
        net::dispatch(strand, [this, s, strand] {
            auto request = std::make_shared<const http::Request>();
            auto id = opts->IDGenerator(*request);
            ASSERT_TRUE(id);
            srv->HandleConnection(request, s->conn, *id, tcp::endpoint{}, strand);
        });
        return s;
    }

    // Runs until `pred` holds; bounded.
    bool runUntil(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + 5s;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            ioc.run_for(5ms);
            if (ioc.stopped()) {
                ioc.restart();
            }
        }
        return pred();
    }
};

TEST(Client, EnvelopeCases) {
    for (const auto& c : test::EnvelopeCases()) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        Harness h(c.script);
        auto s = h.start();
        net::post(h.ioc, [&] {
            s->conn->Push(ws::TextMessage, c.message);
            s->conn->Fail(ws::CloseError(ws::CloseGoingAway, ""));
        });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
        EXPECT_EQ(h.handler->bodies(), c.body);
        if (c.reply.empty()) {
            EXPECT_TRUE(s->conn->written.empty());
            EXPECT_EQ(logs.count("http: panic serving "), 1) << logs.text();
            EXPECT_EQ(logs.count(c.logged), 1) << logs.text();
        } else {
            ASSERT_EQ(s->conn->written.size(), 1u);
            EXPECT_EQ(s->conn->written[0].type, ws::TextMessage);
            if (c.replyIsPrefix) {
                EXPECT_EQ(s->conn->written[0].data.rfind(c.reply, 0), 0u)
                    << s->conn->written[0].data;
                EXPECT_EQ(logs.count(c.logged), 1);
            } else {
                EXPECT_EQ(s->conn->written[0].data, c.reply);
            }
            EXPECT_EQ(logs.count("http: panic serving "), 0) << logs.text();
        }
        const int decoderLines = test::DecodeFails(c) ? 1 : 0;
        const int encodeLines = c.replyIsPrefix ? 1 : 0;
        const int escapedLines = c.reply.empty() ? 1 : 0;
        EXPECT_EQ(static_cast<int>(logs.lines().size()), decoderLines + encodeLines + escapedLines)
            << logs.text();
        EXPECT_EQ(h.disconnects, 1);
        EXPECT_EQ(s->conn->closes, 1);
        EXPECT_TRUE(h.errors.empty());  // 1001 and dropped clients fire no error
    }
}

TEST(Client, RepliesOneAtATimeInOrder) {
    Harness h;
    auto s = h.start();
    net::post(h.ioc, [&] {
        for (int i = 1; i <= 3; ++i) {
            s->conn->Push(ws::BinaryMessage,
                          R"({"protocol":"jsonrpc","id":)" + std::to_string(i) + R"(,"body":0})");
        }
        s->conn->Fail(ws::CloseError(ws::CloseAbnormalClosure, "unexpected EOF"));
    });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    ASSERT_EQ(s->conn->written.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->conn->written[i].type, ws::TextMessage)
            << "the client's type, not the request's";
        EXPECT_EQ(s->conn->written[i].data, R"({"protocol":"jsonrpc","id":)" +
                                                std::to_string(i + 1) +
                                                R"(,"body":{"result":"done"}})");
    }
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].code(), 1006);
}

TEST(Client, BinaryOption) {
    Harness h({}, [](Options& o) { o.BinaryMessage = true; });
    auto s = h.start();
    net::post(h.ioc, [&] {
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":0})");
        s->conn->Fail(ws::CloseError(ws::CloseGoingAway, ""));
    });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    ASSERT_EQ(s->conn->written.size(), 1u);
    EXPECT_EQ(s->conn->written[0].type, ws::BinaryMessage);
}

TEST(Client, ReadLoopEndsAndErrorListeners) {
    struct Row {
        const char* name;
        Err end;
        bool heard;  // by the error listeners
    };

    const Row rows[] = {
        {"close 1000", ws::CloseError(ws::CloseNormalClosure, "bye"), true},
        {"close 1001", ws::CloseError(ws::CloseGoingAway, ""), false},
        {"empty close", ws::CloseError(ws::CloseNoStatusReceived, ""), true},
        {"end of stream", ws::CloseError(ws::CloseAbnormalClosure, "unexpected EOF"), true},
        {"limit", Err("websocket: read limit exceeded"), false},
        {"violation", Err("websocket: incorrect mask flag"), false},
        {"timeout", Err("i/o timeout"), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        Harness h;
        auto s = h.start();
        net::post(h.ioc, [&] { s->conn->Fail(r.end); });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
        EXPECT_EQ(h.connects, 1);
        EXPECT_EQ(h.disconnects, 1);
        EXPECT_EQ(s->conn->closes, 1);
        EXPECT_EQ(s->conn->readLimit, 1024);
        if (r.heard) {
            ASSERT_EQ(h.errors.size(), 1u);
            EXPECT_EQ(h.errors[0], r.end);
        } else {
            EXPECT_TRUE(h.errors.empty());
        }
        EXPECT_EQ(logs.text(), "");
    }
}

TEST(Client, DisconnectTwiceDestroysOnce) {
    Harness h;
    std::string id;
    h.srv->OnConnection([&](ClientPtr c) { id = c->ID(); });
    auto s = h.start();
    ASSERT_TRUE(h.runUntil([&] { return !id.empty(); }));
    EXPECT_TRUE(h.srv->IsConnected(id));
    ClientPtr c = h.srv->GetClient(id);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(h.srv->Disconnect(id));
    EXPECT_TRUE(h.srv->Disconnect(id));
    EXPECT_TRUE(c->Disconnect());
    EXPECT_EQ(s->conn->parks, 1) << "the loop was parked when it was disconnected";
    c.reset();
    // The closed connection wakes the parked loop, which ends and lets go.
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    EXPECT_EQ(h.disconnects, 1);
    EXPECT_EQ(s->conn->closes, 1);
    EXPECT_FALSE(h.srv->IsConnected(id));
    EXPECT_EQ(h.srv->GetClient(id), nullptr);
}

TEST(Client, TakenIdentifierIsLoggedAndClosed) {
    test::LogCapture logs;
    Harness h({}, [](Options& o) {
        o.IDGenerator = [](const http::Request&) { return fixedID("same"); };
    });
    auto first = h.start();
    ASSERT_TRUE(h.runUntil([&] { return h.connects == 1; }));
    auto second = h.start();
    ASSERT_TRUE(h.runUntil([&] { return second->done(); }));
    EXPECT_EQ(second->conn->closes, 1);
    EXPECT_EQ(h.connects, 1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ID of Client[same] is exist already"});
    EXPECT_TRUE(h.srv->IsConnected("same"));
    net::post(h.ioc,
              [&] { first->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":1})"); });
    ASSERT_TRUE(h.runUntil([&] { return first->conn->written.size() == 1; }));
    EXPECT_EQ(first->conn->closes, 0);
    net::post(h.ioc, [&] { first->conn->Fail(Err("eof")); });
    ASSERT_TRUE(h.runUntil([&] { return first->done(); }));
    EXPECT_EQ(h.disconnects, 1);
}

TEST(Client, FailedWriteDisconnectsOnce) {
    test::LogCapture logs;
    Harness h({}, [](Options& o) { o.WriteTimeout = 1s; });
    auto s = h.start();
    net::post(h.ioc, [&] {
        s->conn->writeFailure = Err("broken pipe");
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":1})");
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":2})");
    });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    EXPECT_EQ(h.handler->bodies(), std::vector<std::string>{"1"});  // the loop ended after it
    EXPECT_EQ(h.disconnects, 1);
    EXPECT_EQ(s->conn->closes, 1);
    EXPECT_EQ(s->conn->writeDeadlines, 1);
    EXPECT_TRUE(h.errors.empty());
    EXPECT_EQ(logs.text(), "") << "the write path logs nothing";
}

TEST(Client, FailedMessageReadEndsTheHandlingWithItsText) {
    test::LogCapture logs;
    Harness h;
    auto s = h.start();
    net::post(h.ioc, [&] {
        s->conn->readFailure = Err("websocket: read limit exceeded");
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":1})");
    });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "http: panic serving 0.0.0.0:0: websocket: read limit exceeded"});
    EXPECT_TRUE(h.handler->bodies().empty());
    EXPECT_TRUE(s->conn->written.empty());
    EXPECT_EQ(h.disconnects, 1);
}

TEST(Client, Pings) {
    struct Row {
        const char* name;
        Duration pingTimeout;
        bool reach;  // pings reach the connection; otherwise each fails and is logged
    };

    const Row rows[] = {{"timeout 1 s", 1s, true}, {"timeout 0", 0s, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        Harness h({}, [&](Options& o) {
            o.PingTimeout = r.pingTimeout;
            o.PingPeriod = 20ms;
        });
        auto s = h.start();
        if (r.reach) {
            ASSERT_TRUE(h.runUntil([&] { return s->conn->controls.size() >= 3; }));
            for (const auto& f : s->conn->controls) {
                EXPECT_EQ(f.type, ws::PingMessage);
                EXPECT_EQ(f.data, "");
            }
            EXPECT_EQ(logs.text(), "");
        } else {
            ASSERT_TRUE(h.runUntil([&] { return logs.lines().size() >= 3; }));
            for (const auto& l : logs.lines()) {
                EXPECT_EQ(l, "ping: websocket: write timeout");
            }
            EXPECT_TRUE(s->conn->controls.empty());
        }
        net::post(h.ioc, [&] { s->conn->Fail(Err("eof")); });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
        const std::size_t pings = s->conn->controls.size();
        const std::size_t lines = logs.lines().size();
        h.ioc.restart();
        h.ioc.run_for(100ms);  // the ticker is stopped: nothing more happens
        EXPECT_EQ(s->conn->controls.size(), pings);
        EXPECT_EQ(logs.lines().size(), lines);
    }
}

}  // namespace
}  // namespace gw::server
