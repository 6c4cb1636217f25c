// Close codes accepted from peers, the close error's text and the close frame's payload.
#include "server/websocket/close.hpp"

#include <cstdint>

namespace gw::server::websocket {

namespace {

// Turns close codes into error texts, errors and wire payloads, and decides which codes a peer may
// send. CloseError builds its message through CloseErrorText, which asks closeName for the
// parenthesised name and leaves that part out when the answer is empty. Naming and acceptance are
// separate tables: 1005, 1006 and 1015 have names but are refused from a peer, while 1012 and 1013
// are accepted but nameless. No state is kept between calls.
std::string_view closeName(int code) {
    switch (code) {
        case CloseNormalClosure:
            return "(normal)";
        case CloseGoingAway:
            return "(going away)";
        case CloseProtocolError:
            return "(protocol error)";
        case CloseUnsupportedData:
            return "(unsupported data)";
        case CloseNoStatusReceived:
            return "(no status)";
        case CloseAbnormalClosure:
            return "(abnormal closure)";
        case CloseInvalidFramePayloadData:
            return "(invalid payload data)";
        case ClosePolicyViolation:
            return "(policy violation)";
        case CloseMessageTooBig:
            return "(message too big)";
        case CloseMandatoryExtension:
            return "(mandatory extension missing)";
        case CloseInternalServerErr:
            return "(internal server error)";
        case CloseTLSHandshake:
            return "(TLS handshake error)";
        default:
            return {};
    }
}

}  // namespace

bool IsAcceptedCloseCode(int code) {
    switch (code) {
        case CloseNormalClosure:
        case CloseGoingAway:
        case CloseProtocolError:
        case CloseUnsupportedData:
        case CloseInvalidFramePayloadData:
        case ClosePolicyViolation:
        case CloseMessageTooBig:
        case CloseMandatoryExtension:
        case CloseInternalServerErr:
        case CloseServiceRestart:
        case CloseTryAgainLater:
            return true;
        // 1004, 1005 and 2999 end up here and give false; 3000 and 4999 both count as inside.
        default:
            // 3000-3999 are registered with IANA, 4000-4999 are private use.
            return code >= 3000 && code <= 4999;
    }
}

std::string CloseErrorText(int code, std::string_view text) {
    std::string out = "websocket: close " + std::to_string(code);
    // Code 1012 has no name, so with the text "bye" the result is "websocket: close 1012: bye".
    if (auto name = closeName(code); !name.empty()) {
        out += ' ';
        out += name;
    }
    if (!text.empty()) {
        out += ": ";
        out += text;
    }
    return out;
}

Err CloseError(int code, std::string_view text) {
    return Err(ErrKind::CloseReceived, CloseErrorText(code, text), code);
}

Err ProtocolError(std::string_view reason) {
    return Err(ErrKind::Violation, "websocket: " + std::string(reason));
}

std::string FormatCloseMessage(int code, std::string_view text) {
    // 1005 means that no code was sent, so it must not go on the wire; the text is dropped with
    // it.
    if (code == CloseNoStatusReceived) {
        return {};
    }
    std::string out;
    out.reserve(2 + text.size());
    // High byte first: 1000 is 0x03e8 and gives the bytes 03 e8. The text is appended unmeasured,
    // and the 125-byte control limit leaves room for 123 bytes of it.
    out += static_cast<char>((code >> 8) & 0xff);
    out += static_cast<char>(code & 0xff);
    out += text;
    return out;
}

}  // namespace gw::server::websocket
