// Request tracing for the debug pages: recent backend calls per family
// (target.method) with counts by outcome and a latency histogram, and a log
// of events (clients, backend clients, backend connection states).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace gw::protocol::jsonrpc::trace {

/// Outcome code of a call that got no backend client (the pool failed).
/// Every other outcome is a gRPC status code, 0 for success.
inline constexpr int OutcomeNoClient = -1;

/// Bounds: memory stays fixed however many calls and events there are.
inline constexpr std::size_t MaxFamilies = 64;       // further families count as "(other)"
inline constexpr std::size_t CallsPerFamily = 32;    // recent calls kept per family
inline constexpr std::size_t MaxEvents = 256;        // recent events kept
inline constexpr std::size_t MaxFamilyNameLength = 96;

/// Records one finished backend call. Cheap and without a lock once the
/// calling thread knows the family (the registry's lock is taken the first
/// time a thread records into a family): atomic counters and a ring whose
/// places are written under a sequence number, not a lock.
///
/// @par Thread Safety
/// Safe to call from any thread.
void RecordCall(std::string_view target, std::string_view method,
                std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration,
                int outcome);

/// Records one event of `family` ("client", "backend", ...). Thread-safe.
void RecordEvent(std::string_view family, std::string_view text);

/// The page for "/debug/requests": a complete HTML document.
std::string RequestsPage();

/// The page for "/debug/events": a complete HTML document.
std::string EventsPage();

/// Forgets every call and event. For tests: only while nothing else records.
void Reset();

}  // namespace gw::protocol::jsonrpc::trace
