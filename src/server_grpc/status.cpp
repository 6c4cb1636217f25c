// The texts of the client's own statuses and the reading of a reply's status fields.
#include "server_grpc/status.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "commons/ascii.hpp"
#include "commons/base64.hpp"
#include "server_grpc/status_details.hpp"

namespace gw::server_grpc {

namespace {

// Turns each way a call can end into a Status: a local refusal or timeout, an HTTP status, a
// stream reset, or the reply's own trailers. The functions share no state and each builds its
// result from its arguments alone. Only FromTrailers can return code 0; the others always yield a
// failure. It passes the message through PercentDecode and checks the details before handing them
// on. Both size refusals share one text form, so 4194305 bytes ends in "(4194305 vs. 4194304)",
// and the prefix must bring its own trailing space.
std::string sizesText(std::string_view prefix, std::size_t size) {
    return std::string(prefix) + "(" + std::to_string(size) + " vs. " +
           std::to_string(MaxMessageSize) + ")";
}

}  // namespace

Status ConnectionUnavailable() {
    return {CodeUnavailable, std::string(ErrConnectionUnavailable), {}};
}

Status DeadlineExceeded() {
    return {CodeDeadlineExceeded, std::string(ErrDeadlineExceeded), {}};
}

Status Canceled() {
    return {CodeCancelled, std::string(ErrCanceled), {}};
}

Status SendTooLarge(std::size_t size) {
    return {CodeResourceExhausted,
            sizesText("grpc: trying to send message larger than max ", size),
            {}};
}

Status ReceiveTooLarge(std::size_t size) {
    return {CodeResourceExhausted, sizesText("grpc: received message larger than max ", size), {}};
}

Status FromHttpStatus(int httpStatus) {
    // Statuses without a case keep this code, so 500 gives 2, and so would 200: the result is a
    // failure whatever the input.
    int code = CodeUnknown;
    switch (httpStatus) {
        case 400:
            code = CodeInternal;
            break;
        case 401:
            code = CodeUnauthenticated;
            break;
        case 403:
            code = CodePermissionDenied;
            break;
        case 404:
            code = CodeUnimplemented;
            break;
        case 429:
        case 502:
        case 503:
        case 504:
            code = CodeUnavailable;
            break;
        default:
            break;
    }
    return {code,
            "grpc: unexpected HTTP status code from the backend: " + std::to_string(httpStatus),
            {}};
}

Status FromResetCode(std::uint32_t errorCode) {
    // HTTP/2 error codes (RFC 9113, section 7).
    constexpr std::array<std::string_view, 14> names = {"NO_ERROR",
                                                        "PROTOCOL_ERROR",
                                                        "INTERNAL_ERROR",
                                                        "FLOW_CONTROL_ERROR",
                                                        "SETTINGS_TIMEOUT",
                                                        "STREAM_CLOSED",
                                                        "FRAME_SIZE_ERROR",
                                                        "REFUSED_STREAM",
                                                        "CANCEL",
                                                        "COMPRESSION_ERROR",
                                                        "CONNECT_ERROR",
                                                        "ENHANCE_YOUR_CALM",
                                                        "INADEQUATE_SECURITY",
                                                        "HTTP_1_1_REQUIRED"};
    // Codes without a case stay internal, NO_ERROR included, so a reset is never taken for
    // success.
    int code = CodeInternal;
    switch (errorCode) {
        case 0x7:
            code = CodeUnavailable;
            break;
        case 0x8:
            code = CodeCancelled;
            break;
        case 0xb:
            code = CodeResourceExhausted;
            break;
        case 0xc:
            code = CodePermissionDenied;
            break;
        default:
            break;
    }
    // The code comes from the peer and may lie past the table, so it is checked before indexing:
    // 13 gives "HTTP_1_1_REQUIRED", 14 gives "error code 14".
    std::string name = errorCode < names.size() ? std::string(names[errorCode])
                                                : "error code " + std::to_string(errorCode);
    return {code, "grpc: stream reset by the backend: " + name, {}};
}

Status FromTrailers(std::string_view grpcStatus, std::string_view grpcMessage,
                    std::string_view detailsBin) {
    int code = 0;
    auto [end, ec] =
        std::from_chars(grpcStatus.data(), grpcStatus.data() + grpcStatus.size(), code);
    // The whole field must be consumed, so "5x" is refused, as are " 5" and a number too large for
    // int. from_chars accepts a minus sign, hence the separate test for negatives. Codes above 16
    // pass unchanged.
    if (grpcStatus.empty() || ec != std::errc() || end != grpcStatus.data() + grpcStatus.size() ||
        code < 0) {
        return {CodeInternal,
                "grpc: the reply's grpc-status is not a status code: \"" + std::string(grpcStatus) +
                    "\"",
                {}};
    }
    Status status{code, PercentDecode(grpcMessage), {}};
    // Details are ignored on success, so malformed ones cannot turn an OK reply into a failure.
    if (code == 0 || detailsBin.empty()) {
        return status;
    }
    std::optional<std::string> details = base64::DecodeLenient(detailsBin);
    if (!details) {
        return {CodeInternal, "grpc: the reply's grpc-status-details-bin is not base64", {}};
    }
    status.Details = std::move(*details);
    // Decoded only as a check: info is discarded and the caller gets the raw bytes in Details. If
    // the check fails, the backend's own code and message are replaced by the internal error.
    StatusInfo info;
    if (!DecodeStatusDetails(status.Details, info)) {
        return {CodeInternal,
                "grpc: the reply's grpc-status-details-bin is not a google.rpc.Status",
                {}};
    }
    return status;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off escape such as "a%4" is copied as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = ascii::HexValue(text[i + 1]);
            int lo = ascii::HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits, and the loop's increment skips the "%". Decoded output is
                // not scanned again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        // After a malformed escape only the "%" is copied, and scanning resumes at the next
        // character, so "%%41" becomes "%A".
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace gw::server_grpc
