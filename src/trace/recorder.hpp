// Call tracing: records backend calls by family and recent events, in fixed memory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw::trace {

/// Outcome code of a call that got no backend client (the pool failed).
/// Every other outcome is a gRPC status code, 0 for success.
inline constexpr int OutcomeNoClient = -1;

/// Bounds: memory stays fixed however many calls and events there are.
inline constexpr std::size_t MaxFamilies = 64;     // further families count as "(other)"
inline constexpr std::size_t CallsPerFamily = 32;  // recent calls kept per family
inline constexpr std::size_t MaxEvents = 256;      // recent events kept
inline constexpr std::size_t MaxFamilyNameLength = 96;

/// Upper bounds of the call latency buckets in microseconds, 100 µs to 10 s:
/// a bucket holds the calls that took at most its bound and more than the
/// bound before ("le"), and one more bucket holds what is slower. The one set
/// of buckets of a call: the debug pages and the metrics page read these.
inline constexpr std::array<std::int64_t, 16> LatencyBoundsUs = {
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr std::size_t LatencyBuckets = LatencyBoundsUs.size() + 1;

/// The bucket a call of `duration` is counted in.
std::size_t LatencyBucket(std::chrono::nanoseconds duration);

/// Outcome slots: -1 (no client), the gRPC codes 0..16, and one for any other code.
inline constexpr std::size_t OutcomeSlots = 19;

/// The slot an outcome is counted in.
std::size_t OutcomeSlot(int outcome);

/// The name of an outcome slot: "OK", the gRPC code name ("NotFound"), "no
/// backend client" or "other code".
std::string OutcomeName(std::size_t slot);

/// The index of the "(other)" family; the families of their own have the
/// indexes 0 to MaxFamilies - 1, in the order they were first recorded.
inline constexpr std::size_t OtherFamily = MaxFamilies;

/// Records one finished backend call: the one record of it, which the debug
/// pages and the metrics page both read. Cheap and without a lock once the
/// calling thread knows the family (the registry's lock is taken the first
/// time a thread records into a family): atomic counters and a ring whose
/// places are written under a sequence number, not a lock.
///
/// Gives the index of the call's family (see FamilyNames), which stays the
/// family's until a ResetForTest.
///
/// @par Thread Safety
/// Safe to call from any thread.
std::size_t RecordCall(std::string_view target, std::string_view method,
                       std::chrono::system_clock::time_point start,
                       std::chrono::nanoseconds duration, int outcome);

/// Records one event of `family` ("client", "backend", ...). Thread-safe.
void RecordEvent(std::string_view family, std::string_view text);

/// One recent call of a family.
struct CallRecord {
    std::chrono::system_clock::time_point start;
    std::chrono::nanoseconds duration{0};
    int outcome = 0;
};

/// What a family has recorded, read at one time.
struct FamilySnapshot {
    std::string name;
    std::size_t index = 0;  // as RecordCall gave it; OtherFamily for "(other)"
    std::uint64_t total = 0;
    std::int64_t totalNs = 0;
    std::array<std::uint64_t, OutcomeSlots> outcomes{};
    std::array<std::uint64_t, LatencyBuckets> buckets{};  // per bucket, not cumulative
    std::vector<CallRecord> recent;                       // newest first
};

/// One recorded event.
struct Event {
    std::chrono::system_clock::time_point when;
    std::string family;
    std::string text;
};

/// The families that have recorded a call, by name, "(other)" last. Thread-safe.
std::vector<FamilySnapshot> Families();

/// The names of the families of their own, by index (FamilyNames()[i] is
/// the family of index i); "(other)" is OtherFamily. Thread-safe.
std::vector<std::string> FamilyNames();

/// The events kept, newest first. Thread-safe.
std::vector<Event> Events();

/// Forgets every call and event, and every family's index with them. Only
/// while nothing else records.
void ResetForTest();

}  // namespace gw::trace
