// The gateway's figures: what is counted, and the recording calls of the
// places that count (per thread, without a lock; summed by Collect).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/backend_state.hpp"
#include "trace/recorder.hpp"

namespace gw::metrics {

/// Why a WebSocket opening handshake was refused.
enum class Refusal : std::uint8_t {
    Method,           // not a GET
    Connection,       // no "upgrade" token in Connection
    Upgrade,          // no "websocket" token in Upgrade
    Version,          // not version 13
    Origin,           // the origin check said no
    Key,              // no Sec-WebSocket-Key
    Identifier,       // no client identifier could be made
    EarlyData,        // the client sent data before the handshake's reply
    ReplyWrite,       // the 101 reply could not be written
    ConnectionLimit,  // too many connections
    ShuttingDown,     // the server drains
    Other,
};
inline constexpr std::size_t RefusalCount = static_cast<std::size_t>(Refusal::Other) + 1;

/// Why a connected client was dropped.
enum class Drop : std::uint8_t {
    Violation,      // a WebSocket protocol violation
    Size,           // a message over the size limit
    ReadTimeLimit,  // the read time limit ran out
    Pong,           // no pong came in time
    Decode,         // an envelope that could not be handled at all
    Write,          // a reply write failed
};
inline constexpr std::size_t DropCount = static_cast<std::size_t>(Drop::Write) + 1;

/// The label value of each: "method", "violation", "transient_failure", ...
/// An idle connection is named "connecting": a call on it waits for the
/// attempt it starts.
std::string_view Name(Refusal r);
std::string_view Name(Drop d);
std::string_view Name(BackendState s);

/// The backend states the metrics page shows, in its order.
inline constexpr std::array<BackendState, 3> ShownBackendStates = {
    BackendState::Connecting, BackendState::Ready, BackendState::TransientFailure};

/// Families of calls: those of the call tracing (its indexes) and "(other)".
inline constexpr std::size_t CallFamilies = trace::MaxFamilies + 1;

// Recording. Each is a few plain stores on the calling thread's own counters.
void ConnectionOpened();
void ConnectionClosed();
void HandshakeRefused(Refusal why);
void MessageRead();
void MessageWritten();
void ClientDropped(Drop why);
void BackendClientMade();
void BackendClientDestroyed();

/// Every counted figure, summed over the threads at one time. The calls come
/// from their one record, the call tracing's (trace::RecordCall).
struct Snapshot {
    std::int64_t connectionsOpen = 0;
    std::int64_t connectionsAccepted = 0;
    std::array<std::int64_t, RefusalCount> refusals{};
    std::int64_t messagesRead = 0;
    std::int64_t messagesWritten = 0;
    std::array<std::int64_t, DropCount> drops{};
    /// calls[family][trace::OutcomeSlot(outcome)]
    std::array<std::array<std::int64_t, trace::OutcomeSlots>, CallFamilies> calls{};
    std::array<std::int64_t, trace::LatencyBuckets> latency{};  // per bucket, not cumulative
    std::int64_t latencySumNs = 0;
    std::int64_t backendClientsMade = 0;
    std::int64_t backendClientsDestroyed = 0;
};

/// Sums every thread's counters and reads the call tracing's families. Takes
/// a lock that only readers and starting or ending threads take, and the
/// tracing's registry lock shared, which a recording call takes only the first
/// time its thread records into a family.
Snapshot Collect();

/// Sets every figure to zero, the call tracing's included
/// (trace::ResetForTest). Only while nothing else records.
void ResetForTest();

}  // namespace gw::metrics
