// RFC 6455 framing without I/O: the incremental frame header parser and the header writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/websocket/opcode.hpp"

namespace gw::server::websocket::frame {

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxHeaderSize = 14;

using MaskKey = std::array<std::uint8_t, 4>;

/// One parsed frame header.
struct Header {
    bool Fin = false;
    std::uint8_t Opcode = 0;
    bool Masked = false;
    MaskKey Key{};
    std::uint64_t Length = 0;

    [[nodiscard]] bool IsControl() const noexcept { return (Opcode & 0x8) != 0; }
};

/// What the parser has seen so far.
enum class State : std::uint8_t {
    NeedMore,   // the header is not complete yet
    Frame,      // a header is complete: `header()`; its payload follows
    Violation,  // a protocol violation: `reason()`; nothing more is parsed
    TooBig,     // the current message exceeds the read limit; nothing more is parsed
};

/// Parses the frame headers of a client's stream, fed in chunks of any size.
/// It tracks the message in progress (fragmentation) and the sum of the data
/// frame lengths of the current message against the read limit. The caller
/// skips or consumes each frame's payload itself, then feeds on.
///
/// Checks run in a fixed order, as soon as the bytes they need are there: the
/// reserved bits and the opcode rules at the first two bytes, the mask flag
/// after the extended length, the read limit after the masking key.
class Parser {
  public:
    explicit Parser(std::int64_t limit = 0) : limit_(limit) {}

    /// Bounds the total payload of one message; 0 or less means no bound.
    void SetLimit(std::int64_t limit) noexcept { limit_ = limit; }

    /// Consumes header bytes from `data` and gives how many it took; it never
    /// takes payload bytes. After `State::Frame` the next call starts a new header.
    std::size_t Feed(std::string_view data);

    [[nodiscard]] State state() const noexcept { return state_; }

    [[nodiscard]] const Header& header() const noexcept { return header_; }

    /// The reason of a violation, without the "websocket: " prefix.
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  private:
    void violation(std::string reason);
    bool checkFirstTwo();
    void finish();

    std::array<std::uint8_t, kMaxHeaderSize> buf_{};
    std::uint8_t have_ = 0;
    std::uint8_t need_ = 2;
    State state_ = State::NeedMore;
    bool inMessage_ = false;
    Header header_;
    std::int64_t limit_;
    std::uint64_t messageLength_ = 0;
    std::string reason_;
};

/// Applies (or removes) the masking key to `size` bytes that start at
/// position `offset` of the payload; gives the offset after them.
std::uint64_t Mask(char* data, std::size_t size, const MaskKey& key, std::uint64_t offset);

/// Writes a frame header into `out` (room for kMaxHeaderSize bytes) and gives
/// its size; with a key the header says masked and carries the key. Lengths
/// use the shortest form.
std::size_t WriteHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                        const std::optional<MaskKey>& key = std::nullopt);

/// One whole frame, masked with `key` when given (a client's frame).
std::string Serialize(bool fin, std::uint8_t opcode, std::string_view payload,
                      const std::optional<MaskKey>& key = std::nullopt);

/// A received close frame's payload, checked.
struct ClosePayload {
    int Code = 0;
    std::string_view Text;
    std::string_view Violation;  // empty when the payload is acceptable
};

/// Code 1005 and no text below two bytes; otherwise an accepted code and UTF-8 text.
ClosePayload ParseClose(std::string_view payload);

}  // namespace gw::server::websocket::frame
