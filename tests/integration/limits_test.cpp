// The listener's limits against the real gateway binary: time limits on plain
// HTTP (slowloris included), the origin allow-list and the connection limit.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "integration/faults_support.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using test::WsClient;

// One Echo.say call on a fresh WebSocket client: "" when answered.
std::string freshCallFails(unsigned short port, const std::string& tag) {
    WsClient c;
    if (auto ec = c.Connect(port)) {
        return "connect: " + ec.message();
    }
    // The quotes are part of the id, which goes into the JSON as a string: tag "during" gives the
    // id "during" with its quotes, and the reply must carry the same.
    const std::string id = "\"" + tag + "\"";
    if (auto ec = c.Send(echoCall(id, tag))) {
        return "send: " + ec.message();
    }
    auto m = c.Read(5000ms);
    if (m.ec) {
        return "read: " + m.ec.message();
    }
    // The whole reply is compared, so an error reply or one with another id is a failure too, and
    // its text is returned for the test's message.
    return m.data == echoReply(id, tag) ? "" : "reply: " + m.data;
}

// Each header passed in must bring its own CRLF, because only the blank line that ends the head is
// added here. With an empty argument the result is still a complete upgrade request.
std::string upgradeWith(std::string_view headers) {
    return "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(headers) + "\r\n";
}

// ---- time limits of plain HTTP ---------------------------------------------------

struct SlowCase {
    const char* name;
    std::string bytes;  // sent at once, then nothing
    std::string reply;  // how what the gateway sent begins ("" for nothing at all)
};

TEST(Limits, SlowOrIdleHTTPClientsAreClosed) {
    // The two limits differ, so the clients stuck in a request and the one idling after a reply
    // run into different ones. Both are short to keep the test quick.
    Stack stack("{}", R"({"InitialCapacity":1,"MaxCapacity":1})", {},
                R"("HeaderTimeout":1,"IdleTimeout":2)");
    ASSERT_TRUE(stack.Start()) << stack.Log();
    const std::vector<SlowCase> cases = {
        {"nothing sent at all: closed without a reply", "", ""},
        {"half a request line: 408", "GET /rp", "HTTP/1.1 408 "},
        {"headers without their end: 408", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
        {"half an upgrade: 408", upgradeWith("").substr(0, 60), "HTTP/1.1 408 "},
        {"a body that never comes: 408",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "HTTP/1.1 408 "},
        {"kept alive, then idle: closed after the reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 404 "},
    };
    // Every client connects and sends before the first wait, so their time limits run side by side
    // instead of adding up. clients[i] belongs to cases[i], which the checking loop relies on.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->Connect(stack.port));
        ASSERT_TRUE(clients.back()->Send(c.bytes));
    }
    // An upgraded WebSocket is not subject to either limit.
    WsClient ws;
    // Connect returns an error code, so false means connected. This client then stays silent until
    // all the slow ones have been closed.
    ASSERT_FALSE(ws.Connect(stack.port));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        RawClient& c = *clients[i];
        EXPECT_TRUE(c.WaitClosed(10000ms)) << "still open";
        // Silence needs its own check: every string starts with the empty string, so starts_with
        // would pass whatever the gateway had sent.
        if (cases[i].reply.empty()) {
            EXPECT_EQ(c.input, "");
        } else {
            EXPECT_TRUE(c.input.starts_with(cases[i].reply)) << c.input;
        }
        // The blank line and the text are searched for as one piece, which shows that the body
        // directly follows the end of the head.
        if (cases[i].reply == "HTTP/1.1 408 ") {
            EXPECT_NE(c.input.find("\r\n\r\n408 Request Timeout"), std::string::npos) << c.input;
        }
    }
    std::this_thread::sleep_for(1000ms);  // past both limits
    ASSERT_FALSE(ws.Send(echoCall("1", "still")));
    auto m = ws.Read(5000ms);
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_EQ(m.data, echoReply("1", "still"));
}

TEST(Limits, SlowlorisDoesNotStopOthers) {
    constexpr std::size_t trickling = 5000;
    // This process holds 5000 client sockets itself, more than a common soft limit of 1024
    // descriptors, so this comes before any of them is opened.
    raiseFileLimit();
    Stack stack("{}", R"({"InitialCapacity":1,"MaxCapacity":1})", {},
                R"("HeaderTimeout":3,"IdleTimeout":3)");
    ASSERT_TRUE(stack.Start()) << stack.Log();
    const std::size_t fdsBefore = openFds(stack.Pid());
    // The padding makes the request 361 bytes long. At one byte per 100 ms it would take over 35
    // s, well past the header limit and the 30 s the loop below may run.
    const std::string request = upgradeWith("X-Slow: " + std::string(200, 's') + "\r\n");

    std::vector<std::unique_ptr<RawClient>> slow;
    slow.reserve(trickling);
    for (std::size_t i = 0; i < trickling; ++i) {
        slow.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(slow.back()->Connect(stack.port)) << i;
    }
    // Each sends one byte of its request about every 100 ms, never the whole,
    // until the gateway answers it.
    std::vector<pollfd> polls(trickling);
    std::vector<bool> answered(trickling, false);
    std::size_t answeredCount = 0;
    std::string failure;
    // One position serves all clients: a round sends the same byte of the request to each client
    // not yet answered, then moves on.
    std::size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    const auto othersAt = std::chrono::steady_clock::now() + 1s;
    bool othersServed = false;
    std::size_t peakFds = 0;
    while (answeredCount < trickling && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < trickling; ++i) {
            polls[i] = pollfd{slow[i]->fd, POLLIN, 0};
        }
        ::poll(polls.data(), polls.size(), 0);
        for (std::size_t i = 0; i < trickling; ++i) {
            if (answered[i]) {
                continue;
            }
            // Readable means either a reply or the end of the stream. Nothing is read here; the
            // bytes stay in the socket for the 408 check after the loop.
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // From here on nothing more is sent to this client. Writing to a connection the
                // peer has closed can bring a reset, which may discard the 408 before it is read.
                answered[i] = true;
                ++answeredCount;
                continue;
            }
            // The last 10 bytes are held back, so the blank line that would complete the request
            // is never sent. A failed send is ignored, since the gateway may close the connection
            // between the poll and the send.
            if (at < request.size() - 10) {
                (void)slow[i]->Send(request.substr(at, 1), 100ms);
            }
        }
        ++at;
        // Sampled every round, because the count falls again as clients are cut off and a single
        // look at the end would miss the peak.
        peakFds = std::max(peakFds, openFds(stack.Pid()));
        if (!othersServed && (at >= 10 || std::chrono::steady_clock::now() >= othersAt)) {
            // While they hold their connections, another client upgrades and calls
            // (after ten rounds, or one second on a machine too busy for ten rounds
            // before the header time limit of three).
            failure = freshCallFails(stack.port, "during");
            // This records only that the call was tried, so it happens once; its outcome is in
            // failure.
            othersServed = true;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(othersServed);
    EXPECT_EQ(failure, "");
    // Half is enough, 2500 above the starting count: the samples are a round apart, and some
    // clients may already be gone when one is taken.
    EXPECT_GE(peakFds, fdsBefore + trickling / 2) << "the slow clients were not connected";
    EXPECT_EQ(answeredCount, trickling) << "some slow clients were never cut off";
    // Every one of them was told, and its descriptor is given back.
    std::size_t timedOut = 0;
    for (auto& c : slow) {
        if (c->WaitClosed(2000ms) && c->input.starts_with("HTTP/1.1 408 ")) {
            ++timedOut;
        }
    }
    EXPECT_EQ(timedOut, trickling);
    // Descriptors may be released a little after the clients see the end, so this waits up to
    // about 10 s. The margin of 10 leaves room for descriptors unrelated to these clients.
    for (int i = 0; i < 100 && openFds(stack.Pid()) > fdsBefore + 10; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(openFds(stack.Pid()), fdsBefore + 10);
    slow.clear();
    EXPECT_EQ(freshCallFails(stack.port, "after"), "");
    EXPECT_TRUE(stack.GatewayAlive());
}

// ---- origins and the connection limit ------------------------------------------

struct OriginCase {
    const char* name;
    std::string headers;  // extra handshake headers
    bool upgraded;
};

TEST(Limits, AllowedOriginsRefuseOthers) {
    Stack stack(R"({"AllowedOrigins":["https://app.example.com","https://*.example.org"]})");
    ASSERT_TRUE(stack.Start()) << stack.Log();
    const std::vector<OriginCase> cases = {
        {"listed", "Origin: https://app.example.com\r\n", true},
        {"listed, other letter case", "Origin: https://APP.example.com\r\n", true},
        {"under the wildcard", "Origin: https://x.example.org\r\n", true},
        {"not listed", "Origin: https://evil.example.com\r\n", false},
        {"other scheme", "Origin: http://app.example.com\r\n", false},
        {"other port", "Origin: https://app.example.com:8443\r\n", false},
        {"no Origin", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw;
        ASSERT_TRUE(raw.Connect(stack.port));
        ASSERT_TRUE(raw.Send(upgradeWith(c.headers)));
        const std::string head = raw.ReadHead(5000ms);
        if (c.upgraded) {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
        } else {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
            // The body may arrive after the head, so more is read before comparing. The comparison
            // is with the body alone, which relies on ReadHead having taken the head out of input.
            raw.ReadFor(500ms);
            EXPECT_EQ(raw.input, "Websocket Error: websocket: 'Origin' header value not allowed\n");
        }
    }
}

TEST(Limits, MaxConnectionsRefusesTheOneBeyond) {
    constexpr int limit = 3;
    Stack stack("{}", R"({"InitialCapacity":1,"MaxCapacity":1})", {},
                R"("MaxConnections":)" + std::to_string(limit));
    ASSERT_TRUE(stack.Start()) << stack.Log();
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < limit; ++i) {
        open.push_back(std::make_unique<WsClient>());
        ASSERT_FALSE(open.back()->Connect(stack.port)) << i;
    }
    // One more: refused, again and again, while the others are served.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A new connection for each attempt, gone at the end of the round. The same answer three
        // times shows that a refusal does not free a place for the next client.
        RawClient raw;
        ASSERT_TRUE(raw.Connect(stack.port));
        ASSERT_TRUE(raw.Send(upgradeRequest));
        const std::string head = raw.ReadHead(5000ms);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
        raw.ReadFor(500ms);
        EXPECT_EQ(raw.input, "Websocket Error: too many connections\n");
    }
    ASSERT_FALSE(open[0]->Send(echoCall("1", "full")));
    auto m = open[0]->Read(5000ms);
    EXPECT_EQ(m.data, echoReply("1", "full"));
    // Plain HTTP is not counted.
    RawClient plain;
    // With all three places taken, a 404 instead of a 503 shows that the request got past the
    // connection limit.
    ASSERT_TRUE(plain.Connect(stack.port));
    ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(plain.ReadHead(5000ms).starts_with("HTTP/1.1 404 "));
    // One leaves: there is room for one again (once its connection is closed).
    open.back()->Close();
    open.pop_back();
    // Not empty at first, so that the loop runs at least once; it stops at the first call that
    // succeeds.
    std::string failure = "not tried";
    for (int i = 0; i < 50 && !failure.empty(); ++i) {
        failure = freshCallFails(stack.port, "room");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(stack.GatewayAlive());
}

}  // namespace
}  // namespace gw::test
