// The validating JSON scanner (RFC 8259 grammar) and the byte-level helpers
// that the reader and the writer share. No allocation, no tree: the scanner
// only says whether the text is valid and where the value ends.
#pragma once

#include <cstddef>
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

/// Validates the first value of `text` (leading whitespace allowed); the
/// rest of the text is not looked at.
Result<Span> First(std::string_view text);

/// Validates a whole text: one value, with only whitespace around it.
Result<Span> Whole(std::string_view text);

[[nodiscard]] constexpr bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Length of the well-formed UTF-8 sequence at p[0..avail) (1 to 4), or 0
/// when the byte at p does not start one (stray continuation byte, overlong
/// form, surrogate, beyond U+10FFFF, truncated sequence). Needs avail >= 1.
int Utf8Len(const unsigned char* p, std::size_t avail) noexcept;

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
