// gRPC statuses as this service reports them: the texts of the statuses the
// client makes by itself, and a status taken apart into plain values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <grpc/impl/codegen/connectivity_state.h>
#include <grpcpp/support/status.h>

namespace gw::server_grpc {

/// The largest encoded request and reply, in bytes, in either direction.
inline constexpr int MaxMessageSize = 4194304;

inline constexpr std::string_view ErrConnectionUnavailable = "grpc: the connection is unavailable";

/// One detail entry of a status: a google.protobuf.Any.
struct StatusDetail {
    std::string TypeURL;
    std::string Value;  // the entry's bytes

    friend bool operator==(const StatusDetail&, const StatusDetail&) = default;
};

/// A status as plain values: code, description and detail entries.
struct StatusInfo {
    int Code = 0;
    std::string Message;
    std::vector<StatusDetail> Details;

    friend bool operator==(const StatusInfo&, const StatusInfo&) = default;
};

/// Takes a status apart. The details come from error_details(), a serialized
/// google.rpc.Status; when those bytes do not parse, Details is left empty
/// (code and message are still the status's own).
StatusInfo DescribeStatus(const ::grpc::Status& status);

/// The google.rpc.Status wire form of info, as a backend puts it in
/// error_details() (the "grpc-status-details-bin" trailer).
std::string EncodeStatusDetails(const StatusInfo& info);

/// Parses a serialized google.rpc.Status; false when the bytes are not one.
bool DecodeStatusDetails(std::string_view bytes, StatusInfo& info);

/// The status of a request that is refused before it is sent: its encoded size
/// exceeds MaxMessageSize.
::grpc::Status SendTooLarge(std::size_t size);

/// What the client knows about how a call ended, besides its status.
struct CallEnd {
    std::string DebugError;  // ClientContext::debug_error_string(): core's own account
    std::string Peer;        // ClientContext::peer()
    grpc_connectivity_state State = GRPC_CHANNEL_IDLE;  // the channel's state at completion
};

/// True when status may be a transport fault that the channel's state does
/// not show yet: core can fail a call on a dead transport a moment before the
/// channel leaves READY. The caller then looks at the state again a little later.
bool AwaitsChannelState(const ::grpc::Status& status, const CallEnd& end);

/// Rewords the statuses the client produced by itself in this service's
/// texts; a status the backend sent comes back unchanged. See status.cpp for
/// how the two are told apart.
::grpc::Status MapClientStatus(const ::grpc::Status& status, const CallEnd& end);

}  // namespace gw::server_grpc
