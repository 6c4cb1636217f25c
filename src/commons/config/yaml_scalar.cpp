// What a YAML 1.1 plain scalar means: null, boolean, integer, float or text.
#include "commons/config/yaml_scalar.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "commons/ascii.hpp"

namespace gw::configurator::yaml {
namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
    for (std::string_view v : set) {
        if (s == v) {
            return true;
        }
    }
    return false;
}

// Digits of one base, at least one, as a magnitude; nothing on overflow or a bad digit.
std::optional<std::uint64_t> magnitude(std::string_view s, int base) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto ubase = static_cast<std::uint64_t>(base);
    for (char c : s) {
        const int d = ascii::HexValue(c);
        if (d < 0 || d >= base) {
            return std::nullopt;
        }
        if (v >
            (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / ubase) {
            return std::nullopt;
        }
        v = v * ubase + static_cast<std::uint64_t>(d);
    }
    return v;
}

// The magnitude after the base prefix: "0x" hexadecimal, a leading "0" octal
// ("0" alone is zero), otherwise decimal.
std::optional<std::uint64_t> prefixedMagnitude(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        return magnitude(s.substr(2), 16);
    }
    if (s.size() >= 2 && s[0] == '0') {
        return magnitude(s.substr(1), 8);
    }
    return magnitude(s, 10);
}

std::optional<std::int64_t> signedFrom(bool negative, std::optional<std::uint64_t> m) {
    if (!m) {
        return std::nullopt;
    }
    constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*m > maxPos + 1) {
            return std::nullopt;
        }
        return *m == maxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*m);
    }
    if (*m > maxPos) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*m);
}

// A signed integer with an optional sign, in the given base (0: by prefix).
std::optional<std::int64_t> parseSigned(std::string_view s, int base) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    return signedFrom(negative, base == 0 ? prefixedMagnitude(s) : magnitude(s, base));
}

// An unsigned integer: no sign at all.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base) {
    if (s.empty() || s[0] == '+' || s[0] == '-') {
        return std::nullopt;
    }
    return base == 0 ? prefixedMagnitude(s) : magnitude(s, base);
}

// [sign] digits [. digits] [(e|E)(+|-) digits], with at least one digit after
// a point, or at least one digit when there is none.
bool floatPattern(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t intDigits = 0;
    while (i < n && ascii::IsDigit(s[i])) {
        ++i, ++intDigits;
    }
    if (i < n && s[i] == '.') {
        ++i;
        std::size_t fracDigits = 0;
        while (i < n && ascii::IsDigit(s[i])) {
            ++i, ++fracDigits;
        }
        if (fracDigits == 0) {
            return false;
        }
    } else if (intDigits == 0) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i >= n || (s[i] != '+' && s[i] != '-')) {
            return false;
        }
        ++i;
        std::size_t expDigits = 0;
        while (i < n && ascii::IsDigit(s[i])) {
            ++i, ++expDigits;
        }
        if (expDigits == 0) {
            return false;
        }
    }
    return i == n;
}

// A decimal float that strtod reads whole and that does not overflow.
std::optional<double> parseFloat(const std::string& s) {
    if (s.empty()) {
        return std::nullopt;
    }
    // Only decimal forms reach here; strtod's hexadecimal and inf/nan forms
    // cannot, since the callers checked the first character or the pattern.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) {
        return std::nullopt;
    }
    if (errno == ERANGE && std::isinf(v)) {
        return std::nullopt;
    }
    return v;
}

Scalar ofBool(bool v) {
    return Scalar{Scalar::Type::Bool, v, 0, 0, 0};
}

Scalar ofInt(std::int64_t v) {
    return Scalar{Scalar::Type::Int, false, v, 0, 0};
}

Scalar ofUint(std::uint64_t v) {
    return Scalar{Scalar::Type::Uint, false, 0, v, 0};
}

Scalar ofFloat(double v) {
    return Scalar{Scalar::Type::Float, false, 0, 0, v};
}

Scalar ofText() {
    return Scalar{Scalar::Type::Text, false, 0, 0, 0};
}
}  // namespace

Scalar ResolvePlain(std::string_view s) {
    if (oneOf(s, {"", "~", "null", "Null", "NULL"})) {
        return Scalar{};
    }
    if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return ofBool(true);
    }
    if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return ofBool(false);
    }
    if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
        return ofFloat(std::numeric_limits<double>::quiet_NaN());
    }
    if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
        return ofFloat(std::numeric_limits<double>::infinity());
    }
    if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
        return ofFloat(-std::numeric_limits<double>::infinity());
    }
    const char c = s[0];
    if (ascii::IsDigit(c) || c == '+' || c == '-') {
        std::string plain;
        plain.reserve(s.size());
        for (char ch : s) {
            if (ch != '_') {
                plain += ch;
            }
        }
        if (auto v = parseSigned(plain, 0)) {
            return ofInt(*v);
        }
        if (auto v = parseUnsigned(plain, 0)) {
            return ofUint(*v);
        }
        if (floatPattern(plain)) {
            if (auto v = parseFloat(plain)) {
                return ofFloat(*v);
            }
        }
        const std::string_view p = plain;
        if (p.starts_with("0b")) {
            if (auto v = parseSigned(p.substr(2), 2)) {
                return ofInt(*v);
            }
            if (auto v = parseUnsigned(p.substr(2), 2)) {
                return ofUint(*v);
            }
        } else if (p.starts_with("-0b")) {
            if (auto v = parseSigned("-" + std::string(p.substr(3)), 2)) {
                return ofInt(*v);
            }
        }
        return ofText();
    }
    if (c == '.') {
        // A decimal float such as .5 or .5e+3.
        std::string text(s);
        bool decimal = text.size() > 1;
        for (char ch : text) {
            decimal = decimal && (ascii::IsDigit(ch) || ch == '.' || ch == 'e' || ch == 'E' ||
                                  ch == '+' || ch == '-');
        }
        if (decimal) {
            if (auto v = parseFloat(text)) {
                return ofFloat(*v);
            }
        }
    }
    return ofText();
}

}  // namespace gw::configurator::yaml
