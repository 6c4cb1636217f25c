// The metrics' names for the server's refusals and drops, from the error texts
// of the WebSocket side.
#include "server/recording.hpp"

#include <array>
#include <string_view>

#include "server/websocket/errors.hpp"

namespace gw::server {

namespace ws = websocket;

metrics::Refusal RefusalOf(const Err& refusal) {
    using R = metrics::Refusal;

    struct Row {
        std::string_view text;
        R reason;
    };

    static constexpr std::array<Row, 7> rows = {{
        {ws::kErrNotGET, R::Method},
        {ws::kErrNoConnectionUpgrade, R::Connection},
        {ws::kErrNoUpgradeWebsocket, R::Upgrade},
        {ws::kErrVersion, R::Version},
        {ws::kErrOrigin, R::Origin},
        {ws::kErrNoKey, R::Key},
        {ws::kErrEarlyData, R::EarlyData},
    }};
    for (const Row& row : rows) {
        if (refusal.Error() == row.text) {
            return row.reason;
        }
    }
    return R::Other;
}

std::optional<metrics::Drop> DropOf(const Err& readError, bool pongDeadline) {
    const std::string& text = readError.Error();
    if (text == ws::kErrReadLimit) {
        return metrics::Drop::Size;
    }
    if (text == ws::kErrReadTimeout) {
        return pongDeadline ? metrics::Drop::Pong : metrics::Drop::ReadTimeLimit;
    }
    // A violation ends the read with "websocket: " and its reason.
    static constexpr std::string_view prefix = "websocket: ";
    static constexpr std::array<std::string_view, 9> reasons = {
        ws::kReasonReservedBits,    ws::kReasonUnknownOpcode,    ws::kReasonControlLength,
        ws::kReasonControlNotFinal, ws::kReasonContinuation,     ws::kReasonMessageStart,
        ws::kReasonMaskFlag,        ws::kReasonInvalidCloseCode, ws::kReasonCloseUTF8};
    if (readError.code() == 0 && std::string_view(text).starts_with(prefix)) {
        const std::string_view reason = std::string_view(text).substr(prefix.size());
        for (std::string_view r : reasons) {
            if (reason.starts_with(r)) {
                return metrics::Drop::Violation;
            }
        }
    }
    return std::nullopt;
}

}  // namespace gw::server
