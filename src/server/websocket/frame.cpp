// The frame header parser's checks, masking, and the frame header writer.
#include "server/websocket/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "commons/utf8.hpp"
#include "server/websocket/close.hpp"
#include "server/websocket/errors.hpp"

namespace gw::server::websocket::frame {

namespace {

// Turns raw bytes into checked frame headers, and writes headers and whole frames, without
// touching a socket. Parser::Feed gathers bytes in buf_ until need_ is reached, and need_ grows in
// stages: two bytes, then any extended length, then four more for the masking key. checkFirstTwo
// applies the opcode rules at the first stage and finish applies the read limit at the last.
// inMessage_ and messageLength_ outlive a single header because they describe the message its
// frames form. Violation and TooBig are final states: Feed then takes nothing more.
constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kRsvBits = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;

// Lowercase digits without leading zeros; the do-while makes 0 give "0" rather than an empty
// string. The lowest digit comes out first, so each goes in front: 0x40 yields "0", then "40".
std::string hex(unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v & 0xf]);
        v >>= 4;
    } while (v != 0);
    return out;
}

std::size_t extendedSize(std::uint8_t len7) {
    if (len7 == 126) {
        return 2;
    }
    return len7 == 127 ? 8 : 0;
}

}  // namespace

void Parser::violation(std::string reason) {
    reason_ = std::move(reason);
    state_ = State::Violation;
}

// Resets header_ so that no key or length of the previous frame survives, then sets need_ to 2, 4
// or 10. On false the state is already Violation and the caller must stop.
bool Parser::checkFirstTwo() {
    const std::uint8_t b0 = buf_[0];
    const std::uint8_t b1 = buf_[1];
    header_ = Header{};
    header_.Fin = (b0 & kFinBit) != 0;
    header_.Opcode = b0 & 0x0f;
    header_.Masked = (b1 & kMaskBit) != 0;
    const std::uint8_t len7 = b1 & 0x7f;

    // No extension is ever negotiated, so every reserved bit must be clear.
    if (const unsigned rsv = b0 & kRsvBits; rsv != 0) {
        violation(std::string(kReasonReservedBits) + hex(rsv));
        return false;
    }
    switch (header_.Opcode) {
        // These cases leave inMessage_ and messageLength_ alone, so a ping between two fragments
        // does not disturb the message around it.
        case CloseMessage:
        case PingMessage:
        case PongMessage:
            // Control frames carry at most 125 bytes and are never fragmented.
            if (len7 > kMaxControlPayload) {
                violation(std::string(kReasonControlLength));
                return false;
            }
            if (!header_.Fin) {
                violation(std::string(kReasonControlNotFinal));
                return false;
            }
            break;
        case TextMessage:
        case BinaryMessage:
            // A new message may start only after the previous one's final frame.
            if (inMessage_) {
                violation(std::string(kReasonMessageStart));
                return false;
            }
            inMessage_ = !header_.Fin;
            messageLength_ = 0;
            break;
        case ContinuationFrame:
            // A continuation needs a fragmented message in progress.
            if (!inMessage_) {
                violation(std::string(kReasonContinuation));
                return false;
            }
            // messageLength_ is not reset here, which makes the read limit cover all fragments
            // together.
            inMessage_ = !header_.Fin;
            break;
        default:
            violation(std::string(kReasonUnknownOpcode) + std::to_string(header_.Opcode));
            return false;
    }
    header_.Length = len7;
    need_ = static_cast<std::uint8_t>(2 + extendedSize(len7));
    return true;
}

void Parser::finish() {
    if (!header_.IsControl()) {
        // The read limit bounds the sum of a message's data frame lengths and
        // is checked before any payload is read. A length with the top bit
        // set is beyond every limit (RFC 6455 requires that bit to be zero).
        constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
        // The sum cannot wrap: the new length is below 2^63 once the first test fails, and so is
        // messageLength_, since reaching kTop ends parsing.
        const bool overflow = header_.Length >= kTop || messageLength_ + header_.Length >= kTop;
        messageLength_ = overflow ? kTop : messageLength_ + header_.Length;
        // With a limit of 100, data frames of 60 and 40 bytes pass, and one further byte gives
        // TooBig. The sign test comes before the cast, which would turn a negative limit into a
        // huge one.
        if (overflow || (limit_ > 0 && messageLength_ > static_cast<std::uint64_t>(limit_))) {
            state_ = State::TooBig;
            return;
        }
    }
    state_ = State::Frame;
}

std::size_t Parser::Feed(std::string_view data) {
    if (state_ == State::Violation || state_ == State::TooBig) {
        return 0;
    }
    // The header stays readable until this next call, which starts over even when data is empty.
    // The message tracking is kept.
    if (state_ == State::Frame) {
        state_ = State::NeedMore;
        have_ = 0;
        need_ = 2;
    }
    std::size_t used = 0;
    while (used < data.size()) {
        // Taking no more than the current stage lacks keeps payload bytes out of buf_ and bounds
        // it to 2 + 8 + 4 = 14 bytes.
        const std::size_t take = std::min<std::size_t>(need_ - have_, data.size() - used);
        std::memcpy(buf_.data() + have_, data.data() + used, take);
        have_ = static_cast<std::uint8_t>(have_ + take);
        used += take;
        if (have_ < need_) {
            break;
        }
        if (have_ == 2) {
            if (!checkFirstTwo()) {
                return used;
            }
            // A length up to 125 has no extended bytes, so control falls through to the mask check
            // in the same pass.
            if (need_ > 2) {
                continue;
            }
        }
        const std::uint8_t len7 = buf_[1] & 0x7f;
        const std::size_t ext = extendedSize(len7);
        // True once per header, before the key is gathered; afterwards have_ is 6, 8 or 14 and the
        // key is copied below.
        if (have_ == 2 + ext) {
            if (ext != 0) {
                std::uint64_t len = 0;
                for (std::size_t i = 0; i < ext; ++i) {
                    // Big-endian: the bytes 01 2c give 300.
                    len = (len << 8) | buf_[2 + i];
                }
                header_.Length = len;
            }
            // A client must mask every frame it sends.
            if (!header_.Masked) {
                violation(std::string(kReasonMaskFlag));
                return used;
            }
            need_ = static_cast<std::uint8_t>(have_ + 4);
            continue;
        }
        std::memcpy(header_.Key.data(), buf_.data() + have_ - 4, 4);
        finish();
        return used;
    }
    return used;
}

std::uint64_t Mask(char* data, std::size_t size, const MaskKey& key, std::uint64_t offset) {
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(offset + i) & 3]);
    }
    // Only the position within the 4-byte key matters, so a payload can be masked in pieces: 5
    // bytes from offset 0 return 1, and the next piece starts with key[1].
    return (offset + size) & 3;
}

std::size_t WriteHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                        const std::optional<MaskKey>& key) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>((fin ? kFinBit : 0) | (opcode & 0x0f));
    const std::uint8_t maskBit = key ? kMaskBit : 0;
    // 300 is written as 126, 01, 2c; 70000 needs 127 and eight bytes, ending in 01 11 70.
    if (length <= 125) {
        out[n++] = static_cast<std::uint8_t>(maskBit | length);
    } else if (length <= std::numeric_limits<std::uint16_t>::max()) {
        out[n++] = maskBit | 126;
        out[n++] = static_cast<std::uint8_t>(length >> 8);
        out[n++] = static_cast<std::uint8_t>(length);
    } else {
        out[n++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[n++] = static_cast<std::uint8_t>(length >> shift);
        }
    }
    if (key) {
        std::memcpy(out + n, key->data(), 4);
        n += 4;
    }
    return n;
}

std::string Serialize(bool fin, std::uint8_t opcode, std::string_view payload,
                      const std::optional<MaskKey>& key) {
    std::array<std::uint8_t, kMaxHeaderSize> head{};
    const std::size_t n = WriteHeader(head.data(), fin, opcode, payload.size(), key);
    std::string out(reinterpret_cast<const char*>(head.data()), n);
    out += payload;
    if (key) {
        // Starts at n because the header itself is never masked; offset 0 is the first payload
        // byte.
        Mask(out.data() + n, payload.size(), *key, 0);
    }
    return out;
}

ClosePayload ParseClose(std::string_view payload) {
    ClosePayload out;
    if (payload.size() < 2) {
        out.Code = CloseNoStatusReceived;
        return out;
    }
    out.Code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    // A view into the caller's payload, valid only as long as those bytes are.
    out.Text = payload.substr(2);
    // The code is checked first, so a payload with both a bad code and bad text reports the code.
    // A 1005 actually sent by the peer is refused here.
    if (!IsAcceptedCloseCode(out.Code)) {
        out.Violation = kReasonInvalidCloseCode;
    } else if (!utf8::IsValid(out.Text)) {
        out.Violation = kReasonCloseUTF8;
    }
    return out;
}

}  // namespace gw::server::websocket::frame
