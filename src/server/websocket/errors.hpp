// Every error text of the WebSocket side of the service, each defined once.
#pragma once

#include <string_view>

namespace gw::server::websocket {

// Errors of the connection.
inline constexpr std::string_view kErrWriteTimeout = "websocket: write timeout";
inline constexpr std::string_view kErrReadTimeout = "websocket: read timeout";
inline constexpr std::string_view kErrCloseSent = "websocket: close sent";
inline constexpr std::string_view kErrReadLimit = "websocket: read limit exceeded";
inline constexpr std::string_view kErrClosed = "websocket: use of closed network connection";
inline constexpr std::string_view kErrBadControlType = "websocket: bad control frame type";
inline constexpr std::string_view kErrBadDataType = "websocket: bad data message type";
inline constexpr std::string_view kErrControlTooLong = "websocket: invalid control frame";
/// Text of the close error of code 1006 when the peer's stream ends.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Protocol violations: the reason is the text of the 1002 close frame, and
// "websocket: " + reason the read's error.
inline constexpr std::string_view kReasonReservedBits = "unexpected reserved bits 0x";
inline constexpr std::string_view kReasonUnknownOpcode = "unknown opcode ";
inline constexpr std::string_view kReasonControlLength = "control frame length > 125";
inline constexpr std::string_view kReasonControlNotFinal = "control frame not final";
inline constexpr std::string_view kReasonContinuation = "continuation after final message frame";
inline constexpr std::string_view kReasonMessageStart = "message start before final message frame";
inline constexpr std::string_view kReasonMaskFlag = "incorrect mask flag";
inline constexpr std::string_view kReasonInvalidCloseCode = "invalid close code";
inline constexpr std::string_view kReasonCloseUTF8 = "invalid utf8 payload in close frame";

// Refusals of the opening handshake.
inline constexpr std::string_view kErrNotGET =
    "websocket: not a websocket handshake: request method is not GET";
inline constexpr std::string_view kErrNoConnectionUpgrade =
    "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header";
inline constexpr std::string_view kErrNoUpgradeWebsocket =
    "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header";
inline constexpr std::string_view kErrVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
inline constexpr std::string_view kErrOrigin = "websocket: 'Origin' header value not allowed";
inline constexpr std::string_view kErrNoKey =
    "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";
inline constexpr std::string_view kErrEarlyData =
    "websocket: client sent data before handshake is complete";

}  // namespace gw::server::websocket
