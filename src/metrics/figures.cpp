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
    // The refusals take a run of RefusalCount slots from here, so slotDrops is set explicitly to
    // the first slot after it. A new single figure belongs above this line, where it shifts both
    // runs; placed between the two, it would share a slot with a refusal.
    slotRefusals,
    slotDrops = slotRefusals + RefusalCount,
    slotCount = slotDrops + DropCount,
};

// Never instantiated: it only makes this ShardedCounters a type distinct from any other with the
// same slot count.
struct figuresTag {};

using Counters = ShardedCounters<figuresTag, slotCount>;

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
        // Leaves the switch for the shared return, so a value outside the enum also reads "other".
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
        // Idle has no name of its own: both states are reported as "connecting".
        case BackendState::Idle:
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

// Lowers the open figure alone; the accepted one never falls. Each call must match one earlier
// ConnectionOpened, or the open figure drifts.
void ConnectionClosed() {
    Counters::Add(slotOpen, -1);
}

// The reason's numeric value is its offset in the run, so it must stay below RefusalCount: with
// slotRefusals at 6, value 2 counts in slot 8, while RefusalCount itself would land on the first
// drop.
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

void BackendClientMade() {
    Counters::Add(slotMade);
}

void BackendClientDestroyed() {
    Counters::Add(slotDestroyed);
}

// Splits one sum of the counters by slot, then adds the call outcomes and latencies that trace
// keeps by family.
Snapshot Collect() {
    const auto sum = Counters::Sum();
    Snapshot s;
    s.connectionsOpen = sum[slotOpen];
    s.connectionsAccepted = sum[slotAccepted];
    s.messagesRead = sum[slotRead];
    s.messagesWritten = sum[slotWritten];
    s.backendClientsMade = sum[slotMade];
    s.backendClientsDestroyed = sum[slotDestroyed];
    std::copy_n(sum.begin() + slotRefusals, RefusalCount, s.refusals.begin());
    std::copy_n(sum.begin() + slotDrops, DropCount, s.drops.begin());
    for (const trace::FamilySnapshot& f : trace::Families()) {
        // Families past the last entry share it, which is why outcomes are added rather than
        // assigned.
        auto& calls = s.calls[std::min(f.index, CallFamilies - 1)];
        for (std::size_t o = 0; o < trace::OutcomeSlots; ++o) {
            calls[o] += static_cast<std::int64_t>(f.outcomes[o]);
        }
        for (std::size_t b = 0; b < trace::LatencyBuckets; ++b) {
            // Latency is not kept by family: every family adds to the same buckets and total.
            s.latency[b] += static_cast<std::int64_t>(f.buckets[b]);
        }
        s.latencySumNs += f.totalNs;
    }
    return s;
}

// Clears both sources Collect reads; resetting one alone would leave old figures in the next
// snapshot.
void ResetForTest() {
    Counters::ResetForTest();
    trace::ResetForTest();
}

}  // namespace gw::metrics
