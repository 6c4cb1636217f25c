// How a backend call ended: the client's status type, the texts of the
// statuses the client makes by itself, and the reading of a reply's status
// fields (grpc-status, grpc-message, grpc-status-details-bin, :status).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw::server_grpc {

/// The largest encoded request and reply, in bytes, in either direction.
inline constexpr int MaxMessageSize = 4194304;

/// A call's status: code 0 (OK) or a gRPC status code, the description, and
/// the details as they came in "grpc-status-details-bin" (a serialized
/// google.rpc.Status; empty when none came).
struct Status {
    int Code = 0;
    std::string Message;
    std::string Details;

    [[nodiscard]] bool ok() const noexcept { return Code == 0; }

    friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr int CodeCancelled = 1;
inline constexpr int CodeUnknown = 2;
inline constexpr int CodeDeadlineExceeded = 4;
inline constexpr int CodePermissionDenied = 7;
inline constexpr int CodeResourceExhausted = 8;
inline constexpr int CodeUnimplemented = 12;
inline constexpr int CodeInternal = 13;
inline constexpr int CodeUnavailable = 14;
inline constexpr int CodeUnauthenticated = 16;

inline constexpr std::string_view ErrConnectionUnavailable = "grpc: the connection is unavailable";
inline constexpr std::string_view ErrReplyUndecodable = "grpc: failed to decode the reply message";
inline constexpr std::string_view ErrTransportClosing = "transport is closing";
inline constexpr std::string_view ErrDeadlineExceeded = "deadline exceeded";
inline constexpr std::string_view ErrCanceled = "context canceled";

/// A call that could not go out: no connection to the backend takes it.
Status ConnectionUnavailable();

/// A call whose deadline passed before it ended: code 4.
Status DeadlineExceeded();
/// A call its caller gave up: code 1.
Status Canceled();

/// Request refused before it is sent: its encoded size exceeds MaxMessageSize.
Status SendTooLarge(std::size_t size);
/// Reply refused: the message the backend announced exceeds MaxMessageSize.
Status ReceiveTooLarge(std::size_t size);

/// The status of a reply that ended with an HTTP status other than 200 and
/// no grpc-status, as gRPC maps HTTP statuses.
Status FromHttpStatus(int httpStatus);

/// The status of a stream the backend reset (RST_STREAM with this HTTP/2
/// error code) before its status came, as gRPC maps reset codes.
Status FromResetCode(std::uint32_t errorCode);

/// The status carried by a reply's grpc-status, grpc-message and
/// grpc-status-details-bin fields (as received: percent-encoded, base64).
/// A grpc-status that is not a decimal number, and for a failure a
/// grpc-status-details-bin that is not base64 or not a google.rpc.Status,
/// give status 13 with a description that says so: never a success.
Status FromTrailers(std::string_view grpcStatus, std::string_view grpcMessage,
                    std::string_view detailsBin);

/// grpc-message's percent-encoding undone; a malformed escape stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace gw::server_grpc
