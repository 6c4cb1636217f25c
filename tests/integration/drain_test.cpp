// The drain on SIGTERM and SIGINT against the real gateway binary: calls in
// flight are answered, then every client gets the close 1001 "going away",
// and the process ends with status 0; a second signal, or the shutdown time
// limit, ends it early.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "integration/faults_support.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using test::WsClient;

// The close a client got once its read failed: "" when it was 1001 "going away".
std::string goingAwayFails(WsClient& c, std::chrono::milliseconds limit) {
    auto m = c.Read(limit);
    if (!m.ec) {
        return "a message instead of the close: " + m.data;
    }
    const auto reason = c.Reason();
    if (reason.code != 1001 ||
        std::string_view(reason.reason.data(), reason.reason.size()) != "going away") {
        return "close " + std::to_string(reason.code) + " \"" +
               std::string(reason.reason.data(), reason.reason.size()) + "\" (" + m.ec.message() +
               ")";
    }
    return "";
}

std::unique_ptr<WsClient> connected(unsigned short port) {
    auto c = std::make_unique<WsClient>();
    if (c->Connect(port)) {
        return nullptr;
    }
    return c;
}

struct DrainCase {
    const char* name;
    std::string server;  // members of "server" in config.json
    int signal;
    bool secondSignal;  // a second one once the drain has begun
    int callMs;         // what the busy clients' calls sleep
    bool answered;      // the calls in flight get their replies before the close
    int status;         // the exit status
};

TEST(Drain, SignalDrainsEveryClient) {
    raiseFileLimit();
    const std::vector<DrainCase> cases = {
        {"SIGTERM: calls answered, then 1001, status 0", R"("ShutdownTimeout":60)", SIGTERM, false,
         5000, true, 0},
        {"SIGINT as well", R"("ShutdownTimeout":60)", SIGINT, false, 3000, true, 0},
        {"a second signal ends the drain with status 1", R"("ShutdownTimeout":60)", SIGTERM, true,
         30000, false, 1},
        {"the time limit ends the drain with status 0", R"("ShutdownTimeout":1)", SIGTERM, false,
         30000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int busyClients = c.answered && c.signal == SIGTERM ? 200 : 20;
        constexpr int idleClients = 20;
        Stack stack("{}", R"({"InitialCapacity":16,"MaxCapacity":16})", {}, c.server);
        ASSERT_TRUE(stack.Start()) << stack.Log();

        std::vector<std::unique_ptr<WsClient>> busy;
        std::vector<std::unique_ptr<WsClient>> idle;
        for (int i = 0; i < busyClients; ++i) {
            busy.push_back(connected(stack.port));
            ASSERT_TRUE(busy.back()) << i;
            // Fast and slow calls alike.
            const int ms = i % 4 == 0 ? 1 : c.callMs;
            ASSERT_FALSE(busy.back()->Send(sleepCall(i, ms))) << i;
        }
        for (int i = 0; i < idleClients; ++i) {
            idle.push_back(connected(stack.port));
            ASSERT_TRUE(idle.back()) << i;
        }
        // The fast calls are answered before the signal.
        for (int i = 0; i < busyClients; i += 4) {
            auto m = busy[static_cast<std::size_t>(i)]->Read(5000ms);
            ASSERT_FALSE(m.ec) << m.ec.message();
            ASSERT_EQ(m.data, sleepReply(i, 1));
        }
        // By now the gateway has read every call; the slow ones are in flight.
        std::this_thread::sleep_for(1000ms);
        ASSERT_EQ(::kill(stack.Pid(), c.signal), 0);
        ASSERT_TRUE(stack.gateway->WaitForStderr(
            "Shutting down: " + std::to_string(busyClients + idleClients) + " clients\n", 5000ms))
            << stack.UnusualLog();

        // The listener is closed.
        bool refused = false;
        for (int i = 0; i < 100 && !refused; ++i) {
            refused = !acceptsConnections(stack.port, 0ms);
            if (!refused) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(refused);
        // Idle clients are told at once, long before the slow calls end.
        for (auto& client : idle) {
            EXPECT_EQ(goingAwayFails(*client, 3000ms), "");
        }
        if (c.secondSignal) {
            ASSERT_EQ(::kill(stack.Pid(), c.signal), 0);
        }
        const auto status = stack.gateway->Wait(c.answered ? 30000ms : 10000ms);
        ASSERT_TRUE(status) << "still running\n" << stack.UnusualLog();
        EXPECT_EQ(*status, c.status) << stack.UnusualLog();
        for (int i = 0; i < busyClients; ++i) {
            SCOPED_TRACE(i);
            auto& client = *busy[static_cast<std::size_t>(i)];
            if (i % 4 != 0 && c.answered) {
                auto m = client.Read(5000ms);
                ASSERT_FALSE(m.ec) << m.ec.message();
                EXPECT_EQ(m.data, sleepReply(i, c.callMs));
                EXPECT_EQ(goingAwayFails(client, 5000ms), "");
            } else if (i % 4 == 0) {
                EXPECT_EQ(goingAwayFails(client, 5000ms), "");
            }
        }
        const std::string log = stack.Log();
        if (c.status == 0) {
            EXPECT_NE(log.find("Shutdown complete\n"), std::string::npos) << stack.UnusualLog();
        } else {
            EXPECT_EQ(log.find("Shutdown complete\n"), std::string::npos) << stack.UnusualLog();
        }
        if (c.answered) {
            EXPECT_EQ(stack.Connected(), stack.Disconnected()) << stack.UnusualLog();
        }
    }
}

}  // namespace
}  // namespace gw::test
