// gRPC messages on a stream: the prefix, the framed request, and the reply
// read as it arrives, into the outcome of its call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server_grpc.pb.h"
#include "server_grpc/status.hpp"

namespace gw::server_grpc {

/// The prefix of every gRPC message: a compressed flag byte, then the
/// message's length as 4 bytes, big-endian.
inline constexpr std::size_t MessagePrefixSize = 5;

/// A message prefix as read.
struct MessagePrefix {
    bool Compressed = false;
    std::uint32_t Length = 0;
};

/// Writes the prefix of an uncompressed message of length bytes to the
/// MessagePrefixSize bytes at out.
void WriteMessagePrefix(std::uint32_t length, char* out);

/// Reads the prefix that bytes starts with; bytes holds at least MessagePrefixSize.
MessagePrefix ReadMessagePrefix(std::string_view bytes);

/// in as one gRPC message: the prefix (uncompressed) and the encoded message;
/// size is in.ByteSizeLong().
void FrameRequest(const ServerInput& in, std::size_t size, std::string& out);

/// Reads a reply message into out, as protobuf reads it except that the result
/// text need not be valid UTF-8. Unknown fields, and field 1 with another
/// wire type, are skipped as protobuf skips them; false when the bytes are
/// not a protobuf message (a field cut short, a bad varint, a wire type that
/// does not exist, field number 0, a stray end-group).
bool DecodeReply(std::string_view bytes, ServerOutput& out);

/// The largest reply header block the client accepts, in bytes, names and values counted.
inline constexpr std::size_t MaxReplyHeaderBytes = 64 * 1024;

/// How a call ended: its status and, for a success, the reply message's bytes.
struct CallReply {
    server_grpc::Status Status;
    std::string Message;
};

/// A reply as it arrives on its stream: the fields of its headers and
/// trailers that the client reads, and its DATA bytes.
struct IncomingReply {
    int HttpStatus = 0;
    std::string ContentType;
    std::optional<std::string> GrpcStatus;
    std::string GrpcMessage;
    std::string GrpcDetails;
    bool SawTrailers = false;
    std::size_t HeaderBytes = 0;
    std::string Body;  // the DATA bytes: prefix and message
};

/// Takes one field of the reply's headers, or of its trailers when trailers.
/// A failure when the call is to end with it here: the fields exceed
/// MaxReplyHeaderBytes.
std::optional<Status> ReadReplyHeader(IncomingReply& reply, std::string_view name,
                                      std::string_view value, bool trailers);

/// Takes DATA bytes of the reply. A failure when the call is to end with it
/// here: the message is compressed, larger than MaxMessageSize, or followed
/// by more bytes; Body is then emptied.
std::optional<Status> ReadReplyData(IncomingReply& reply, std::string_view bytes);

/// The outcome of a reply whose stream has closed with errorCode, an HTTP/2
/// error code (0, NO_ERROR: a clean end).
CallReply ReplyOutcome(IncomingReply& reply, std::uint32_t errorCode);

}  // namespace gw::server_grpc
