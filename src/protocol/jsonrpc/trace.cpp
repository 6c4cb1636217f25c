/*
 * Keeps counters, a ring of recent calls per family and one ring of events in a single
 * process-wide registry, and renders them as two HTML pages. RecordCall builds the family name,
 * finds the family through a per-thread cache backed by the locked map, then updates atomics only.
 * RequestsPage first copies each family into a snapshot and builds its summary, histograms and
 * tables from the copies. Events take a numbered place each, and EventsPage sorts the copies by
 * that number. Reset empties the registry and raises a generation number, which makes each thread
 * drop its cached family pointers before it uses them again.
 */
#include "protocol/jsonrpc/trace.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "server_grpc/codes.hpp"

namespace gw::protocol::jsonrpc::trace {
namespace {

using Clock = std::chrono::system_clock;

// Upper bounds of the latency buckets in microseconds; the last bucket is open.
constexpr std::array<std::int64_t, 15> bucketBoundsUs = {
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000,
    1000000, 2500000, 5000000};
constexpr std::size_t bucketCount = bucketBoundsUs.size() + 1;

// Outcome slots: -1 (no client), the gRPC codes 0..16, and one for any other code.
constexpr std::size_t outcomeSlots = 19;

// Shifts the code by one so that -1 can index an array: -1 gives slot 0, OK gives 1, code 16 gives
// 17. Anything outside that range, say 42 or -5, shares the last slot, 18.
std::size_t outcomeSlot(int outcome) {
    if (outcome >= OutcomeNoClient && outcome <= 16) {
        return static_cast<std::size_t>(outcome + 1);
    }
    return outcomeSlots - 1;
}

// Inverse of outcomeSlot, except that the last slot has lost its number; RequestsPage adds the raw
// code from the call's record where it has one.
std::string outcomeName(std::size_t slot) {
    if (slot == 0) {
        return "no backend client";
    }
    if (slot == outcomeSlots - 1) {
        return "other code";
    }
    int code = static_cast<int>(slot) - 1;
    return code == 0 ? std::string("OK") : server_grpc::CodeName(code);
}

// The index of the first bound greater than the duration, so a bound belongs to the bucket above
// it: 99 µs gives 0, exactly 100 µs gives 1, and 5 s or more gives 15, the open bucket. Fractions
// of a microsecond are cut off first.
std::size_t bucketOf(std::chrono::nanoseconds d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    auto it = std::upper_bound(bucketBoundsUs.begin(), bucketBoundsUs.end(), us);
    return static_cast<std::size_t>(it - bucketBoundsUs.begin());
}

// A plain copy of one ring place, made by snapshot for the page.
struct CallRecord {
    Clock::time_point start;
    std::chrono::nanoseconds duration{0};
    int outcome = 0;
};

// One place of a family's ring, written without a lock: a sequence number
// that is odd while the place is being written (a seqlock). A page that reads
// the place while it is written skips it. Two writers meet on one place only
// when CallsPerFamily calls end within one write; the page may then show one
// mixed record, which is all that can go wrong.
struct RingSlot {
    // 0 means never written; the call with number n sets 2n + 1 before its fields and 2n + 2 after
    // them, so a changed value also tells a reader that another call took the place.
    std::atomic<std::uint64_t> seq{0};
    // The fields are atomics because a page may load them while a call stores them; the sequence
    // number then decides whether the values are used.
    std::atomic<std::int64_t> startNs{0};
    std::atomic<std::int64_t> durationNs{0};
    std::atomic<int> outcome{0};
};

// Holds atomics, so it can be neither copied nor moved; the registry keeps it on the heap, and its
// address stays the same while the map grows.
struct Family {
    explicit Family(std::string n) : name(std::move(n)) {}

    const std::string name;
    std::array<std::atomic<std::uint64_t>, outcomeSlots> outcomes{};
    std::array<std::atomic<std::uint64_t>, bucketCount> buckets{};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::int64_t> totalNs{0};

    std::array<RingSlot, CallsPerFamily> ring{};
    std::atomic<std::uint64_t> next{0};  // places taken so far; the newest is at (next - 1) % size
};

// An event copied out of its place with strings of its own, so that the page is rendered after the
// place's lock is released.
struct Event {
    Clock::time_point when;
    std::string family;
    std::string text;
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
    // Wider than familySize because a full text has 256 bytes, one more than eight bits can hold.
    std::uint16_t textSize = 0;
    std::array<char, FamilyRoom> family{};
    std::array<char, TextRoom> text{};
};

struct Registry {
    std::shared_mutex mtx;  // guards families (the map; families are removed only by Reset)
    // The transparent comparator lets find take a string_view without building a string for each
    // lookup.
    std::map<std::string, std::unique_ptr<Family>, std::less<>> families;
    // Stands outside the map, so it doesn't count towards MaxFamilies and outlives a Reset, which
    // zeroes it in place.
    Family other{"(other)"};
    std::atomic<std::uint64_t> generation{0};  // bumped by Reset: thread caches start over

    std::array<EventSlot, MaxEvents> events;
    std::atomic<std::uint64_t> nextEvent{0};  // places taken so far
};

// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together.
Registry& registry() {
    static Registry r;
    return r;
}

// Each thread remembers the families it has recorded into, so that a call
// takes no lock of the registry once its family is known.
struct FamilyCache {
    // Starts at 0 like the registry's own number, so a fresh cache is valid until the first Reset.
    std::uint64_t generation = 0;
    std::map<std::string, Family*, std::less<>> families;
};

Family& familyLookup(std::string_view name);

// Fast path of RecordCall: the thread's own cache first, the shared map only on a miss.
Family& familyFor(std::string_view name) {
    thread_local FamilyCache cache;
    const auto generation = registry().generation.load(std::memory_order_acquire);
    // Must come before the find: a Reset has destroyed the families these pointers lead to, and a
    // stale one would dangle.
    if (cache.generation != generation) {
        cache.families.clear();
        cache.generation = generation;
    }
    if (auto it = cache.families.find(name); it != cache.families.end()) {
        return *it->second;
    }
    Family& f = familyLookup(name);
    // "(other)" is not remembered: a name may get a family of its own after a Reset.
    if (cache.families.size() < MaxFamilies && &f != &registry().other) {
        // The key is a copy, since the view points into the caller's string. The size check above
        // keeps each thread's cache within the bound of the registry.
        cache.families.emplace(std::string(name), &f);
    }
    return f;
}

// Finds or creates the family. A shared lock serves names already known, so that threads filling
// their caches don't exclude one another; only a name not found goes on to the exclusive lock.
Family& familyLookup(std::string_view name) {
    Registry& r = registry();
    {
        std::shared_lock lock(r.mtx);
        if (auto it = r.families.find(name); it != r.families.end()) {
            return *it->second;
        }
    }
    std::unique_lock lock(r.mtx);
    // Looked up again because another thread may have added the name between the release of the
    // shared lock and this one.
    if (auto it = r.families.find(name); it != r.families.end()) {
        return *it->second;
    }
    // Method names come from clients: the number of families is bounded.
    if (r.families.size() >= MaxFamilies) {
        // Names over the bound come through both locks on each call, as familyFor doesn't cache
        // this result.
        return r.other;
    }
    auto f = std::make_unique<Family>(std::string(name));
    // Taken before the pointer is moved into the map; the object itself stays where it is, so the
    // reference remains good for the key and the return.
    Family& ref = *f;
    r.families.emplace(ref.name, std::move(f));
    return ref;
}

// Makes text fit for both element content and quoted attributes. Family names come from clients,
// so page code passes them through here before adding them to the HTML.
void appendEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative,
                // count as control characters and break UTF-8 text. Tabs and newlines are replaced
                // too.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "&#xfffd;";
                } else {
                    out += c;
                }
        }
    }
}

std::string escaped(std::string_view s) {
    std::string out;
    appendEscaped(out, s);
    return out;
}

// Local time with microseconds. The calendar fields come from whole seconds, the fraction from the
// time since the epoch modulo one million.
std::string formatTime(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
              1000000;
    std::tm tm{};
    // The reentrant form fills a local struct, so pages rendered at the same time don't share a
    // buffer.
    localtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us));
    return buf;
}

// Picks the unit by size: 850000 ns gives "850 µs", 1234567 ns gives "1.235 ms", 2.5 seconds give
// "2.500 s".
std::string formatDuration(std::chrono::nanoseconds d) {
    char buf[64];
    double us = static_cast<double>(d.count()) / 1000.0;
    if (us < 1000) {
        std::snprintf(buf, sizeof buf, "%.0f µs", us);
    } else if (us < 1000000) {
        std::snprintf(buf, sizeof buf, "%.3f ms", us / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f s", us / 1000000);
    }
    return buf;
}

// Names a bucket by its upper bound, the open one by the last bound: "<100µs", "<2.5ms", "≥5s".
std::string bucketLabel(std::size_t i) {
    auto label = [](std::int64_t us) {
        if (us < 1000) {
            return std::to_string(us) + "µs";
        }
        if (us < 1000000) {
            // Prints at most one decimal, cut and not rounded: 2500 has remainder 500, and 500 /
            // 100 gives ".5". That is exact for the present bounds; a bound such as 1250 would
            // show as 1.2ms.
            return std::to_string(us / 1000) + (us % 1000 ? "." + std::to_string(us % 1000 / 100) : "") + "ms";
        }
        return std::to_string(us / 1000000) + (us % 1000000 ? "." + std::to_string(us % 1000000 / 100000) : "") + "s";
    };
    if (i < bucketBoundsUs.size()) {
        return "<" + label(bucketBoundsUs[i]);
    }
    return "≥" + label(bucketBoundsUs.back());
}

// A bar chart of the latency buckets as inline SVG.
void appendHistogram(std::string& out, const std::array<std::uint64_t, bucketCount>& counts) {
    constexpr int barW = 44;
    constexpr int chartH = 120;
    // Room above the tallest bar for its count, whose baseline is 3 pixels over the bar, at y =
    // 13.
    constexpr int top = 16;
    constexpr int labelH = 30;
    // Starts at 1, not 0, so that a histogram without calls doesn't divide by zero below.
    std::uint64_t maxCount = 1;
    for (auto c : counts) {
        maxCount = std::max(maxCount, c);
    }
    const int width = static_cast<int>(bucketCount) * barW;
    out += "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(top + chartH + labelH) +
           "\" role=\"img\" aria-label=\"latency histogram\">";
    for (std::size_t i = 0; i < bucketCount; ++i) {
        // Scales to the fullest bucket: 5 calls against a maximum of 20 give 5 * 120 / 20 = 30
        // pixels.
        int h = static_cast<int>(static_cast<double>(counts[i]) * chartH /
                                 static_cast<double>(maxCount));
        // Keeps a rare bucket visible: 1 call against 1000 would scale to 0 pixels.
        if (counts[i] > 0 && h < 1) {
            h = 1;
        }
        int x = static_cast<int>(i) * barW;
        // SVG's y grows downwards, so a bar starts at the chart's bottom less its height: with h =
        // 30 it spans y 106 to 136.
        out += "<rect x=\"" + std::to_string(x + 4) + "\" y=\"" +
               std::to_string(top + chartH - h) + "\" width=\"" + std::to_string(barW - 8) +
               "\" height=\"" + std::to_string(h) + "\" fill=\"#4a7bd0\"><title>" +
               bucketLabel(i) + ": " + std::to_string(counts[i]) + "</title></rect>";
        out += "<text x=\"" + std::to_string(x + barW / 2) + "\" y=\"" +
               std::to_string(top + chartH - h - 3) +
               "\" font-size=\"10\" text-anchor=\"middle\">" + std::to_string(counts[i]) +
               "</text>";
        out += "<text x=\"" + std::to_string(x + barW / 2) + "\" y=\"" +
               std::to_string(top + chartH + 14) + "\" font-size=\"10\" text-anchor=\"middle\">" +
               bucketLabel(i) + "</text>";
    }
    out += "</svg>";
}

// Stops inside the title element: a page appends its title next and then pageStyle, which closes
// the title and opens the body.
constexpr std::string_view pageHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>)";

constexpr std::string_view pageStyle = R"(</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td.num { text-align: right; font-family: monospace; }
tr.err td { color: #a00; }
code { font-family: monospace; }
</style></head><body>
)";

struct FamilySnapshot {
    std::string name;
    std::uint64_t total = 0;
    std::int64_t totalNs = 0;
    std::array<std::uint64_t, outcomeSlots> outcomes{};
    std::array<std::uint64_t, bucketCount> buckets{};
    std::vector<CallRecord> recent;  // newest first
};

// Copies the family without a lock while calls may go on recording. The counters are loaded one
// after another, so they needn't all describe the same moment.
FamilySnapshot snapshot(Family& f) {
    FamilySnapshot s;
    s.name = f.name;
    s.total = f.total.load(std::memory_order_relaxed);
    s.totalNs = f.totalNs.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < outcomeSlots; ++i) {
        s.outcomes[i] = f.outcomes[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < bucketCount; ++i) {
        s.buckets[i] = f.buckets[i].load(std::memory_order_relaxed);
    }
    const std::uint64_t next = f.next.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(next, CallsPerFamily);
    s.recent.reserve(n);
    for (std::uint64_t k = 1; k <= n; ++k) {
        // Walks back from the newest place: with next = 40, places 39 down to 8 are read, at
        // indexes 7, 6 and so on round to 8.
        const RingSlot& slot = f.ring[(next - k) % CallsPerFamily];
        // Pairs with the release store that ends a write: seeing its even number means seeing the
        // fields stored before it.
        const auto before = slot.seq.load(std::memory_order_acquire);
        CallRecord c;
        c.start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(slot.startNs.load(std::memory_order_relaxed))));
        c.duration = std::chrono::nanoseconds(slot.durationNs.load(std::memory_order_relaxed));
        c.outcome = slot.outcome.load(std::memory_order_relaxed);
        // Keeps the field loads ahead of the second load of the sequence number; otherwise a write
        // that began in between could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 1 || before == 0 || slot.seq.load(std::memory_order_relaxed) != before) {
            continue;  // being written, or never written: skipped
        }
        s.recent.push_back(c);
    }
    return s;
}

std::vector<FamilySnapshot> snapshots() {
    Registry& r = registry();
    std::vector<Family*> all;
    {
        // Held only while the pointers are collected, so rendering doesn't hold up new families.
        // The pointers are used after it is released, which relies on no Reset running meanwhile.
        std::shared_lock lock(r.mtx);
        for (auto& [name, f] : r.families) {
            all.push_back(f.get());
        }
    }
    // Added last, so it follows the named families, which the map yields in name order.
    all.push_back(&r.other);
    std::vector<FamilySnapshot> out;
    for (Family* f : all) {
        auto s = snapshot(*f);
        // Leaves out families without a counted call, usually "(other)", so an empty result means
        // that there were no calls.
        if (s.total > 0) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace

void RecordCall(std::string_view target, std::string_view method, Clock::time_point start,
                std::chrono::nanoseconds duration, int outcome) {
    std::string name;
    name.reserve(target.size() + method.size() + 1);
    name.append(target).append(".").append(method);
    // Caps what a client's method name can cost in memory. Names equal in their first 96 bytes
    // count as one family.
    if (name.size() > MaxFamilyNameLength) {
        name.resize(MaxFamilyNameLength);
    }
    Family& f = familyFor(name);
    f.total.fetch_add(1, std::memory_order_relaxed);
    f.totalNs.fetch_add(duration.count(), std::memory_order_relaxed);
    f.outcomes[outcomeSlot(outcome)].fetch_add(1, std::memory_order_relaxed);
    f.buckets[bucketOf(duration)].fetch_add(1, std::memory_order_relaxed);
    // Gives each call a number of its own, and with it a place: call 33 goes to index 1 and marks
    // it 67 while writing, 68 when done.
    const std::uint64_t n = f.next.fetch_add(1, std::memory_order_relaxed);
    RingSlot& slot = f.ring[n % CallsPerFamily];
    slot.seq.store(2 * n + 1, std::memory_order_relaxed);
    // Keeps the odd mark ahead of the field stores, so a reader that sees a new field also finds
    // the sequence number changed.
    std::atomic_thread_fence(std::memory_order_release);
    slot.startNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
        std::memory_order_relaxed);
    slot.durationNs.store(duration.count(), std::memory_order_relaxed);
    slot.outcome.store(outcome, std::memory_order_relaxed);
    // The release order publishes the fields together with the even number that declares them
    // complete.
    slot.seq.store(2 * n + 2, std::memory_order_release);
}

void RecordEvent(std::string_view family, std::string_view text) {
    // Read before the lock, so the time shown is that of the event and not of the end of a wait.
    const auto when = Clock::now();
    // Both texts are cut to the room of a place, in bytes; the unchecked copies below rely on it.
    family = family.substr(0, EventSlot::FamilyRoom);
    text = text.substr(0, EventSlot::TextRoom);
    Registry& r = registry();
    const std::uint64_t n = r.nextEvent.fetch_add(1, std::memory_order_relaxed);
    EventSlot& slot = r.events[n % MaxEvents];
    std::lock_guard lock(slot.mtx);
    // Events 5 and 261 share index 5. If 261 got the lock first, the number is 262, and event 5
    // must not overwrite it.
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

std::string RequestsPage() {
    auto families = snapshots();
    std::string out;
    out += pageHead;
    out += "/debug/requests";
    out += pageStyle;
    out += "<h1>Backend calls</h1>\n";
    out += "<p>Recent calls of <code>/KavrilonApiServer/exec</code> by family (target.method); "
           "the last " + std::to_string(CallsPerFamily) + " calls of each family are kept.</p>\n";
    if (families.empty()) {
        out += "<p id=\"no-calls\">No calls yet.</p>\n";
    }
    // Summary, then one section per family.
    out += "<table id=\"families\"><tr><th>family</th><th>calls</th><th>ok</th><th>errors</th>"
           "<th>mean</th></tr>\n";
    std::array<std::uint64_t, bucketCount> allBuckets{};
    for (const auto& f : families) {
        std::uint64_t ok = f.outcomes[outcomeSlot(0)];
        // The cast keeps the division signed; with an unsigned total, totalNs would be converted
        // to unsigned too.
        std::int64_t mean = f.total ? f.totalNs / static_cast<std::int64_t>(f.total) : 0;
        // The link uses the family's index, not its name, and matches the id of the section
        // written below from the same vector.
        out += "<tr><td><a href=\"#f-" + std::to_string(&f - families.data()) + "\">" +
               escaped(f.name) + "</a></td><td class=\"num\">" + std::to_string(f.total) +
               "</td><td class=\"num\">" + std::to_string(ok) + "</td><td class=\"num\">" +
               std::to_string(f.total - ok) + "</td><td class=\"num\">" +
               formatDuration(std::chrono::nanoseconds(mean)) + "</td></tr>\n";
        for (std::size_t i = 0; i < bucketCount; ++i) {
            allBuckets[i] += f.buckets[i];
        }
    }
    out += "</table>\n<h2>Latency, all families</h2>\n";
    appendHistogram(out, allBuckets);
    for (const auto& f : families) {
        out += "\n<h2 id=\"f-" + std::to_string(&f - families.data()) + "\">" + escaped(f.name) +
               "</h2>\n<table class=\"outcomes\"><tr><th>outcome</th><th>calls</th></tr>";
        for (std::size_t i = 0; i < outcomeSlots; ++i) {
            if (f.outcomes[i] > 0) {
                out += "<tr><td>" + escaped(outcomeName(i)) + "</td><td class=\"num\">" +
                       std::to_string(f.outcomes[i]) + "</td></tr>";
            }
        }
        out += "</table>\n";
        appendHistogram(out, f.buckets);
        out += "\n<table class=\"recent\"><tr><th>start</th><th>duration</th><th>outcome</th></tr>";
        for (const auto& c : f.recent) {
            out += c.outcome == 0 ? "<tr>" : "<tr class=\"err\">";
            out += "<td>" + formatTime(c.start) + "</td><td class=\"num\">" +
                   formatDuration(c.duration) + "</td><td>" +
                   escaped(outcomeName(outcomeSlot(c.outcome))) +
                   (c.outcome > 0 ? " (" + std::to_string(c.outcome) + ")" : "") + "</td></tr>";
        }
        out += "</table>\n";
    }
    out += "</body></html>\n";
    return out;
}

std::string EventsPage() {
    std::vector<std::pair<std::uint64_t, Event>> numbered;
    for (EventSlot& slot : registry().events) {
        // One place is locked at a time, so recording goes on elsewhere in the ring while the page
        // copies.
        std::lock_guard lock(slot.mtx);
        if (slot.number != 0) {
            numbered.emplace_back(
                slot.number, Event{slot.when, std::string(slot.family.data(), slot.familySize),
                                   std::string(slot.text.data(), slot.textSize)});
        }
    }
    // Array order isn't age once the ring has wrapped: after 300 events, indexes 0 to 43 hold the
    // newest 44.
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Event> events;
    events.reserve(numbered.size());
    for (auto& [number, e] : numbered) {
        events.push_back(std::move(e));
    }
    std::string out;
    out += pageHead;
    out += "/debug/events";
    out += pageStyle;
    out += "<h1>Events</h1>\n<p>The last " + std::to_string(MaxEvents) +
           " events, newest first: clients connected and disconnected, backend clients created "
           "and destroyed, backend connection states.</p>\n";
    if (events.empty()) {
        out += "<p id=\"no-events\">No events yet.</p>\n";
    }
    out += "<table id=\"events\"><tr><th>time</th><th>family</th><th>event</th></tr>\n";
    for (const auto& e : events) {
        out += "<tr><td>" + formatTime(e.when) + "</td><td>" + escaped(e.family) + "</td><td>" +
               escaped(e.text) + "</td></tr>\n";
    }
    out += "</table>\n</body></html>\n";
    return out;
}

void Reset() {
    Registry& r = registry();
    {
        std::unique_lock lock(r.mtx);
        r.families.clear();
        // Comes with the clearing, under the same lock; the release order pairs with the acquire
        // load in familyFor, so a thread that sees the new number drops its old pointers.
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
        // Zero marks the place as never written, so the old fields can stay.
        slot.seq = 0;
    }
    for (EventSlot& slot : r.events) {
        std::lock_guard lock(slot.mtx);
        // Enough to hide the event from the page. The count of places taken isn't set back, so
        // later events go on with higher numbers.
        slot.number = 0;
    }
}

}  // namespace gw::protocol::jsonrpc::trace
