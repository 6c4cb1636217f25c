#include "server_grpc/status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::server_grpc {
namespace {

// Debug error strings and peers as gRPC C++ 1.51 leaves them.
const std::string fromPeer =
    "UNKNOWN:Error received from peer ipv4:127.0.0.1:36893 {grpc_message:\"m\", grpc_status:14, "
    "file:\"./src/core/lib/surface/call.cc\", file_line:1020}";
const std::string fromSizeCheck =
    "UNKNOWN:Error received from peer 127.0.0.1:36893 {grpc_message:\"m\", grpc_status:8, "
    "file:\"./src/core/lib/surface/call.cc\", file_line:1020}";
const std::string pickFailed =
    "UNKNOWN:failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to "
    "connect to remote host: Connection refused {grpc_status:14, "
    "file:\"./src/core/lib/transport/error_utils.cc\", file_line:153}";
const std::string transportPeer = "ipv4:127.0.0.1:36893";
const std::string targetPeer = "127.0.0.1:36893";

TEST(MapClientStatus, RewordsTheClientsOwnAndKeepsTheBackends) {
    using Code = ::grpc::StatusCode;
    struct Case {
        const char* name;
        ::grpc::Status in;
        CallEnd end;
        Code code;
        std::string message;
    };
    const std::string refused =
        "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to "
        "connect to remote host: Connection refused";
    const std::string bigIn = "Received message larger than max (5242885 vs. 4194304)";
    const std::string bigOut = "Sent message larger than max (5242889 vs. 4194304)";
    const std::vector<Case> cases = {
        // The client's own.
        {"no connection to send on", {Code::UNAVAILABLE, refused},
         {pickFailed, targetPeer, GRPC_CHANNEL_TRANSIENT_FAILURE}, Code::UNAVAILABLE,
         "grpc: the connection is unavailable"},
        {"no connection, channel already connecting again", {Code::UNAVAILABLE, refused},
         {pickFailed, targetPeer, GRPC_CHANNEL_CONNECTING}, Code::UNAVAILABLE,
         "grpc: the connection is unavailable"},
        {"connection lost under the call", {Code::UNAVAILABLE, "Socket closed"},
         {fromPeer, transportPeer, GRPC_CHANNEL_IDLE}, Code::INTERNAL, "Socket closed"},
        {"connection lost, reconnecting", {Code::UNAVAILABLE, "Connection reset by peer"},
         {fromPeer, transportPeer, GRPC_CHANNEL_CONNECTING}, Code::INTERNAL,
         "Connection reset by peer"},
        {"reply too large", {Code::RESOURCE_EXHAUSTED, bigIn},
         {fromSizeCheck, targetPeer, GRPC_CHANNEL_READY}, Code::RESOURCE_EXHAUSTED,
         "grpc: received message larger than max (5242885 vs. 4194304)"},
        {"request too large", {Code::RESOURCE_EXHAUSTED, bigOut},
         {fromSizeCheck, targetPeer, GRPC_CHANNEL_READY}, Code::RESOURCE_EXHAUSTED,
         "grpc: trying to send message larger than max (5242889 vs. 4194304)"},
        // The backend's, even in the client's words.
        {"backend 14, connection up", {Code::UNAVAILABLE, "Socket closed"},
         {fromPeer, transportPeer, GRPC_CHANNEL_READY}, Code::UNAVAILABLE, "Socket closed"},
        {"backend 14 in pick-failure words", {Code::UNAVAILABLE, refused},
         {fromPeer, transportPeer, GRPC_CHANNEL_READY}, Code::UNAVAILABLE, refused},
        {"backend 8 in size-check words", {Code::RESOURCE_EXHAUSTED, bigIn},
         {fromPeer, transportPeer, GRPC_CHANNEL_READY}, Code::RESOURCE_EXHAUSTED, bigIn},
        {"backend 8 in send-check words", {Code::RESOURCE_EXHAUSTED, bigOut},
         {fromPeer, transportPeer, GRPC_CHANNEL_IDLE}, Code::RESOURCE_EXHAUSTED, bigOut},
        {"backend 8, sizes not core's form",
         {Code::RESOURCE_EXHAUSTED, "Received message larger than max (5x vs. 4194304)"},
         {fromSizeCheck, targetPeer, GRPC_CHANNEL_READY}, Code::RESOURCE_EXHAUSTED,
         "Received message larger than max (5x vs. 4194304)"},
        {"backend 13", {Code::INTERNAL, "boom"}, {fromPeer, transportPeer, GRPC_CHANNEL_IDLE},
         Code::INTERNAL, "boom"},
        {"backend 5", {Code::NOT_FOUND, "no such target"},
         {fromPeer, transportPeer, GRPC_CHANNEL_READY}, Code::NOT_FOUND, "no such target"},
        {"no account of the call's end", {Code::UNAVAILABLE, refused},
         {"", targetPeer, GRPC_CHANNEL_TRANSIENT_FAILURE}, Code::UNAVAILABLE, refused},
        {"ok", ::grpc::Status::OK, {"", transportPeer, GRPC_CHANNEL_READY}, Code::OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = MapClientStatus(c.in, c.end);
        EXPECT_EQ(out.error_code(), c.code);
        EXPECT_EQ(out.error_message(), c.message);
    }
}

TEST(MapClientStatus, BackendDetailsSurvive) {
    ::grpc::Status in(::grpc::StatusCode::UNAVAILABLE, "Socket closed", "\x0a\x01x");
    auto out = MapClientStatus(in, {fromPeer, transportPeer, GRPC_CHANNEL_READY});
    EXPECT_EQ(out.error_details(), in.error_details());
}

TEST(SendTooLarge, NamesTheSizeAndTheLimit) {
    auto s = SendTooLarge(5242889);
    EXPECT_EQ(s.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "grpc: trying to send message larger than max (5242889 vs. 4194304)");
}

TEST(StatusDetails, RoundTrip) {
    const std::vector<StatusInfo> cases = {
        {},
        {5, "no such target", {}},
        {-3, "negative code", {}},
        {3, "", {{"type.googleapis.com/a.B", std::string("\0\xff\x01", 3)}, {"", ""}, {"t", ""}}},
        {13, std::string(300, 'm'), {{std::string(200, 'u'), std::string(70000, 'v')}}},
    };
    for (const auto& info : cases) {
        SCOPED_TRACE(info.Message);
        StatusInfo decoded{99, "stale", {{"x", "y"}}};
        ASSERT_TRUE(DecodeStatusDetails(EncodeStatusDetails(info), decoded));
        EXPECT_EQ(decoded, info);
    }
}

TEST(StatusDetails, MalformedBytesAreRefusedAndChangeNothing) {
    const std::string valid = EncodeStatusDetails({5, "m", {{"t", "v"}}});
    const std::vector<std::string> cases = {
        valid.substr(0, valid.size() - 1),          // cut inside the last detail
        std::string("\x12\x05" "ab", 4),           // message longer than the bytes left
        std::string("\x1a\x03\x0a\x05x", 5),       // detail whose type_url overruns the detail
        std::string("\x08", 1),                    // code without its value
        std::string("\x0f", 1),                    // wire type 7 does not exist
        std::string("\x00", 1),                    // field number 0
    };
    for (const auto& bytes : cases) {
        StatusInfo info{1, "kept", {}};
        EXPECT_FALSE(DecodeStatusDetails(bytes, info));
        EXPECT_EQ(info, (StatusInfo{1, "kept", {}}));
    }
}

TEST(StatusDetails, UnknownFieldsAreSkipped) {
    // field 9 varint 1, then code 5, then field 10 fixed32, then message "m".
    const std::string bytes("\x48\x01\x08\x05\x55\x01\x02\x03\x04\x12\x01m", 12);
    StatusInfo info;
    ASSERT_TRUE(DecodeStatusDetails(bytes, info));
    EXPECT_EQ(info, (StatusInfo{5, "m", {}}));
}

TEST(DescribeStatus, CodeMessageAndDetailsAsValues) {
    StatusInfo details{5, "inner", {{"type.googleapis.com/x.Y", "v"}}};
    ::grpc::Status s(::grpc::StatusCode::NOT_FOUND, "no such target", EncodeStatusDetails(details));
    EXPECT_EQ(DescribeStatus(s), (StatusInfo{5, "no such target", details.Details}));
    // Details that do not parse are dropped; code and message stay.
    ::grpc::Status bad(::grpc::StatusCode::INTERNAL, "m", "\x1a\x09junk");
    EXPECT_EQ(DescribeStatus(bad), (StatusInfo{13, "m", {}}));
    EXPECT_EQ(DescribeStatus(::grpc::Status::OK), (StatusInfo{}));
}

}  // namespace
}  // namespace gw::server_grpc
