// Calls in flight per connection against the real gateway binary and the example
// backend, on two io threads: replies as the calls end, or in order one at a time.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/faults_support.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using namespace std::chrono_literals;
using test::WsClient;

TEST(CallsInFlight, RepliesThroughTheGateway) {
    struct Row {
        const char* name;
        const char* websocket;   // the gateway's websocket settings
        std::vector<int> order;  // the ids of the replies, as they come
    };

    // Call i (from 1) sleeps ms[i - 1].
    const std::vector<int> ms{700, 100, 400, 200, 600, 0, 500, 300};
    const Row rows[] = {
        {"MaxConcurrentCalls 8: as the calls end",
         R"({"MaxConcurrentCalls":8})",
         {6, 2, 4, 8, 3, 7, 5, 1}},
        {"the default, one at a time: in order", "{}", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Stack stack(r.websocket, R"({"InitialCapacity":8,"MaxCapacity":8})", {}, R"("Threads":2)");
        ASSERT_TRUE(stack.Start()) << stack.Log();
        WsClient client;
        ASSERT_FALSE(client.Connect(stack.port));
        for (std::size_t i = 0; i < ms.size(); ++i) {
            ASSERT_FALSE(client.Send(sleepCall(static_cast<int>(i) + 1, ms[i])));
        }
        for (int id : r.order) {
            auto m = client.Read(10000ms);
            ASSERT_FALSE(m.ec) << m.ec.message() << "\n" << stack.UnusualLog();
            EXPECT_EQ(m.data, sleepReply(id, ms[static_cast<std::size_t>(id) - 1]));
        }
        ASSERT_FALSE(client.Close());
        EXPECT_TRUE(stack.AllDisconnected(5000ms)) << stack.UnusualLog();
    }
}

}  // namespace
}  // namespace gw::test
