// What the server's failures count as in the metrics: the reason of a refused
// handshake, the cause of a dropped client.
#pragma once

#include <optional>

#include "commons/err.hpp"
#include "metrics/figures.hpp"

namespace gw::server {

/// The reason a handshake refusal counts under, from its error.
metrics::Refusal RefusalOf(const Err& refusal);

/// The drop a failed read is, or none for an ordinary end (the peer's close
/// or end of stream, a network failure, the gateway's own close). With
/// `pongDeadline`, the read deadline that ran out was set by a pong.
std::optional<metrics::Drop> DropOf(const Err& readError, bool pongDeadline);

}  // namespace gw::server
