// The validating JSON scanner (RFC 8259 grammar) and the byte-level helpers
// that the reader and the writer share. No allocation, no tree: the scanner
// only says whether the text is valid and where the value ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "commons/err.hpp"

namespace gw::json::scan {

/// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 10000;

/// Where one value stands in a text: [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// One member of the top-level object, as the scanner met it.
struct Member {
    Span key;    // the key's literal, between its quotes
    Span value;  // the member's value
};

/// Room for the members of a top-level object, filled while scanning so that
/// the reader need not walk them a second time.
struct Members {
    std::span<Member> room;
    std::size_t count = 0;
    bool complete = true;  // false when the object had more members than room
};

/// Validates the first value of `text` (leading whitespace allowed); the
/// rest of the text is not looked at. With `top`, records the members of a
/// top-level object.
Result<Span> First(std::string_view text, Members* top = nullptr);

/// Validates a whole text: one value, with only whitespace around it.
Result<Span> Whole(std::string_view text, Members* top = nullptr);

[[nodiscard]] constexpr bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Which bytes end a run of plain string content for WordRun.
enum StopBytes : unsigned {
    kStopQuote = 1U,    // '"' and '\\'
    kStopControl = 2U,  // below 0x20
    kStopHtml = 4U,     // '<', '>' and '&'
    kStopHigh = 8U,     // 0x80 and above
};

/// Skips whole 8-byte words of p[i..n) that hold none of the `stop` bytes and
/// returns the index where a byte-by-byte look must take over.
template <unsigned stop>
[[nodiscard]] inline std::size_t WordRun(const unsigned char* p, std::size_t i,
                                         std::size_t n) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has = [](std::uint64_t w, unsigned char b) {
        const std::uint64_t x = w ^ (kOnes * b);
        return (x - kOnes) & ~x & kHigh;
    };
    while (i + 8 <= n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        std::uint64_t hit = 0;
        if constexpr ((stop & kStopQuote) != 0) {
            hit |= has(w, '"') | has(w, '\\');
        }
        if constexpr ((stop & kStopControl) != 0) {
            hit |= (w - kOnes * 0x20) & ~w & kHigh;
        }
        if constexpr ((stop & kStopHtml) != 0) {
            hit |= has(w, '<') | has(w, '>') | has(w, '&');
        }
        if constexpr ((stop & kStopHigh) != 0) {
            hit |= w & kHigh;
        }
        if (hit != 0) {
            break;
        }
        i += 8;
    }
    return i;
}

/// Offset just past the value that starts at text[pos]; the text must have
/// been validated. Strings are skipped escape-aware, containers by nesting.
std::size_t SkipValue(std::string_view text, std::size_t pos) noexcept;

/// Appends the content of a validated string literal (the text between the
/// quotes) with its escapes decoded: surrogate pairs joined, a lone surrogate
/// and each byte that is not part of valid UTF-8 read as U+FFFD.
void AppendUnescaped(std::string& out, std::string_view literal);

/// A byte of the input as error texts show it: 'x' for printable ASCII
/// other than quotes and backslash, '\xNN' for everything else.
std::string DescribeByte(unsigned char c);

}  // namespace gw::json::scan
