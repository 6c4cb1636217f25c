// Statuses: size-limit texts, trailers, HTTP and reset codes, and the google.rpc.Status codec.
#include "server_grpc/status.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server_grpc/status_details.hpp"

namespace gw::server_grpc {
namespace {

// The limit in both texts is 4 MiB, 4194304 bytes. The received size is one byte above it. Code 8
// is RESOURCE_EXHAUSTED.
TEST(SizeLimits, NameTheSizeAndTheLimit) {
    EXPECT_EQ(
        SendTooLarge(5242889),
        (Status{8, "grpc: trying to send message larger than max (5242889 vs. 4194304)", {}}));
    EXPECT_EQ(ReceiveTooLarge(4194305),
              (Status{8, "grpc: received message larger than max (4194305 vs. 4194304)", {}}));
}

TEST(FromTrailers, StatusMessageAndDetails) {
    const std::string details = EncodeStatusDetails({5, "inner", {{"t", "v"}}});
    std::string details64;
    // Base64 of the details, unpadded as gRPC sends it.
    {
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Bits enter acc at the bottom and leave in groups of six, highest first; bits counts
        // those not yet written. Older bits run off the top of the unsigned value, which does no
        // harm as they are already written. The bytes 08 05 give 2, 0 and, from the last four
        // bits, 20: "CAU".
        std::uint32_t acc = 0;
        int bits = 0;
        for (unsigned char c : details) {
            acc = (acc << 8U) | c;
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                details64.push_back(abc[(acc >> static_cast<unsigned>(bits)) & 63U]);
            }
        }
        // Two or four bits can be left over; they are moved up and filled with zeros to make a
        // last character.
        if (bits > 0) {
            details64.push_back(abc[(acc << static_cast<unsigned>(6 - bits)) & 63U]);
        }
    }

    struct Case {
        const char* name;
        std::string status, message, detailsBin;
        Status want;
    };

    // Success ignores details even when they are not base64. In the percent row %20 and %25 are
    // decoded, while the invalid %zz and the cut-off %4 stay as they are. "Dw" is valid base64 for
    // the single byte 0f, whose wire type 7 does not exist, so it fails one step later than "a*b".
    // The outer % 4 in the padding gives no '=' when the length is already a multiple of 4.
    const std::vector<Case> cases = {
        {"ok", "0", "", "", {0, "", {}}},
        {"ok ignores details", "0", "", "!!", {0, "", {}}},
        {"code and message", "5", "no such target", "", {5, "no such target", {}}},
        {"percent-decoded", "13", "a%20b%25%zz%4", "", {13, "a b%%zz%4", {}}},
        {"details", "5", "m", details64, {5, "m", details}},
        {"details padded",
         "5",
         "m",
         details64 + std::string((4 - details64.size() % 4) % 4, '='),
         {5, "m", details}},
        {"not numeric",
         "five",
         "m",
         "",
         {13, "grpc: the reply's grpc-status is not a status code: \"five\"", {}}},
        {"empty",
         "",
         "m",
         "",
         {13, "grpc: the reply's grpc-status is not a status code: \"\"", {}}},
        {"negative",
         "-1",
         "m",
         "",
         {13, "grpc: the reply's grpc-status is not a status code: \"-1\"", {}}},
        {"trailing junk",
         "5 ",
         "m",
         "",
         {13, "grpc: the reply's grpc-status is not a status code: \"5 \"", {}}},
        {"details not base64",
         "5",
         "m",
         "a*b",
         {13, "grpc: the reply's grpc-status-details-bin is not base64", {}}},
        {"details not a status",
         "5",
         "m",
         "Dw",
         {13, "grpc: the reply's grpc-status-details-bin is not a google.rpc.Status", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FromTrailers(c.status, c.message, c.detailsBin), c.want);
    }
}

TEST(FromHttpStatus, AsGrpcMapsThem) {
    // The last three, 500, 302 and even 200, have no mapping of their own and give 2, UNKNOWN.
    const std::vector<std::pair<int, int>> cases = {{400, 13}, {401, 16}, {403, 7},  {404, 12},
                                                    {429, 14}, {502, 14}, {503, 14}, {504, 14},
                                                    {500, 2},  {302, 2},  {200, 2}};
    for (auto [http, code] : cases) {
        EXPECT_EQ(FromHttpStatus(http).Code, code) << http;
    }
}

TEST(FromResetCode, AsGrpcMapsThem) {
    // 0x99 is not a code HTTP/2 defines; it falls back to 13, INTERNAL, as NO_ERROR (0x0) does.
    const std::vector<std::pair<std::uint32_t, int>> cases = {
        {0x0, 13}, {0x1, 13}, {0x2, 13}, {0x7, 14}, {0x8, 1}, {0xb, 8}, {0xc, 7}, {0x99, 13}};
    for (auto [rst, code] : cases) {
        EXPECT_EQ(FromResetCode(rst).Code, code) << rst;
    }
    EXPECT_EQ(FromResetCode(0x8).Message, "grpc: stream reset by the backend: CANCEL");
}

TEST(StatusDetails, RoundTrip) {
    // The long strings need lengths of more than one varint byte: one byte reaches 127 and two
    // reach 16383, so 300 takes two and 70000 takes three. The zero and 0xff bytes check that
    // values are treated as raw bytes.
    const std::vector<StatusInfo> cases = {
        {},
        {5, "no such target", {}},
        {-3, "negative code", {}},
        {3, "", {{"type.googleapis.com/a.B", std::string("\0\xff\x01", 3)}, {"", ""}, {"t", ""}}},
        {13, std::string(300, 'm'), {{std::string(200, 'u'), std::string(70000, 'v')}}},
    };
    for (const auto& info : cases) {
        SCOPED_TRACE(info.Message);
        // Starts out filled, so anything that decoding fails to replace shows up in the
        // comparison.
        StatusInfo decoded{99, "stale", {{"x", "y"}}};
        ASSERT_TRUE(DecodeStatusDetails(EncodeStatusDetails(info), decoded));
        EXPECT_EQ(decoded, info);
    }
}

TEST(StatusDetails, MalformedBytesAreRefusedAndChangeNothing) {
    const std::string valid = EncodeStatusDetails({5, "m", {{"t", "v"}}});
    const std::vector<std::string> cases = {
        valid.substr(0, valid.size() - 1),  // cut inside the last detail
        std::string("\x12\x05"
                    "ab",
                    4),                       // message longer than the bytes left
        std::string("\x1a\x03\x0a\x05x", 5),  // detail whose type_url overruns the detail
        std::string("\x08", 1),               // code without its value
        std::string("\x0f", 1),               // wire type 7 does not exist
        std::string("\x00", 1),               // field number 0
    };
    for (const auto& bytes : cases) {
        // A failed decode must leave the target as it was, even when part of the input was
        // readable, as in the first case, where code and message come before the cut.
        StatusInfo info{1, "kept", {}};
        EXPECT_FALSE(DecodeStatusDetails(bytes, info));
        EXPECT_EQ(info, (StatusInfo{1, "kept", {}}));
    }
}

// A tag is the field number times 8 plus the wire type: 0x48 is field 9 as a varint and 0x55 is
// field 10 as four fixed bytes. Skipping must step over exactly the value's size, or the known
// fields after it would be misread.
TEST(StatusDetails, UnknownFieldsAreSkipped) {
    // field 9 varint 1, then code 5, then field 10 fixed32, then message "m".
    const std::string bytes("\x48\x01\x08\x05\x55\x01\x02\x03\x04\x12\x01m", 12);
    StatusInfo info;
    ASSERT_TRUE(DecodeStatusDetails(bytes, info));
    EXPECT_EQ(info, (StatusInfo{5, "m", {}}));
}

TEST(DescribeStatus, CodeMessageAndDetailsAsValues) {
    // The inner message differs from the outer one on purpose: code and message must come from the
    // status itself, and only the list of details from the encoded part.
    StatusInfo details{5, "inner", {{"type.googleapis.com/x.Y", "v"}}};
    Status s{5, "no such target", EncodeStatusDetails(details)};
    EXPECT_EQ(DescribeStatus(s), (StatusInfo{5, "no such target", details.Details}));
    // Details that do not parse are dropped; code and message stay.
    Status bad{13, "m", "\x1a\x09junk"};
    EXPECT_EQ(DescribeStatus(bad), (StatusInfo{13, "m", {}}));
    EXPECT_EQ(DescribeStatus(Status{}), (StatusInfo{}));
}

}  // namespace
}  // namespace gw::server_grpc
