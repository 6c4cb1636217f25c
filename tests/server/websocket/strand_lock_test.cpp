// The strand lock: hand-over in order of arrival, and waits that run out.
#include "server/websocket/strand_lock.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace gw::server::websocket {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Takes the lock (waiting until `deadline`), notes the outcome, holds it for `hold`.
net::awaitable<void> take(StrandLock& lock, std::vector<std::string>& order, std::string name,
                          StrandLock::Clock::time_point deadline,
                          StrandLock::Clock::duration hold) {
    // The free lock is taken without suspending; a coroutine queues in Lock only when someone else
    // holds it.
    if (!lock.TryLock()) {
        const bool taken = co_await lock.Lock(deadline);
        if (!taken) {
            order.push_back(name + " timed out");
            co_return;
        }
    }
    // The name is noted once the lock is held, so the vector records acquisition order, not
    // arrival. The guard then releases the lock when the coroutine ends, even if the timer throws.
    order.push_back(name);
    StrandLockGuard guard{lock};
    net::steady_timer t(co_await net::this_coro::executor, hold);
    co_await t.async_wait(net::use_awaitable);
}

TEST(StrandLock, HandsOverInOrderAndDropsWaitsThatRunOut) {
    net::io_context ioc;
    StrandLock lock;
    std::vector<std::string> order;
    const auto never = StrandLock::Clock::time_point::max();
    const auto soon = StrandLock::Clock::now() + 20ms;
    net::co_spawn(ioc, take(lock, order, "first", never, 200ms), net::detached);
    // With the lock held for 200 ms, the 20 ms deadline passes first: "impatient" leaves the queue
    // while "second" still waits ahead of it. At 200 ms "second" gets the lock, and "third"
    // follows with no gap left by the dropped wait.
    net::co_spawn(ioc, take(lock, order, "second", never, 0ms), net::detached);
    net::co_spawn(ioc, take(lock, order, "impatient", soon, 0ms), net::detached);
    net::co_spawn(ioc, take(lock, order, "third", never, 0ms), net::detached);
    ioc.run_for(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "impatient timed out", "second", "third"}));
    EXPECT_TRUE(lock.TryLock()) << "free once every holder has gone";
    // The check above took the lock, so even the same caller is turned down until Unlock.
    EXPECT_FALSE(lock.TryLock());
    lock.Unlock();
}

}  // namespace
}  // namespace gw::server::websocket
