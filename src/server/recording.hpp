// What the server's failures count as in the metrics: the reason of a refused
// handshake, the cause of a dropped client.
#pragma once

#include <optional>

#include "commons/err.hpp"
#include "metrics/figures.hpp"
#include "server/websocket/upgrade.hpp"

namespace gw::server {

/// The reason a handshake refusal counts under, from what refused it.
metrics::Refusal RefusalOf(websocket::RefusedBy by);

/// The drop a failed read is, from the error's kind, or none for an ordinary
/// end (the peer's close or end of stream, a network failure, the gateway's
/// own close). With `pongDeadline`, the read deadline that ran out was set by
/// a pong.
std::optional<metrics::Drop> DropOf(const Err& readError, bool pongDeadline);

}  // namespace gw::server
