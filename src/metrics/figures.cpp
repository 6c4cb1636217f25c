// The gateway's figures laid out in per-thread counters, and their names.
#include "metrics/figures.hpp"

#include <algorithm>

#include "metrics/shards.hpp"

namespace gw::metrics {
namespace {

// Where each figure lives among the counters.
enum : std::size_t {
    slotOpen,
    slotAccepted,
    slotRead,
    slotWritten,
    slotMade,
    slotDestroyed,
    slotLatencySum,
    slotRefusals,
    slotDrops = slotRefusals + RefusalCount,
    slotLatency = slotDrops + DropCount,
    slotCalls = slotLatency + LatencyBuckets,
    slotCount = slotCalls + CallFamilies * trace::OutcomeSlots,
};

struct figuresTag {};

using Counters = ShardedCounters<figuresTag, slotCount>;

std::size_t latencyBucket(std::chrono::nanoseconds d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A bucket holds what is at most its bound ("le").
    const auto* it = std::lower_bound(LatencyBoundsUs.begin(), LatencyBoundsUs.end(), us);
    return static_cast<std::size_t>(it - LatencyBoundsUs.begin());
}

}  // namespace

std::string_view Name(Refusal r) {
    switch (r) {
        case Refusal::Method:
            return "method";
        case Refusal::Connection:
            return "connection_header";
        case Refusal::Upgrade:
            return "upgrade_header";
        case Refusal::Version:
            return "version";
        case Refusal::Origin:
            return "origin";
        case Refusal::Key:
            return "key";
        case Refusal::Identifier:
            return "identifier";
        case Refusal::EarlyData:
            return "early_data";
        case Refusal::ReplyWrite:
            return "reply_write";
        case Refusal::ConnectionLimit:
            return "connection_limit";
        case Refusal::ShuttingDown:
            return "shutting_down";
        case Refusal::Other:
            break;
    }
    return "other";
}

std::string_view Name(Drop d) {
    switch (d) {
        case Drop::Violation:
            return "violation";
        case Drop::Size:
            return "size";
        case Drop::ReadTimeLimit:
            return "read_time_limit";
        case Drop::Pong:
            return "pong";
        case Drop::Decode:
            return "decode";
        case Drop::Write:
            break;
    }
    return "write";
}

std::string_view Name(BackendState s) {
    switch (s) {
        case BackendState::Connecting:
            return "connecting";
        case BackendState::Ready:
            return "ready";
        case BackendState::TransientFailure:
            break;
    }
    return "transient_failure";
}

void ConnectionOpened() {
    Counters::Add(slotOpen, 1);
    Counters::Add(slotAccepted, 1);
}

void ConnectionClosed() {
    Counters::Add(slotOpen, -1);
}

void HandshakeRefused(Refusal why) {
    Counters::Add(slotRefusals + static_cast<std::size_t>(why));
}

void MessageRead() {
    Counters::Add(slotRead);
}

void MessageWritten() {
    Counters::Add(slotWritten);
}

void ClientDropped(Drop why) {
    Counters::Add(slotDrops + static_cast<std::size_t>(why));
}

void CallFinished(std::size_t family, int outcome, std::chrono::nanoseconds duration) {
    family = std::min(family, CallFamilies - 1);
    Counters::Add(slotCalls + family * trace::OutcomeSlots + trace::OutcomeSlot(outcome));
    Counters::Add(slotLatency + latencyBucket(duration));
    Counters::Add(slotLatencySum, duration.count());
}

void BackendClientMade() {
    Counters::Add(slotMade);
}

void BackendClientDestroyed() {
    Counters::Add(slotDestroyed);
}

Snapshot Collect() {
    const auto sum = Counters::Sum();
    Snapshot s;
    s.connectionsOpen = sum[slotOpen];
    s.connectionsAccepted = sum[slotAccepted];
    s.messagesRead = sum[slotRead];
    s.messagesWritten = sum[slotWritten];
    s.backendClientsMade = sum[slotMade];
    s.backendClientsDestroyed = sum[slotDestroyed];
    s.latencySumNs = sum[slotLatencySum];
    std::copy_n(sum.begin() + slotRefusals, RefusalCount, s.refusals.begin());
    std::copy_n(sum.begin() + slotDrops, DropCount, s.drops.begin());
    std::copy_n(sum.begin() + slotLatency, LatencyBuckets, s.latency.begin());
    for (std::size_t f = 0; f < CallFamilies; ++f) {
        std::copy_n(sum.begin() + static_cast<std::ptrdiff_t>(slotCalls + f * trace::OutcomeSlots),
                    trace::OutcomeSlots, s.calls[f].begin());
    }
    return s;
}

void Reset() {
    Counters::Reset();
}

}  // namespace gw::metrics
