// What the server's failures count as: handshake refusal reasons, drop causes.
#include "server/recording.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/websocket/close.hpp"
#include "server/websocket/errors.hpp"
#include "support/handshake.hpp"

namespace gw::server {
namespace {

namespace ws = websocket;
using metrics::Drop;
using metrics::Refusal;

// Each request check's refusal, as the checks make it, counts under its own reason.
TEST(Recording, RefusalReasons) {
    // Each row spoils a request in one point and names both the text and the reason expected for
    // it. This works only while test::UpgradeRequest gives a request that passes the other checks.
    struct Row {
        std::string_view text;
        // Changes the request in place before it is checked.
        std::function<void(http::Request&)> edit;
        Refusal want;
    };

    const Row rows[] = {
        {ws::kErrNotGET, [](http::Request& r) { r.method(boost::beast::http::verb::post); },
         Refusal::Method},
        {ws::kErrNoConnectionUpgrade, [](http::Request& r) { r.set("Connection", "keep-alive"); },
         Refusal::Connection},
        {ws::kErrNoUpgradeWebsocket, [](http::Request& r) { r.set("Upgrade", "h2c"); },
         Refusal::Upgrade},
        {ws::kErrVersion, [](http::Request& r) { r.set("Sec-WebSocket-Version", "8"); },
         Refusal::Version},
        {ws::kErrOrigin, [](http::Request& r) { r.set("Origin", "https://bad.example"); },
         Refusal::Origin},
        {ws::kErrNoKey, [](http::Request& r) { r.erase("Sec-WebSocket-Key"); }, Refusal::Key},
    };
    ws::UpgradeOptions opts;
    // A request without an Origin header yields an empty string here and passes, so only the row
    // that sets the bad origin is refused by this hook.
    opts.CheckOrigin = [](const http::Request& r) { return r["Origin"] != "https://bad.example"; };
    for (const Row& row : rows) {
        // A new request for each row: the edits would otherwise add up, and the POST of the first
        // row would still be there in the second.
        auto req = test::UpgradeRequest();
        row.edit(req);
        auto refusal = ws::CheckRequest(req, opts);
        // The optional holds the refusal, so true means that the request was turned down.
        ASSERT_TRUE(refusal) << row.text;
        EXPECT_EQ(refusal->Error.Error(), row.text);
        // The counted reason is derived from the By value and not from the text, which is why both
        // are compared.
        EXPECT_EQ(RefusalOf(refusal->By), row.want) << row.text;
    }
}

// The refusals of the take-over.
TEST(Recording, TakeOverRefusalReasons) {
    // These refusals arise after the request checks, so the enum value is passed to RefusalOf
    // directly and no request is needed.
    struct Row {
        ws::RefusedBy by;
        Refusal want;
    };

    // TakeOver has no reason of its own and counts under Other.
    const Row rows[] = {
        {ws::RefusedBy::EarlyData, Refusal::EarlyData},
        {ws::RefusedBy::ReplyWrite, Refusal::ReplyWrite},
        {ws::RefusedBy::TakeOver, Refusal::Other},
    };
    for (const Row& row : rows) {
        // The cast is for the message, since a scoped enum has no stream output by itself.
        EXPECT_EQ(RefusalOf(row.by), row.want) << static_cast<int>(row.by);
    }
}

// DropOf sorts the error that ended a connection into a counted cause or into none. Exceeded
// limits and protocol violations count; a close by either side or a lost network does not.
TEST(Recording, DropCauses) {
    struct Row {
        std::string what;
        Err err;
        // Tells two uses of the same error apart: both timeout rows carry an equal Err, and this
        // flag alone turns ReadTimeLimit into Pong.
        bool byPong;
        // nullopt means that the end is not counted as a drop.
        std::optional<Drop> want;
    };

    // The reasons for reserved bits and unknown opcodes are beginnings that get a value appended,
    // so these rows add 40 and 3 to build a whole text.
    const Row rows[] = {
        {"size", Err(ErrKind::TooLarge, ws::kErrReadLimit), false, Drop::Size},
        {"read time limit", Err(ErrKind::Timeout, ws::kErrReadTimeout), false, Drop::ReadTimeLimit},
        {"pong deadline", Err(ErrKind::Timeout, ws::kErrReadTimeout), true, Drop::Pong},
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
        // Only the kind counts: a text alone, even the very one, is no drop.
        {"a client's text that is a violation's",
         Err(std::string(ws::ProtocolError(ws::kReasonMaskFlag).Error())), false, std::nullopt},
        {"a client's text that is the read limit's", Err(ws::kErrReadLimit), false, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DropOf(row.err, row.byPong), row.want) << row.what;
    }
}

}  // namespace
}  // namespace gw::server
