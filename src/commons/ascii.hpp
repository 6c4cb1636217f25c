// ASCII character helpers shared by the parsers: digits, hex digits, letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::ascii {

[[nodiscard]] constexpr bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/// The value of a hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[nodiscard]] constexpr char ToLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` without the spaces and tabs at either end (HTTP's optional white space).
[[nodiscard]] constexpr std::string_view TrimBlanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

/// `s` with its ASCII letters in lower case; other bytes unchanged.
[[nodiscard]] inline std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ToLower(c);
    }
    return out;
}

/// Whether two texts are equal when ASCII letter case is ignored.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace gw::ascii
