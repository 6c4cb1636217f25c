// The metrics' names for the server's refusals and drops, from what refused a
// handshake and the kinds of the WebSocket side's errors.
#include "server/recording.hpp"

namespace gw::server {

// serveHTTP uses this for refusals from both CheckRequest and Upgrade; draining, the connection
// limit and a failed identifier are counted there directly. The switch has no default, so
// compilers that warn about unhandled enumerators can point out a new one.
metrics::Refusal RefusalOf(websocket::RefusedBy by) {
    using R = metrics::Refusal;
    using By = websocket::RefusedBy;
    switch (by) {
        case By::Method:
            return R::Method;
        case By::Connection:
            return R::Connection;
        case By::Upgrade:
            return R::Upgrade;
        case By::Version:
            return R::Version;
        case By::Origin:
            return R::Origin;
        case By::Key:
            return R::Key;
        case By::EarlyData:
            return R::EarlyData;
        case By::ReplyWrite:
            return R::ReplyWrite;
        case By::TakeOver:
            return R::Other;
    }
    // Reached only by a value outside the enumerators listed above.
    return R::Other;
}

std::optional<metrics::Drop> DropOf(const Err& readError, bool pongDeadline) {
    switch (readError.kind()) {
        case ErrKind::TooLarge:
            return metrics::Drop::Size;
        case ErrKind::Timeout:
            // The error kind alone cannot tell which deadline ran out, so the caller's flag
            // decides: true counts as Pong, false as ReadTimeLimit. The flag has no effect on
            // other kinds.
            return pongDeadline ? metrics::Drop::Pong : metrics::Drop::ReadTimeLimit;
        case ErrKind::Violation:
            return metrics::Drop::Violation;
        // Listed by name, not left to a default, to show that these ends are deliberately not
        // counted as drops.
        case ErrKind::Unclassified:
        case ErrKind::CloseReceived:
        case ErrKind::CloseSent:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace gw::server
