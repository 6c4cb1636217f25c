// gRPC messages on a stream: the prefix as written and read, the framed
// request, and a reply's fields, DATA and outcome as the codec reads them.
#include "server_grpc/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::server_grpc {
namespace {

// Builds the expected wire form of a message: the prefix, sized by the message, then its bytes.
// WrittenBigEndianAndReadBack checks the prefix against literal bytes, which is what lets the
// other tests rely on this helper.
std::string prefixed(const std::string& message) {
    std::string out(MessagePrefixSize, '\0');
    WriteMessagePrefix(static_cast<std::uint32_t>(message.size()), out.data());
    return out + message;
}

// The first byte is the compression flag, the other four the length, highest byte first: 4194304
// is 0x400000 and gives 00 40 00 00. The literals need explicit lengths because they contain zero
// bytes.
TEST(MessagePrefix, WrittenBigEndianAndReadBack) {
    struct Case {
        std::uint32_t length;
        std::string bytes;
    };

    const std::vector<Case> cases = {
        {0, std::string("\0\0\0\0\0", 5)},
        {1, std::string("\0\0\0\0\1", 5)},
        {0x1234, std::string("\0\0\0\x12\x34", 5)},
        {4194304, std::string("\0\0\x40\0\0", 5)},
        {0xfffffffeU, std::string("\0\xff\xff\xff\xfe", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Filled with 'x' so that a byte the writer leaves out shows up, the zero flag included.
        std::string out(MessagePrefixSize, 'x');
        WriteMessagePrefix(c.length, out.data());
        EXPECT_EQ(out, c.bytes);
        MessagePrefix read = ReadMessagePrefix(out);
        EXPECT_FALSE(read.Compressed);
        EXPECT_EQ(read.Length, c.length);
    }
    // The writer is given no way to set the flag, so the reading of it is checked on hand-made
    // bytes.
    EXPECT_TRUE(ReadMessagePrefix(std::string("\1\0\0\0\0", 5)).Compressed);
}

// The 300-byte param needs a two-byte length, so the message is 3 + 3 + 303 = 309 bytes and the
// frame 314. The caller passes the size in, and it has to be the encoded size of that same
// message.
TEST(FrameRequest, IsThePrefixAndTheEncodedMessage) {
    ServerInput in;
    in.set_target("t");
    in.set_method("m");
    in.add_params(std::string(300, 'p'));
    std::string framed;
    FrameRequest(in, in.ByteSizeLong(), framed);
    ASSERT_EQ(framed.size(), MessagePrefixSize + in.ByteSizeLong());
    EXPECT_EQ(framed, prefixed(in.SerializeAsString()));
}

// DATA frames may cut a message anywhere, so the reader collects pieces in reply.Body, prefix
// included, and reports a status as soon as the bytes cannot be a single acceptable message.
TEST(ReadReplyData, OneMessageInAnyPiecesAndNothingElse) {
    const std::string message = prefixed("\x0a\x02ok");
    // Every split into two pieces gives the same body and a success.
    for (std::size_t at = 0; at <= message.size(); ++at) {
        SCOPED_TRACE(at);
        IncomingReply reply;
        EXPECT_FALSE(ReadReplyData(reply, std::string_view(message).substr(0, at)));
        EXPECT_FALSE(ReadReplyData(reply, std::string_view(message).substr(at)));
        EXPECT_EQ(reply.Body, message);
        // ReplyOutcome needs these three fields to see a success; they are set directly, as no
        // headers are read here. It returns the message without its prefix.
        reply.HttpStatus = 200;
        reply.ContentType = "application/grpc";
        reply.GrpcStatus = "0";
        EXPECT_EQ(ReplyOutcome(reply, 0).Message, "\x0a\x02ok");
    }

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Status want;
    };

    // In the case above the limit, the length is split: 00 40 00 and then 01 make 4194305, one too
    // many. It must fail on the prefix alone, before any byte of the message.
    const std::vector<Case> cases = {
        {"compressed",
         {std::string("\1\0\0\0\1x", 6)},
         {CodeInternal, "grpc: the reply message is compressed, with no grpc-encoding", {}}},
        {"announced above the limit",
         {std::string("\0\0\x40\0", 4), std::string("\1", 1)},
         ReceiveTooLarge(4194305)},
        {"a byte after the message",
         {message, "x"},
         {CodeInternal, "grpc: more than one reply message to a unary call", {}}},
        {"a second message in the same piece",
         {message + message},
         {CodeInternal, "grpc: more than one reply message to a unary call", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingReply reply;
        std::optional<Status> failed;
        for (const auto& piece : c.pieces) {
            // A failure must come with the piece that causes it, neither earlier nor later.
            ASSERT_FALSE(failed) << "only the last piece fails";
            failed = ReadReplyData(reply, piece);
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, c.want);
        // After the first piece of "a byte after the message" the body was complete, so the
        // failure has to clear it.
        EXPECT_TRUE(reply.Body.empty());
    }
}

// The last argument says whether the field came in the trailers, and a field that did sets
// SawTrailers. grpc-message is percent-encoded on the wire, so "bad%20arg" reads as "bad arg".
TEST(ReadReplyHeader, FieldsUpToTheLimit) {
    IncomingReply reply;
    EXPECT_FALSE(ReadReplyHeader(reply, ":status", "200", false));
    EXPECT_FALSE(ReadReplyHeader(reply, "content-type", "application/grpc+proto", false));
    EXPECT_FALSE(reply.SawTrailers);
    EXPECT_FALSE(ReadReplyHeader(reply, "grpc-status", "3", true));
    EXPECT_FALSE(ReadReplyHeader(reply, "grpc-message", "bad%20arg", true));
    EXPECT_EQ(reply.HttpStatus, 200);
    EXPECT_TRUE(reply.SawTrailers);
    EXPECT_EQ(ReplyOutcome(reply, 0).Status, (Status{3, "bad arg", {}}));

    // A :status that is not three digits is no HTTP status the client knows.
    for (const char* text : {"2x0", "20000", ""}) {
        IncomingReply r;
        // A malformed status does not fail the reading; it is left for the outcome to judge, as
        // long as it does not pass for 200.
        EXPECT_FALSE(ReadReplyHeader(r, ":status", text, false));
        EXPECT_NE(r.HttpStatus, 200) << text;
    }

    // Names and values count towards the limit; one byte over it ends the call.
    IncomingReply full;
    // The name "x" and 65535 bytes of value fill the 65536 exactly. The next field has an empty
    // value, so its one-byte name is what goes over.
    const std::string value(MaxReplyHeaderBytes - 1, 'v');
    EXPECT_FALSE(ReadReplyHeader(full, "x", value, false));
    auto over = ReadReplyHeader(full, "y", "", false);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->Code, CodeResourceExhausted);
    EXPECT_EQ(over->Message, "grpc: the reply's headers exceed 65536 bytes");
}

// Checks which evidence wins when several pieces of a reply disagree. The message is handed back
// as raw bytes, so the body can be a plain "m" that is no encoded ServerOutput.
TEST(ReplyOutcome, FromWhatArrived) {
    const std::string body = prefixed("m");

    struct Case {
        const char* name;
        IncomingReply reply;
        std::uint32_t errorCode;
        int code;
        std::string message;  // the status's, or the reply message's for a success
    };

    // A reply that ended with a grpc-status in its trailers.
    auto grpc = [&](const char* status, int http, const char* type, std::string data) {
        IncomingReply r;
        r.HttpStatus = http;
        r.ContentType = type;
        r.GrpcStatus = status;
        r.SawTrailers = true;
        r.Body = std::move(data);
        return r;
    };
    // A reply without a grpc-status, so the outcome has to come from the HTTP status, the content
    // type, the trailers or the reset code.
    auto http = [](int status, const char* type, bool trailers) {
        IncomingReply r;
        r.HttpStatus = status;
        r.ContentType = type;
        r.SawTrailers = trailers;
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"success", grpc("0", 200, "application/grpc", body), 0, 0, "m"});
    cases.push_back(
        {"success, grpc+proto", grpc("0", 200, "application/grpc+proto", body), 0, 0, "m"});
    cases.push_back(
        {"failure wins over a body", grpc("5", 200, "application/grpc", body), 0, 5, ""});
    cases.push_back({"success without a message", grpc("0", 200, "application/grpc", ""), 0,
                     CodeInternal, "grpc: the backend sent no reply message"});
    // The prefix announces one byte and none follows; a cut message counts as no message, even
    // under grpc-status 0.
    cases.push_back({"success with a short message",
                     grpc("0", 200, "application/grpc", body.substr(0, body.size() - 1)), 0,
                     CodeInternal, "grpc: the backend sent no reply message"});
    cases.push_back({"success over HTTP 500", grpc("0", 500, "application/grpc", body), 0,
                     CodeUnknown, "grpc: unexpected HTTP status code from the backend: 500"});
    // After "application/grpc" a "+" and a subtype are accepted, as in the grpc+proto case, but a
    // longer word such as "grpcx" is another type.
    cases.push_back(
        {"success, not gRPC", grpc("0", 200, "application/grpcx", body), 0, CodeUnknown,
         "grpc: the reply's content type is not application/grpc: \"application/grpcx\""});
    cases.push_back({"reset", http(200, "application/grpc", false), 8, CodeCancelled,
                     "grpc: stream reset by the backend: CANCEL"});
    // The content type is wrong here too; the HTTP status is reported because it says more about
    // the failure.
    cases.push_back({"HTTP 503", http(503, "text/plain", true), 0, CodeUnavailable,
                     "grpc: unexpected HTTP status code from the backend: 503"});
    cases.push_back({"HTTP 200, not gRPC", http(200, "text/html", true), 0, CodeUnknown,
                     "grpc: the reply's content type is not application/grpc: \"text/html\""});
    cases.push_back({"trailers, no grpc-status", http(200, "application/grpc", true), 0,
                     CodeUnknown, "grpc: the reply's trailers carry no grpc-status"});
    // Differs from the case before just in SawTrailers: a stream that ended without trailers gives
    // INTERNAL, trailers lacking the status give UNKNOWN.
    cases.push_back({"no trailers", http(200, "application/grpc", false), 0, CodeInternal,
                     "grpc: the backend closed the stream without sending trailers"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallReply got = ReplyOutcome(c.reply, c.errorCode);
        EXPECT_EQ(got.Status.Code, c.code) << got.Status.Message;
        // One column serves both outcomes: the reply's message for code 0, the status text
        // otherwise.
        EXPECT_EQ(c.code == 0 ? got.Message : got.Status.Message, c.message);
        if (c.code != 0) {
            EXPECT_TRUE(got.Message.empty());
        }
    }
}

}  // namespace
}  // namespace gw::server_grpc
