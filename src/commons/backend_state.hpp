// The state of a backend connection, as gRPC names a channel's.
#pragma once

#include <cstdint>

namespace gw {

/// Idle: no attempt made yet (a call would start one and wait for it);
/// Connecting: an attempt under way; Ready: calls go out; TransientFailure:
/// the last attempt failed and calls fail at once until the next.
enum class BackendState : std::uint8_t { Idle, Connecting, Ready, TransientFailure };

}  // namespace gw
