// What the server's failures count as: handshake refusal reasons, drop causes.
#include "server/recording.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/websocket/close.hpp"
#include "server/websocket/errors.hpp"

namespace gw::server {
namespace {

namespace ws = websocket;
using metrics::Drop;
using metrics::Refusal;

TEST(Recording, RefusalReasons) {
    struct Row {
        std::string_view text;
        Refusal want;
    };

    const Row rows[] = {
        {ws::kErrNotGET, Refusal::Method},
        {ws::kErrNoConnectionUpgrade, Refusal::Connection},
        {ws::kErrNoUpgradeWebsocket, Refusal::Upgrade},
        {ws::kErrVersion, Refusal::Version},
        {ws::kErrOrigin, Refusal::Origin},
        {ws::kErrNoKey, Refusal::Key},
        {ws::kErrEarlyData, Refusal::EarlyData},
        {"Broken pipe", Refusal::Other},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RefusalOf(Err(row.text)), row.want) << row.text;
    }
}

TEST(Recording, DropCauses) {
    struct Row {
        std::string what;
        Err err;
        bool byPong;
        std::optional<Drop> want;
    };

    const Row rows[] = {
        {"size", Err(ws::kErrReadLimit), false, Drop::Size},
        {"read time limit", Err(ws::kErrReadTimeout), false, Drop::ReadTimeLimit},
        {"pong deadline", Err(ws::kErrReadTimeout), true, Drop::Pong},
        {"reserved bits", ws::ProtocolError(std::string(ws::kReasonReservedBits) + "40"), false,
         Drop::Violation},
        {"unknown opcode", ws::ProtocolError(std::string(ws::kReasonUnknownOpcode) + "3"), false,
         Drop::Violation},
        {"mask flag", ws::ProtocolError(ws::kReasonMaskFlag), false, Drop::Violation},
        {"bad close code", ws::ProtocolError(ws::kReasonInvalidCloseCode), false, Drop::Violation},
        {"peer closed", ws::CloseError(ws::CloseNormalClosure, ""), false, std::nullopt},
        {"end of stream", ws::CloseError(ws::CloseAbnormalClosure, ws::kUnexpectedEOF), false,
         std::nullopt},
        {"closed by the gateway", Err(ws::kErrClosed), false, std::nullopt},
        {"network failure", Err("Connection reset by peer"), false, std::nullopt},
        {"a client's text that looks like a reason", Err("websocket: something else"), false,
         std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DropOf(row.err, row.byPong), row.want) << row.what;
    }
}

}  // namespace
}  // namespace gw::server
