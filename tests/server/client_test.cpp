// The client and the server's registry over an in-memory connection.
#include "server/client.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// The in_place_value tag picks the value side of the Result explicitly, so the string goes in as a
// success and not as an error.
Result<std::string> fixedID(std::string id) {
    return Result<std::string>(boost::system::in_place_value, std::move(id));
}

// One server on a one-thread io_context; each connection is adopted as the
// upgrade handler adopts it (HandleConnection), on a strand of its own, so the
// read loop parks while it has nothing to read.
struct Harness {
    // What start() hands back to a test: the fake connection it drives, and a way to see whether
    // the client made for it still lives.
    struct Session {
        std::shared_ptr<FakeConnection> conn;
        // Weak so that the harness itself does not keep the client alive; a strong pointer here
        // would make done() false for good.
        std::weak_ptr<Client> client;  // set when the connection listeners run

        // The client has ended: its connection is closed and nothing holds
        // it any more (no loop, no parked wait, no ping timer).
        [[nodiscard]] bool done() const { return conn->closes > 0 && client.expired(); }
    };

    // Declared first and so destroyed last: the fake connections and the server use strands and
    // executors that point into it.
    net::io_context ioc;
    // Shared with the server, and start() calls the ID generator through this same object, so a
    // generator set by a test is used there too.
    std::shared_ptr<Options> opts = std::make_shared<Options>();
    std::shared_ptr<Server> srv;
    std::shared_ptr<test::RecordingHandler> handler;
    std::vector<std::shared_ptr<Session>> sessions;
    int connects = 0;
    int disconnects = 0;
    // In the order the listeners heard them, from all the harness's clients together.
    std::vector<Err> errors;

    explicit Harness(test::RecordingHandler::Script script = {},
                     const std::function<void(Options&)>& change = {}) {
        // An empty std::function would throw if called. The change is made before New so that the
        // server is built from the final values.
        if (change) {
            change(*opts);
        }
        srv = New(opts);
        handler = std::make_shared<test::RecordingHandler>(script);
        // Many tests register a SleepingHandler under the same name afterwards; calls then reach
        // that one, and this handler gets no bodies.
        srv->RegistProtocol("jsonrpc", handler);
        // The listener captures `this`, so the harness has to stay where it was built for as long
        // as connections can arrive.
        srv->OnConnection([this](ClientPtr c) {
            ++connects;
            // Finds the session by its connection pointer, which works because start() lists the
            // session before it dispatches the adoption.
            for (const auto& s : sessions) {
                if (s->conn == c->Conn()) {
                    s->client = c;
                }
            }
            // Hung on the client inside the connection listener, so a connection refused before
            // that point counts neither as a connect nor as a disconnect.
            c->OnDisconnect([this](ClientPtr) { ++disconnects; });
            c->OnError([this](const Err& e) { errors.push_back(e); });
        });
    }

    // Returns before the connection is adopted: the work is queued on the strand and runs once the
    // test drives `ioc`. Until then `client` is empty, and done() is still false because it also
    // asks for a close.
    std::shared_ptr<Session> start(http::Request upgrade = {}, tcp::endpoint peer = {}) {
        auto s = std::make_shared<Session>();
        const net::any_io_executor strand = net::make_strand(ioc);
        s->conn = std::make_shared<FakeConnection>(strand);
        sessions.push_back(s);
        auto request = std::make_shared<const http::Request>(std::move(upgrade));
        net::dispatch(strand, [this, s, strand, request, peer] {
            auto id = opts->IDGenerator(*request);
            // A failed assertion leaves just this lambda. The test goes on without an adopted
            // connection and fails at its own wait.
            ASSERT_TRUE(id);
            srv->HandleConnection(request, s->conn, *id, peer, strand);
        });
        return s;
    }

    // Runs until `pred` holds; bounded.
    bool runUntil(const std::function<bool()>& pred) {
        // Five seconds bounds a hang. A call meant to outlast a test must sleep longer than this,
        // as the 10000 ms calls do.
        auto end = std::chrono::steady_clock::now() + 5s;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            // Handlers run here, on the test's own thread, so `pred` and the counters it reads
            // need no lock. The short slice lets `pred` be checked about every 5 ms.
            ioc.run_for(5ms);
            // An io_context that runs out of work stops, and run_for then returns at once until it
            // is restarted; without this, work posted later would not run.
            if (ioc.stopped()) {
                ioc.restart();
            }
        }
        // Asked once more, so a condition met during the last slice still counts as success.
        return pred();
    }
};

// A handler whose call takes as many milliseconds as its body says, and
// answers with that number; it records the calls that started, the most in
// flight at once and the calls cancelled before their time.
class SleepingHandler : public protocol::Handler {
  public:
    net::awaitable<protocol::Reply> Handle(std::string body, protocol::CallContext ctx) override {
        // Counted on entry, before the first suspension, so `started` tells how many calls were
        // let in even while all of them sleep.
        ++started;
        contexts.push_back(std::move(ctx));
        // The increment comes first, so the maximum includes this call: with two already sleeping,
        // the third raises it to 3.
        mostInFlight = std::max(mostInFlight, ++inFlight);
        net::steady_timer timer(co_await net::this_coro::executor,
                                std::chrono::milliseconds(std::stoi(body)));
        // as_tuple turns a cancelled wait into an error code instead of an exception, so the lines
        // below still run and `inFlight` comes back down.
        auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        --inFlight;
        // An error means the wait was aborted before its time; a timer that ran out gives none.
        if (ec) {
            ++cancelled;
        }
        co_return protocol::Reply{body, std::nullopt};
    }

    int started = 0;
    int inFlight = 0;
    int mostInFlight = 0;
    int cancelled = 0;
    std::vector<protocol::CallContext> contexts;
};

// The body is a bare number, so the text the handler receives can go straight to std::stoi.
std::string call(int id, int ms) {
    return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) + R"(,"body":)" +
           std::to_string(ms) + "}";
}

// The same text as call(id, ms), because the handler echoes its body and the envelope repeats the
// id: call(2, 40) is answered by {"protocol":"jsonrpc","id":2,"body":40}.
std::string reply(int id, int ms) {
    return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) + R"(,"body":)" +
           std::to_string(ms) + "}";
}

// With a limit of two and durations 240, 80 and 40, calls 1 and 2 start together. Call 2 ends at
// 80 ms and lets in call 3, which ends at about 120 ms, before call 1 at 240. The order is 2, 3,
// 1, where durations alone would give 3, 2, 1.
TEST(Client, CallsInFlightReplyAsTheyEnd) {
    struct Row {
        const char* name;
        std::int64_t maxCalls;
        std::vector<int> ms;     // each call's duration, ids 1, 2, ...
        std::vector<int> order;  // the ids of the replies as written
        int mostInFlight;
    };

    // 40 ms between the ends: the order holds on a loaded machine under a sanitizer, where
    // handling the eight messages alone can take more than 10 ms.
    const Row rows[] = {
        {"one at a time: request order", 1, {240, 40, 120}, {1, 2, 3}, 1},
        {"eight: completion order",
         8,
         {320, 40, 200, 120, 280, 80, 240, 160},
         {2, 6, 4, 8, 3, 7, 5, 1},
         8},
        {"two: the third waits for a slot", 2, {240, 80, 40}, {2, 3, 1}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h({}, [&](Options& o) { o.MaxConcurrentCalls = r.maxCalls; });
        auto handler = std::make_shared<SleepingHandler>();
        h.srv->RegistProtocol("jsonrpc", handler);
        auto s = h.start();
        // All messages are queued in one posted function, so they are waiting together when the
        // read loop gets to them and the limit decides which ones start.
        net::post(h.ioc, [&] {
            for (std::size_t i = 0; i < r.ms.size(); ++i) {
                s->conn->Push(ws::TextMessage, call(static_cast<int>(i) + 1, r.ms[i]));
            }
        });
        ASSERT_TRUE(h.runUntil([&] { return s->conn->written.size() == r.ms.size(); }));
        std::vector<std::string> expected;
        for (int id : r.order) {
            // Ids start at 1 and durations at index 0, hence the subtraction.
            expected.push_back(reply(id, r.ms[static_cast<std::size_t>(id) - 1]));
        }
        std::vector<std::string> got;
        for (const auto& f : s->conn->written) {
            got.push_back(f.data);
        }
        EXPECT_EQ(got, expected);
        // Equality checks both sides of the limit: it was reached, and it was not passed.
        EXPECT_EQ(handler->mostInFlight, r.mostInFlight);
        EXPECT_EQ(handler->cancelled, 0);
        // The close ends the read loop so that the client lets go; waiting for done() keeps this
        // row's coroutines from outliving the handler and lambdas they use.
        net::post(h.ioc, [&] { s->conn->Fail(ws::CloseError(ws::CloseGoingAway, "")); });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    }
}

// Call 1 sleeps 150 ms and calls 2 to 8 sleep 2000, filling eight slots. When call 1 ends, call 9
// takes its slot, ends at once and leaves it to call 10, so three replies are out long before the
// 2000 ms calls finish.
TEST(Client, AtTheLimitTheNextCallStartsWhenOneEnds) {
    Harness h({}, [](Options& o) { o.MaxConcurrentCalls = 8; });
    auto handler = std::make_shared<SleepingHandler>();
    h.srv->RegistProtocol("jsonrpc", handler);
    auto s = h.start();
    net::post(h.ioc, [&] {
        s->conn->Push(ws::TextMessage, call(1, 150));
        for (int id = 2; id <= 8; ++id) {
            s->conn->Push(ws::TextMessage, call(id, 2000));
        }
        s->conn->Push(ws::TextMessage, call(9, 0));
        s->conn->Push(ws::TextMessage, call(10, 0));
    });
    ASSERT_TRUE(h.runUntil([&] { return handler->started == 8; }));
    // Gives a ninth call time to start if the limit let it. The pause has to stay well below the
    // 150 ms of call 1, or that call's end would free a slot during it.
    h.ioc.run_for(50ms);
    EXPECT_EQ(handler->started, 8) << "the ninth waits";
    EXPECT_TRUE(s->conn->written.empty());
    // The first to end lets the ninth in, whose reply comes next, then the tenth's.
    ASSERT_TRUE(h.runUntil([&] { return s->conn->written.size() == 3; }));
    EXPECT_EQ(s->conn->written[0].data, reply(1, 150));
    EXPECT_EQ(s->conn->written[1].data, reply(9, 0));
    EXPECT_EQ(s->conn->written[2].data, reply(10, 0));
    EXPECT_EQ(handler->mostInFlight, 8);
    net::post(h.ioc, [&] { s->conn->Fail(ws::CloseError(ws::CloseNormalClosure, "")); });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    // Calls 2 to 8 were still asleep when the connection closed; 1, 9 and 10 had already replied.
    EXPECT_EQ(handler->cancelled, 7);
}

TEST(Client, TheConnectionsEndCancelsItsCalls) {
    struct Row {
        const char* name;
        std::int64_t maxCalls;
        int calls;
        // Runs on the io_context with the harness and the connection, so a row can end things from
        // the peer's side (Fail) or from the server's (DisconnectAll).
        std::function<void(Harness&, FakeConnection&)> end;
    };

    // No row starts more calls than its limit admits, so all of them are in flight when the end
    // comes and the cancelled count must equal `calls`.
    const Row rows[] = {
        {"close frame, one at a time", 1, 1,
         [](Harness&, FakeConnection& c) { c.Fail(ws::CloseError(ws::CloseNormalClosure, "")); }},
        {"close frame, four in flight", 4, 4,
         [](Harness&, FakeConnection& c) { c.Fail(ws::CloseError(ws::CloseNormalClosure, "")); }},
        {"vanished peer", 4, 3,
         [](Harness&, FakeConnection& c) {
             c.Fail(ws::CloseError(ws::CloseAbnormalClosure, "unexpected EOF"));
         }},
        {"read deadline", 4, 2,
         [](Harness&, FakeConnection& c) { c.Fail(Err(ErrKind::Timeout, "i/o timeout")); }},
        {"the drain's time limit", 4, 4,
         [](Harness& h, FakeConnection&) { h.srv->DisconnectAll(); }},
        {"the drain's time limit, one at a time", 1, 1,
         [](Harness& h, FakeConnection&) { h.srv->DisconnectAll(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h({}, [&](Options& o) { o.MaxConcurrentCalls = r.maxCalls; });
        auto handler = std::make_shared<SleepingHandler>();
        h.srv->RegistProtocol("jsonrpc", handler);
        auto s = h.start();
        net::post(h.ioc, [&] {
            for (int id = 1; id <= r.calls; ++id) {
                // Ten seconds is twice runUntil's bound, so no call can finish by itself in time:
                // the waits below succeed through cancellation or not at all.
                s->conn->Push(ws::TextMessage, call(id, 10000));
            }
        });
        ASSERT_TRUE(h.runUntil([&] { return handler->started == r.calls; }));
        const auto before = std::chrono::steady_clock::now();
        net::post(h.ioc, [&] { r.end(h, *s->conn); });
        // Waits for the cancelled count as well as for done(), so that the time taken below covers
        // the handlers' wake-up too.
        ASSERT_TRUE(h.runUntil([&] { return s->done() && handler->cancelled == r.calls; }));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "at once";
        EXPECT_TRUE(s->conn->written.empty()) << "no reply to a connection that has gone";
        EXPECT_EQ(h.disconnects, 1);
        EXPECT_EQ(s->conn->closes, 1);
    }
}

// The calls sleep 80, 40 and 120 ms, so a drain that waits for them writes replies 2, 1 and 3 and
// then sends its close frame.
TEST(Client, ADrainAnswersEveryCallInFlightBeforeTheClose) {
    Harness h({}, [](Options& o) { o.MaxConcurrentCalls = 4; });
    auto handler = std::make_shared<SleepingHandler>();
    h.srv->RegistProtocol("jsonrpc", handler);
    auto s = h.start();
    net::post(h.ioc, [&] {
        s->conn->Push(ws::TextMessage, call(1, 80));
        s->conn->Push(ws::TextMessage, call(2, 40));
        s->conn->Push(ws::TextMessage, call(3, 120));
    });
    ASSERT_TRUE(h.runUntil([&] { return handler->started == 3; }));
    // Called between two runs of the io_context, while three calls are asleep. With one client
    // connected the expected result is 1; the replies are written as runUntil drives the context
    // on.
    EXPECT_EQ(h.srv->Shutdown([] {}), 1u);
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    ASSERT_EQ(s->conn->written.size(), 3u);
    EXPECT_EQ(s->conn->written[2].data, reply(3, 120));
    // Pings land in the same list, so a size of one also rules those out before the close frame.
    ASSERT_EQ(s->conn->controls.size(), 1u);
    EXPECT_EQ(s->conn->controls[0].type, ws::CloseMessage);
    EXPECT_EQ(s->conn->controls[0].data, ws::FormatCloseMessage(ws::CloseGoingAway, "going away"));
    // Tells a drain from DisconnectAll, which cancels the calls it finds.
    EXPECT_EQ(handler->cancelled, 0);
}

TEST(Client, ForwardedHeadersAreSharedByTheConnectionsCalls) {
    struct Row {
        const char* name;
        std::vector<std::string> names;
        // Whether the upgrade request carries the two headers, and so whether the calls should see
        // metadata.
        bool forwarded;
    };

    const Row rows[] = {
        {"none listed: no metadata", {}, false},
        {"listed, absent: no metadata", {"x-request-id"}, false},
        {"listed, present", {"cookie", "x-request-id"}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h({}, [&](Options& o) {
            o.MaxConcurrentCalls = 2;
            o.ForwardHeaders = r.names;
        });
        auto handler = std::make_shared<SleepingHandler>();
        h.srv->RegistProtocol("jsonrpc", handler);
        http::Request upgrade;
        if (r.forwarded) {
            // The headers are inserted in mixed case while the options list them in lower case.
            // They must still match, and the metadata keys come out in lower case.
            upgrade.insert("Cookie", "a=1");
            upgrade.insert("X-Request-ID", "r-17");
        }
        auto s = h.start(std::move(upgrade));
        net::post(h.ioc, [&] {
            s->conn->Push(ws::TextMessage, call(1, 0));
            s->conn->Push(ws::TextMessage, call(2, 0));
        });
        ASSERT_TRUE(h.runUntil([&] { return s->conn->written.size() == 2; }));
        net::post(h.ioc, [&] { s->conn->Fail(ws::CloseError(ws::CloseGoingAway, "")); });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
        ASSERT_EQ(handler->contexts.size(), 2u);
        if (!r.forwarded) {
            EXPECT_EQ(handler->contexts[0].Forwarded, nullptr);
            EXPECT_EQ(handler->contexts[1].Forwarded, nullptr);
            // The pointer is null in these rows, so the comparisons below, which dereference it,
            // have to be skipped.
            continue;
        }
        ASSERT_NE(handler->contexts[0].Forwarded, nullptr);
        // Compares pointers, not contents: a copy made for each call would fail here even with
        // equal headers.
        EXPECT_EQ(handler->contexts[0].Forwarded, handler->contexts[1].Forwarded) << "one record";
        EXPECT_EQ(*handler->contexts[0].Forwarded,
                  (Metadata{{"cookie", "a=1"}, {"x-request-id", "r-17"}}));
    }
}

// Runs each shared case on a connection of its own: one message, then a close. It checks what the
// handler got, what was written and how many log lines came out.
TEST(Client, EnvelopeCases) {
    for (const auto& c : test::EnvelopeCases()) {
        SCOPED_TRACE(c.name);
        // Declared before the harness so that it is destroyed after it and still captures what is
        // logged during teardown.
        test::LogCapture logs;
        Harness h(c.script);
        auto s = h.start();
        // The end is queued behind the message, so the message is handled first and the loop then
        // finds the close.
        net::post(h.ioc, [&] {
            s->conn->Push(ws::TextMessage, c.message);
            s->conn->Fail(ws::CloseError(ws::CloseGoingAway, ""));
        });
        ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
        // Compared byte for byte: the handler must get the body as sent, with its spaces, although
        // the reply is compacted.
        EXPECT_EQ(h.handler->bodies(), c.body);
        // An empty expected reply stands for a dropped client: nothing is written, and the log has
        // the drop's entry with the reason.
        if (c.reply.empty()) {
            EXPECT_TRUE(s->conn->written.empty());
            EXPECT_EQ(logs.count("http: panic serving "), 1) << logs.text();
            EXPECT_EQ(logs.count(c.logged), 1) << logs.text();
        } else {
            ASSERT_EQ(s->conn->written.size(), 1u);
            EXPECT_EQ(s->conn->written[0].type, ws::TextMessage);
            if (c.replyIsPrefix) {
                // rfind from position 0 can match just at the start, which makes this a prefix
                // test. The text after the prefix is the encoder's own and is not pinned down.
                EXPECT_EQ(s->conn->written[0].data.rfind(c.reply, 0), 0u)
                    << s->conn->written[0].data;
                EXPECT_EQ(logs.count(c.logged), 1);
            } else {
                EXPECT_EQ(s->conn->written[0].data, c.reply);
            }
            EXPECT_EQ(logs.count("http: panic serving "), 0) << logs.text();
        }
        // The exact total catches stray log lines. "not JSON" expects 1 + 0 + 1 = 2, for the
        // decoder and the drop; "reply empty" expects 0 + 1 + 0 = 1; "id null" expects none.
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
            // Sent as binary on purpose: the replies must still be text, since the reply type
            // comes from the options and not from the request.
            s->conn->Push(ws::BinaryMessage,
                          R"({"protocol":"jsonrpc","id":)" + std::to_string(i) + R"(,"body":0})");
        }
        // The failure waits behind three messages, and all three are answered before it ends the
        // loop.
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

// The reverse of the binary requests above: a text request is answered in binary once the option
// is set.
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

// In this table the close errors reach the error listeners, except 1001, while the errors built
// from plain text do not. Each row still disconnects once, closes once and logs nothing.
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
        // No row changes the options, so 1024 is the limit the connection is given by default.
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
    // Added beside the harness's own listener, not in place of it: the disconnect count at the end
    // still relies on the first one.
    h.srv->OnConnection([&](ClientPtr c) { id = c->ID(); });
    auto s = h.start();
    ASSERT_TRUE(h.runUntil([&] { return !id.empty(); }));
    EXPECT_TRUE(h.srv->IsConnected(id));
    // A strong reference, which holds the client alive through the three disconnects. It must be
    // reset before the wait, or done() could not come true.
    ClientPtr c = h.srv->GetClient(id);
    ASSERT_NE(c, nullptr);
    // The io_context is not running between these calls, so the read loop cannot react yet. A
    // repeated disconnect still reports true and must not close the connection or fire the
    // listeners again.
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
        // Gives each upgrade the same ID, so the second connection collides with the first.
        o.IDGenerator = [](const http::Request&) { return fixedID("same"); };
    });
    auto first = h.start();
    // The first must be registered before the second starts; otherwise it would not be settled
    // which of them keeps the name.
    ASSERT_TRUE(h.runUntil([&] { return h.connects == 1; }));
    auto second = h.start();
    // The connection listener does not run for the refused client, so its weak pointer was never
    // set and done() rests on the close alone.
    ASSERT_TRUE(h.runUntil([&] { return second->done(); }));
    EXPECT_EQ(second->conn->closes, 1);
    EXPECT_EQ(h.connects, 1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ID of Client[same] is exist already"});
    // Dropping the second must not remove the first's entry, which has the same key; the message
    // below shows that the first also still answers.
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
        // Set before the messages are queued, so the very first reply is the one that fails.
        s->conn->writeFailure = Err("broken pipe");
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":1})");
        s->conn->Push(ws::TextMessage, R"({"protocol":"jsonrpc","body":2})");
    });
    ASSERT_TRUE(h.runUntil([&] { return s->done(); }));
    EXPECT_EQ(h.handler->bodies(), std::vector<std::string>{"1"});  // the loop ended after it
    EXPECT_EQ(h.disconnects, 1);
    EXPECT_EQ(s->conn->closes, 1);
    // One deadline for one attempted write: the second message was not handled, so no second reply
    // got that far.
    EXPECT_EQ(s->conn->writeDeadlines, 1);
    EXPECT_TRUE(h.errors.empty());
    EXPECT_EQ(logs.text(), "") << "the write path logs nothing";
}

// The same error text given to Fail ends the loop silently, because it stops the wait for a next
// message. Here a message has arrived and reading it fails, so the handling ends with the text
// logged and the handler not called.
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
        // With 0 each ping is already past its time when it is written, so it fails with a write
        // timeout and does not reach the connection.
        Duration pingTimeout;
        bool reach;  // pings reach the connection; otherwise each fails and is logged
    };

    const Row rows[] = {{"timeout 1 s", 1s, true}, {"timeout 0", 0s, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        Harness h({}, [&](Options& o) {
            o.PingTimeout = r.pingTimeout;
            // Short enough that the three pings, or three failures, waited for below take roughly
            // 60 ms.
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
        // Counted after the client is gone, as the baseline that must not grow.
        const std::size_t pings = s->conn->controls.size();
        const std::size_t lines = logs.lines().size();
        // The context may have stopped for want of work, and run_for on a stopped context returns
        // at once, which would make the check below prove nothing.
        h.ioc.restart();
        h.ioc.run_for(100ms);  // the ticker is stopped: nothing more happens
        EXPECT_EQ(s->conn->controls.size(), pings);
        EXPECT_EQ(logs.lines().size(), lines);
    }
}

}  // namespace
}  // namespace gw::server
