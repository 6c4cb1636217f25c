// Per-thread counters: what every thread adds is in the sum, while the threads
// run and after they have ended, and each thread writes only its own shard.
#include "metrics/shards.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/figures.hpp"
#include "trace/recorder.hpp"

namespace gw::metrics {
namespace {

struct testTag {};

using Counters = ShardedCounters<testTag, 3>;

TEST(Shards, SumsRunningAndEndedThreads) {
    Counters::ResetForTest();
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
    EXPECT_GE(Counters::LiveShardsForTest(), static_cast<std::size_t>(threads));
    auto sum = Counters::Sum();
    EXPECT_EQ(sum[0], threads * adds);
    EXPECT_EQ(sum[1], adds * (threads * (threads - 1) / 2));
    EXPECT_EQ(sum[2], threads);
    release.arrive_and_wait();
    for (auto& t : running) {
        t.join();
    }
    // Ended threads' counts were folded into the retired shard: nothing lost.
    EXPECT_EQ(Counters::LiveShardsForTest(), 0u);
    for (int t = 0; t < threads; ++t) {
        std::thread([] { Counters::Add(2, -1); }).join();
    }
    sum = Counters::Sum();
    EXPECT_EQ(sum[0], threads * adds);
    EXPECT_EQ(sum[1], adds * (threads * (threads - 1) / 2));
    EXPECT_EQ(sum[2], 0);
}

TEST(Shards, SumWhileThreadsAddSeesNoMoreThanWasAdded) {
    Counters::ResetForTest();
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
    ResetForTest();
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
    // The calls come from their one record, the call tracing's.
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(
            trace::RecordCall("Fill", std::to_string(i), now, std::chrono::microseconds(50), 0), i);
    }
    auto call = [now](int outcome, std::chrono::nanoseconds took) {
        return trace::RecordCall("Sensor", "read", now, took, outcome);
    };
    EXPECT_EQ(call(0, std::chrono::microseconds(100)), 3U);  // at a bound: that bucket
    EXPECT_EQ(call(5, std::chrono::microseconds(101)), 3U);  // just above it: the next
    EXPECT_EQ(call(trace::OutcomeNoClient, std::chrono::seconds(11)), 3U);  // above 10 s
    for (std::size_t i = 4; i < trace::MaxFamilies; ++i) {
        (void)trace::RecordCall("Fill", std::to_string(i), now, std::chrono::microseconds(50), 0);
    }
    // Families beyond the bound are counted as "(other)".
    EXPECT_EQ(trace::RecordCall("Late", "z", now, std::chrono::milliseconds(1), 14),
              trace::OtherFamily);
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
    const auto fills = static_cast<std::int64_t>(trace::MaxFamilies - 1);  // each 50 µs
    EXPECT_EQ(s.latency[0], 1 + fills);
    EXPECT_EQ(s.latency[1], 1);
    EXPECT_EQ(s.latency[trace::LatencyBuckets - 1], 1);
    EXPECT_EQ(s.latency[3], 1);  // 1 ms
    EXPECT_EQ(s.latencySumNs, 100000 + 101000 + 11000000000LL + 1000000 + fills * 50000);

    // A reset leaves no figure behind, the calls' included.
    ResetForTest();
    const Snapshot empty = Collect();
    EXPECT_EQ(empty.connectionsAccepted, 0);
    EXPECT_EQ(empty.calls[3][trace::OutcomeSlot(0)], 0);
    EXPECT_EQ(empty.calls[trace::OtherFamily][trace::OutcomeSlot(14)], 0);
    EXPECT_EQ(empty.latency[0], 0);
    EXPECT_EQ(empty.latencySumNs, 0);
}

}  // namespace
}  // namespace gw::metrics
