// Close codes, the close error and the close frame's payload.
#pragma once

#include <string>
#include <string_view>

#include "commons/err.hpp"

namespace gw::server::websocket {

/// RFC 6455 close codes.
enum CloseCode : int {
    CloseNormalClosure = 1000,
    CloseGoingAway = 1001,
    CloseProtocolError = 1002,
    CloseUnsupportedData = 1003,
    CloseNoStatusReceived = 1005,
    CloseAbnormalClosure = 1006,
    CloseInvalidFramePayloadData = 1007,
    ClosePolicyViolation = 1008,
    CloseMessageTooBig = 1009,
    CloseMandatoryExtension = 1010,
    CloseInternalServerErr = 1011,
    CloseServiceRestart = 1012,
    CloseTryAgainLater = 1013,
    CloseTLSHandshake = 1015,
};

/// Whether a close code received from a peer is acceptable: 1000-1003,
/// 1007-1013 and 3000-4999.
bool IsAcceptedCloseCode(int code);

/// "websocket: close 1000 (normal): text"; the name only for the codes that
/// have one, ": text" only when the text is not empty.
std::string CloseErrorText(int code, std::string_view text);

/// The close error: its text as above, of kind CloseReceived, its code in `Err::code()`.
Err CloseError(int code, std::string_view text);

/// The error that ends a read after a protocol violation: "websocket: " + reason,
/// of kind Violation.
Err ProtocolError(std::string_view reason);

/// Payload of a close frame: the code big-endian, then the text; code 1005
/// gives an empty payload.
std::string FormatCloseMessage(int code, std::string_view text);

}  // namespace gw::server::websocket
