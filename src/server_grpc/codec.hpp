// The messages of exec on the wire: the framed request, and the reply read as
// protobuf reads it, except that a result text need not be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server_grpc.pb.h"

namespace gw::server_grpc {

/// in as one gRPC message: the 5-byte prefix (uncompressed, big-endian length)
/// and the encoded message; size is in.ByteSizeLong().
void FrameRequest(const ServerInput& in, std::size_t size, std::string& out);

/// Reads a reply message into out. Unknown fields, and field 1 with another
/// wire type, are skipped as protobuf skips them; false when the bytes are
/// not a protobuf message (a field cut short, a bad varint, a wire type that
/// does not exist, field number 0, a stray end-group).
bool DecodeReply(std::string_view bytes, ServerOutput& out);

}  // namespace gw::server_grpc
