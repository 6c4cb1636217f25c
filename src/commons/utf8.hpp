// UTF-8: the length of one well-formed sequence, whole-text validation, and
// decoding and appending one code point; the one home of these rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::utf8 {

/// Length of the well-formed UTF-8 sequence at p[0..avail) (1 to 4), or 0
/// when the byte at p does not start one (stray continuation byte, overlong
/// form, surrogate, beyond U+10FFFF, truncated sequence). Needs avail >= 1.
[[nodiscard]] inline int Length(const unsigned char* p, std::size_t avail) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
        return i < avail && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 excludes overlong forms, ED the surrogates U+D800..U+DFFF
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 excludes overlong forms, F4 everything beyond U+10FFFF
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

/// Whether the whole text is well-formed UTF-8 (no overlong forms, no
/// surrogates, nothing beyond U+10FFFF, no truncated sequence).
[[nodiscard]] inline bool IsValid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int len = Length(p + i, n - i);
        if (len == 0) {
            return false;
        }
        i += static_cast<std::size_t>(len);
    }
    return true;
}

/// One code point read from a text: `length` bytes long, 0 when the bytes
/// there are not a well-formed sequence.
struct Decoded {
    char32_t code = 0;
    int length = 0;
};

/// Decodes the sequence at text[i] (i < text.size()).
[[nodiscard]] inline Decoded Decode(std::string_view text, std::size_t i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const int len = Length(p, text.size() - i);
    if (len == 0) {
        return {};
    }
    char32_t c = len == 1 ? p[0] : p[0] & (0xFFU >> (len + 1));
    for (int k = 1; k < len; ++k) {
        c = (c << 6) | (p[k] & 0x3FU);
    }
    return {c, len};
}

/// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void Append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace gw::utf8
