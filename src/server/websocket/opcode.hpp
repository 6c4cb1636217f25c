// The RFC 6455 opcodes, which are also the message types of a connection.
#pragma once

namespace gw::server::websocket {

/// Message types are the RFC 6455 opcodes; a continuation frame carries the
/// rest of a fragmented message.
enum MessageType : int {
    ContinuationFrame = 0,
    TextMessage = 1,
    BinaryMessage = 2,
    CloseMessage = 8,
    PingMessage = 9,
    PongMessage = 10,
};

}  // namespace gw::server::websocket
