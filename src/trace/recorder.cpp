// Call tracing: the lock-free rings and counters behind the debug pages.
#include "trace/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "commons/grpc_codes.hpp"

namespace gw::trace {
namespace {

using Clock = std::chrono::system_clock;

// One place of a family's ring, written without a lock: a sequence number
// that is odd while the place is being written (a seqlock). A page that reads
// the place while it is written skips it. Two writers meet on one place only
// when CallsPerFamily calls end within one write; the page may then show one
// mixed record, which is all that can go wrong.
struct RingSlot {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::int64_t> startNs{0};
    std::atomic<std::int64_t> durationNs{0};
    std::atomic<int> outcome{0};
};

struct Family {
    Family(std::string n, std::size_t i) : name(std::move(n)), index(i) {}

    const std::string name;
    const std::size_t index;  // the order of first recording; OtherFamily for "(other)"
    std::array<std::atomic<std::uint64_t>, OutcomeSlots> outcomes{};
    std::array<std::atomic<std::uint64_t>, LatencyBuckets> buckets{};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::int64_t> totalNs{0};

    std::array<RingSlot, CallsPerFamily> ring{};
    std::atomic<std::uint64_t> next{0};  // places taken so far; the newest is at (next - 1) % size
};

// One place of the event ring. An event is written in place, with no
// allocation, under the place's own lock, which a page being rendered takes
// too: writers meet only when the ring wraps onto a place still being
// written, which MaxEvents places make all but impossible, so the lock is
// practically never contended.
struct EventSlot {
    static constexpr std::size_t FamilyRoom = 16;
    static constexpr std::size_t TextRoom = 256;

    std::mutex mtx;            // guards the rest
    std::uint64_t number = 0;  // 0: never written; else the event's place + 1
    Clock::time_point when;
    std::uint8_t familySize = 0;
    std::uint16_t textSize = 0;
    std::array<char, FamilyRoom> family{};
    std::array<char, TextRoom> text{};
};

struct Registry {
    std::shared_mutex mtx;  // guards families (the map; families are removed only by ResetForTest)
    std::map<std::string, std::unique_ptr<Family>, std::less<>> families;
    Family other{"(other)", OtherFamily};
    std::atomic<std::uint64_t> generation{0};  // bumped by ResetForTest: thread caches start over

    std::array<EventSlot, MaxEvents> events;
    std::atomic<std::uint64_t> nextEvent{0};  // places taken so far
};

Registry& registry() {
    static Registry r;
    return r;
}

// Each thread remembers the families it has recorded into, so that a call
// takes no lock of the registry once its family is known.
struct FamilyCache {
    std::uint64_t generation = 0;
    std::map<std::string, Family*, std::less<>> families;
};

Family& familyLookup(std::string_view name);

Family& familyFor(std::string_view name) {
    thread_local FamilyCache cache;
    const auto generation = registry().generation.load(std::memory_order_acquire);
    if (cache.generation != generation) {
        cache.families.clear();
        cache.generation = generation;
    }
    if (auto it = cache.families.find(name); it != cache.families.end()) {
        return *it->second;
    }
    Family& f = familyLookup(name);
    // "(other)" is not remembered: a name may get a family of its own after a reset.
    if (cache.families.size() < MaxFamilies && &f != &registry().other) {
        cache.families.emplace(std::string(name), &f);
    }
    return f;
}

Family& familyLookup(std::string_view name) {
    Registry& r = registry();
    {
        std::shared_lock lock(r.mtx);
        if (auto it = r.families.find(name); it != r.families.end()) {
            return *it->second;
        }
    }
    std::unique_lock lock(r.mtx);
    if (auto it = r.families.find(name); it != r.families.end()) {
        return *it->second;
    }
    // Method names come from clients: the number of families is bounded.
    if (r.families.size() >= MaxFamilies) {
        return r.other;
    }
    auto f = std::make_unique<Family>(std::string(name), r.families.size());
    Family& ref = *f;
    r.families.emplace(ref.name, std::move(f));
    return ref;
}

FamilySnapshot snapshot(Family& f) {
    FamilySnapshot s;
    s.name = f.name;
    s.index = f.index;
    s.total = f.total.load(std::memory_order_relaxed);
    s.totalNs = f.totalNs.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < OutcomeSlots; ++i) {
        s.outcomes[i] = f.outcomes[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < LatencyBuckets; ++i) {
        s.buckets[i] = f.buckets[i].load(std::memory_order_relaxed);
    }
    const std::uint64_t next = f.next.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(next, CallsPerFamily);
    s.recent.reserve(n);
    for (std::uint64_t k = 1; k <= n; ++k) {
        const RingSlot& slot = f.ring[(next - k) % CallsPerFamily];
        const auto before = slot.seq.load(std::memory_order_acquire);
        CallRecord c;
        c.start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(slot.startNs.load(std::memory_order_relaxed))));
        c.duration = std::chrono::nanoseconds(slot.durationNs.load(std::memory_order_relaxed));
        c.outcome = slot.outcome.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 1 || before == 0 || slot.seq.load(std::memory_order_relaxed) != before) {
            continue;  // being written, or never written: skipped
        }
        s.recent.push_back(c);
    }
    return s;
}

}  // namespace

std::size_t LatencyBucket(std::chrono::nanoseconds duration) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    // A bucket holds what is at most its bound.
    const auto* it = std::lower_bound(LatencyBoundsUs.begin(), LatencyBoundsUs.end(), us);
    return static_cast<std::size_t>(it - LatencyBoundsUs.begin());
}

std::size_t OutcomeSlot(int outcome) {
    if (outcome == OutcomeNoClient) {
        return 0;
    }
    if (outcome >= 0 && outcome <= 16) {
        return static_cast<std::size_t>(outcome) + 1;
    }
    return OutcomeSlots - 1;
}

std::string OutcomeName(std::size_t slot) {
    if (slot == 0) {
        return "no backend client";
    }
    if (slot >= OutcomeSlots - 1) {
        return "other code";
    }
    int code = static_cast<int>(slot) - 1;
    return code == 0 ? std::string("OK") : GrpcCodeName(code);
}

std::vector<std::string> FamilyNames() {
    Registry& r = registry();
    std::shared_lock lock(r.mtx);
    std::vector<std::string> names(r.families.size());
    for (const auto& [name, f] : r.families) {
        names[f->index] = name;
    }
    return names;
}

std::vector<FamilySnapshot> Families() {
    Registry& r = registry();
    std::vector<Family*> all;
    {
        std::shared_lock lock(r.mtx);
        for (auto& [name, f] : r.families) {
            all.push_back(f.get());
        }
    }
    all.push_back(&r.other);
    std::vector<FamilySnapshot> out;
    for (Family* f : all) {
        auto s = snapshot(*f);
        if (s.total > 0) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::size_t RecordCall(std::string_view target, std::string_view method, Clock::time_point start,
                       std::chrono::nanoseconds duration, int outcome) {
    std::string name;
    name.reserve(target.size() + method.size() + 1);
    name.append(target).append(".").append(method);
    if (name.size() > MaxFamilyNameLength) {
        name.resize(MaxFamilyNameLength);
    }
    Family& f = familyFor(name);
    f.total.fetch_add(1, std::memory_order_relaxed);
    f.totalNs.fetch_add(duration.count(), std::memory_order_relaxed);
    f.outcomes[OutcomeSlot(outcome)].fetch_add(1, std::memory_order_relaxed);
    f.buckets[LatencyBucket(duration)].fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t n = f.next.fetch_add(1, std::memory_order_relaxed);
    RingSlot& slot = f.ring[n % CallsPerFamily];
    slot.seq.store(2 * n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.startNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
        std::memory_order_relaxed);
    slot.durationNs.store(duration.count(), std::memory_order_relaxed);
    slot.outcome.store(outcome, std::memory_order_relaxed);
    slot.seq.store(2 * n + 2, std::memory_order_release);
    return f.index;
}

void RecordEvent(std::string_view family, std::string_view text) {
    const auto when = Clock::now();
    family = family.substr(0, EventSlot::FamilyRoom);
    text = text.substr(0, EventSlot::TextRoom);
    Registry& r = registry();
    const std::uint64_t n = r.nextEvent.fetch_add(1, std::memory_order_relaxed);
    EventSlot& slot = r.events[n % MaxEvents];
    std::lock_guard lock(slot.mtx);
    if (slot.number > n) {
        return;  // a later event took the place while this one waited
    }
    slot.number = n + 1;
    slot.when = when;
    slot.familySize = static_cast<std::uint8_t>(family.size());
    slot.textSize = static_cast<std::uint16_t>(text.size());
    std::copy(family.begin(), family.end(), slot.family.begin());
    std::copy(text.begin(), text.end(), slot.text.begin());
}

std::vector<Event> Events() {
    std::vector<std::pair<std::uint64_t, Event>> numbered;
    for (EventSlot& slot : registry().events) {
        std::lock_guard lock(slot.mtx);
        if (slot.number != 0) {
            numbered.emplace_back(slot.number,
                                  Event{slot.when, std::string(slot.family.data(), slot.familySize),
                                        std::string(slot.text.data(), slot.textSize)});
        }
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Event> events;
    events.reserve(numbered.size());
    for (auto& [number, e] : numbered) {
        events.push_back(std::move(e));
    }
    return events;
}

void ResetForTest() {
    Registry& r = registry();
    {
        std::unique_lock lock(r.mtx);
        r.families.clear();
        r.generation.fetch_add(1, std::memory_order_release);
    }
    Family& f = r.other;
    f.total = 0;
    f.totalNs = 0;
    for (auto& o : f.outcomes) {
        o = 0;
    }
    for (auto& b : f.buckets) {
        b = 0;
    }
    f.next = 0;
    for (auto& slot : f.ring) {
        slot.seq = 0;
    }
    for (EventSlot& slot : r.events) {
        std::lock_guard lock(slot.mtx);
        slot.number = 0;
    }
}

}  // namespace gw::trace
