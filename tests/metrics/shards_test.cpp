// Per-thread counters: what every thread adds is in the sum, while the threads
// run and after they have ended, and each thread writes only its own shard.
#include "metrics/shards.hpp"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/figures.hpp"

namespace gw::metrics {
namespace {

struct testTag {};

using Counters = ShardedCounters<testTag, 3>;

TEST(Shards, SumsRunningAndEndedThreads) {
    Counters::Reset();
    constexpr int threads = 8;
    constexpr int adds = 20000;
    std::barrier counted(threads + 1);
    std::barrier release(threads + 1);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < adds; ++i) {
                Counters::Add(0);
                Counters::Add(1, t);
            }
            Counters::Add(2, +1);  // a gauge: up here, down on another thread
            counted.arrive_and_wait();
            release.arrive_and_wait();
        });
    }
    counted.arrive_and_wait();
    // Every thread is alive, each with a shard of its own.
    EXPECT_GE(Counters::LiveShards(), static_cast<std::size_t>(threads));
    auto sum = Counters::Sum();
    EXPECT_EQ(sum[0], threads * adds);
    EXPECT_EQ(sum[1], adds * (threads * (threads - 1) / 2));
    EXPECT_EQ(sum[2], threads);
    release.arrive_and_wait();
    for (auto& t : running) {
        t.join();
    }
    // Ended threads' counts were folded into the retired shard: nothing lost.
    EXPECT_EQ(Counters::LiveShards(), 0u);
    for (int t = 0; t < threads; ++t) {
        std::thread([] { Counters::Add(2, -1); }).join();
    }
    sum = Counters::Sum();
    EXPECT_EQ(sum[0], threads * adds);
    EXPECT_EQ(sum[1], adds * (threads * (threads - 1) / 2));
    EXPECT_EQ(sum[2], 0);
}

TEST(Shards, SumWhileThreadsAddSeesNoMoreThanWasAdded) {
    Counters::Reset();
    std::atomic<bool> stop{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Counters::Add(0);
            }
        });
    }
    std::int64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        const auto now = Counters::Sum()[0];
        EXPECT_GE(now, last);  // each shard only grows
        last = now;
    }
    stop = true;
    for (auto& t : adders) {
        t.join();
    }
    EXPECT_GE(Counters::Sum()[0], last);
}

TEST(Figures, EachRecordingLandsInItsFigure) {
    Reset();
    std::thread([] {
        ConnectionOpened();
        ConnectionOpened();
        HandshakeRefused(Refusal::Origin);
        MessageRead();
        MessageWritten();
        ClientDropped(Drop::Pong);
        BackendClientMade();
    }).join();
    ConnectionClosed();
    BackendClientDestroyed();
    CallFinished(3, 0, std::chrono::microseconds(100));                 // at a bound: that bucket
    CallFinished(3, 5, std::chrono::microseconds(101));                 // just above it: the next
    CallFinished(3, trace::OutcomeNoClient, std::chrono::seconds(11));  // above 10 s
    CallFinished(trace::OtherFamily + 7, 14, std::chrono::milliseconds(1));  // clamped to other
    const Snapshot s = Collect();
    EXPECT_EQ(s.connectionsOpen, 1);
    EXPECT_EQ(s.connectionsAccepted, 2);
    EXPECT_EQ(s.refusals[static_cast<std::size_t>(Refusal::Origin)], 1);
    EXPECT_EQ(s.messagesRead, 1);
    EXPECT_EQ(s.messagesWritten, 1);
    EXPECT_EQ(s.drops[static_cast<std::size_t>(Drop::Pong)], 1);
    EXPECT_EQ(s.drops[static_cast<std::size_t>(Drop::Write)], 0);
    EXPECT_EQ(s.backendClientsMade, 1);
    EXPECT_EQ(s.backendClientsDestroyed, 1);
    EXPECT_EQ(s.calls[3][trace::OutcomeSlot(0)], 1);
    EXPECT_EQ(s.calls[3][trace::OutcomeSlot(5)], 1);
    EXPECT_EQ(s.calls[3][trace::OutcomeSlot(trace::OutcomeNoClient)], 1);
    EXPECT_EQ(s.calls[trace::OtherFamily][trace::OutcomeSlot(14)], 1);
    EXPECT_EQ(s.latency[0], 1);
    EXPECT_EQ(s.latency[1], 1);
    EXPECT_EQ(s.latency[LatencyBuckets - 1], 1);
    EXPECT_EQ(s.latency[3], 1);  // 1 ms
    EXPECT_EQ(s.latencySumNs, 100000 + 101000 + 11000000000LL + 1000000);
}

}  // namespace
}  // namespace gw::metrics
