#include "commons/json/scanner.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "commons/ascii.hpp"

namespace gw::json::scan {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes that end a run of plain string content: the quote, the backslash and
// the control characters, which RFC 8259 does not allow unescaped.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = true;
    }
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

Err invalidChar(std::string_view text, std::size_t pos, std::string_view context) {
    std::string msg = "invalid character ";
    msg += DescribeByte(static_cast<unsigned char>(text[pos]));
    msg += ' ';
    msg += context;
    msg += " at offset ";
    msg += std::to_string(pos);
    return Err(std::move(msg));
}

// One pass over the text with an explicit stack of open containers (a bit per
// level: set for an object), so hostile nesting costs no recursion.
class Scanner {
public:
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): inObject, see there
    Scanner(std::string_view text, Members* top) : s(text), members(top) {}

    Result<Span> run() {
        skipWs();
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        const std::size_t begin = pos;
        if (auto err = value()) {
            return *err;
        }
        return Span{begin, pos};
    }

private:
    std::string_view s;
    std::size_t pos = 0;
    int depth = 0;
    Members* members;
    // Bit d tells whether level d is an object; set by push before it is read.
    std::array<std::uint64_t, (kMaxDepth + 63) / 64> inObject;  // NOLINT(cppcoreguidelines-pro-type-member-init)

    [[nodiscard]] bool recording() const noexcept {
        return members != nullptr && depth == 1 && members->complete;
    }

    void skipWs() noexcept {
        while (pos < s.size() && IsSpace(s[pos])) {
            ++pos;
        }
    }

    bool push(bool object) {
        if (depth == kMaxDepth) {
            return false;
        }
        const auto bit = std::uint64_t{1} << (depth % 64);
        if (object) {
            inObject[depth / 64] |= bit;
        } else {
            inObject[depth / 64] &= ~bit;
        }
        ++depth;
        return true;
    }

    [[nodiscard]] bool topIsObject() const noexcept {
        const int d = depth - 1;
        return (inObject[d / 64] >> (d % 64)) & 1U;
    }

    // Reads an object key and its colon; pos is at the key's opening quote.
    MaybeErr key() {
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        if (s[pos] != '"') {
            // an object member must start with a string key
            return invalidChar(s, pos, "looking for beginning of object key string");
        }
        const std::size_t keyBegin = pos + 1;
        if (auto err = string()) {
            return err;
        }
        const std::size_t keyEnd = pos - 1;
        skipWs();
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        if (s[pos] != ':') {
            return invalidChar(s, pos, "after object key");
        }
        ++pos;
        skipWs();
        if (recording()) {
            if (members->count == members->room.size()) {
                members->complete = false;
            } else {
                members->room[members->count] = Member{{keyBegin, keyEnd}, {pos, 0}};
            }
        }
        return {};
    }

    MaybeErr value() {
        for (;;) {
            // pos is at the start of a value (whitespace already skipped)
            if (pos == s.size()) {
                return Err(kUnexpectedEnd);
            }
            bool scalarDone = true;
            switch (s[pos]) {
                case '{':
                    if (!push(true)) {
                        return Err("exceeded max depth of " + std::to_string(kMaxDepth) +
                                   " nested values at offset " + std::to_string(pos));
                    }
                    ++pos;
                    skipWs();
                    if (pos < s.size() && s[pos] == '}') {
                        ++pos;
                        --depth;
                        break;
                    }
                    if (auto err = key()) {
                        return err;
                    }
                    scalarDone = false;
                    break;
                case '[':
                    if (!push(false)) {
                        return Err("exceeded max depth of " + std::to_string(kMaxDepth) +
                                   " nested values at offset " + std::to_string(pos));
                    }
                    ++pos;
                    skipWs();
                    if (pos < s.size() && s[pos] == ']') {
                        ++pos;
                        --depth;
                        break;
                    }
                    scalarDone = false;
                    break;
                case '"':
                    if (auto err = string()) {
                        return err;
                    }
                    break;
                case 't':
                    if (auto err = literal("true")) {
                        return err;
                    }
                    break;
                case 'f':
                    if (auto err = literal("false")) {
                        return err;
                    }
                    break;
                case 'n':
                    if (auto err = literal("null")) {
                        return err;
                    }
                    break;
                default:
                    if (s[pos] == '-' || ascii::IsDigit(s[pos])) {
                        if (auto err = number()) {
                            return err;
                        }
                        break;
                    }
                    return invalidChar(s, pos, "looking for beginning of value");
            }
            if (!scalarDone) {
                continue;  // inside a new container: its first value follows
            }
            // A value has ended: close containers until one expects more.
            for (;;) {
                if (depth == 0) {
                    return {};
                }
                if (recording() && topIsObject()) {
                    // the value of a top-level member ends here
                    members->room[members->count++].value.end = pos;
                }
                skipWs();
                if (pos == s.size()) {
                    return Err(kUnexpectedEnd);
                }
                const char c = s[pos];
                if (topIsObject()) {
                    if (c == ',') {
                        ++pos;
                        skipWs();
                        if (auto err = key()) {
                            return err;
                        }
                        break;
                    }
                    if (c == '}') {
                        ++pos;
                        --depth;
                        continue;
                    }
                    return invalidChar(s, pos, "after object key:value pair");
                }
                if (c == ',') {
                    ++pos;
                    skipWs();
                    break;
                }
                if (c == ']') {
                    ++pos;
                    --depth;
                    continue;
                }
                return invalidChar(s, pos, "after array element");
            }
        }
    }

    MaybeErr literal(std::string_view word) {
        // true, false and null are spelled exactly, in lower case
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (pos + i == s.size()) {
                return Err(kUnexpectedEnd);
            }
            if (s[pos + i] != word[i]) {
                std::string context = "in literal ";
                context += word;
                context += " (expecting '";
                context += word[i];
                context += "')";
                return invalidChar(s, pos + i, context);
            }
        }
        pos += word.size();
        return {};
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    MaybeErr number() {
        auto digits = [this](std::string_view context) -> MaybeErr {
            if (pos == s.size()) {
                return Err(kUnexpectedEnd);
            }
            if (!ascii::IsDigit(s[pos])) {
                return invalidChar(s, pos, context);
            }
            while (pos < s.size() && ascii::IsDigit(s[pos])) {
                ++pos;
            }
            return {};
        };
        if (s[pos] == '-') {
            ++pos;
        }
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        if (s[pos] == '0') {
            // no leading zeros: 0 stands alone before the fraction
            ++pos;
        } else if (auto err = digits("in numeric literal")) {
            return err;
        }
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (auto err = digits("after decimal point in numeric literal")) {
                return err;
            }
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
                ++pos;
            }
            if (auto err = digits("in exponent of numeric literal")) {
                return err;
            }
        }
        return {};
    }

    // pos at the opening quote; leaves pos past the closing one. Bytes that
    // are not valid UTF-8 are let through: the reader maps them to U+FFFD.
    MaybeErr string() {
        ++pos;
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        for (;;) {
            pos = WordRun<kStopQuote | kStopControl>(p, pos, s.size());
            while (pos < s.size() && !kStringStop[p[pos]]) {
                ++pos;
            }
            if (pos == s.size()) {
                return Err(kUnexpectedEnd);
            }
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                return {};
            }
            if (c != '\\') {
                // control characters must be escaped inside strings
                return invalidChar(s, pos, "in string literal");
            }
            ++pos;
            if (pos == s.size()) {
                return Err(kUnexpectedEnd);
            }
            switch (s[pos]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': ++pos; break;
                case 'u':
                    ++pos;
                    for (int i = 0; i < 4; ++i, ++pos) {
                        if (pos == s.size()) {
                            return Err(kUnexpectedEnd);
                        }
                        if (ascii::HexValue(s[pos]) < 0) {
                            // \u takes exactly four hexadecimal digits
                            return invalidChar(s, pos, "in \\u hexadecimal character escape");
                        }
                    }
                    break;
                default:
                    // only the escapes of RFC 8259, section 7
                    return invalidChar(s, pos, "in string escape code");
            }
        }
    }
};

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The four hexadecimal digits at p (validated).
std::uint32_t hex4(const char* p) noexcept {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 4) | static_cast<std::uint32_t>(ascii::HexValue(p[i]));
    }
    return v;
}

}  // namespace

Result<Span> First(std::string_view text, Members* top) {
    if (top != nullptr) {
        top->count = 0;
        top->complete = true;
    }
    return Scanner(text, top).run();
}

Result<Span> Whole(std::string_view text, Members* top) {
    auto span = First(text, top);
    if (!span) {
        return span;
    }
    std::size_t pos = span->end;
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    if (pos != text.size()) {
        // a whole text holds one value and nothing but whitespace after it
        return invalidChar(text, pos, "after top-level value");
    }
    return span;
}

int Utf8Len(const unsigned char* p, std::size_t avail) noexcept {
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

std::size_t SkipValue(std::string_view text, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto skipString = [&](std::size_t i) {
        ++i;
        for (;;) {
            i = WordRun<kStopQuote>(p, i, text.size());
            if (text[i] == '"') {
                return i + 1;
            }
            i += text[i] == '\\' ? 2 : 1;
        }
    };
    const char c = text[pos];
    if (c == '"') {
        return skipString(pos);
    }
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        for (;;) {
            const char d = text[pos];
            if (d == '"') {
                pos = skipString(pos);
                continue;
            }
            ++pos;
            if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return pos;
            }
        }
    }
    // a literal or a number: letters, digits, signs and the decimal point
    while (pos < text.size()) {
        const char d = text[pos];
        if (!((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
              d == '-' || d == '+' || d == '.')) {
            break;
        }
        ++pos;
    }
    return pos;
}

void AppendUnescaped(std::string& out, std::string_view literal) {
    const auto* p = reinterpret_cast<const unsigned char*>(literal.data());
    const std::size_t n = literal.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = WordRun<kStopQuote | kStopHigh>(p, i, n);
        while (run < n && p[run] != '\\' && p[run] < 0x80) {
            ++run;
        }
        out.append(literal.data() + i, run - i);
        i = run;
        if (i == n) {
            break;
        }
        if (p[i] >= 0x80) {
            const int len = Utf8Len(p + i, n - i);
            if (len == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(literal.data() + i, static_cast<std::size_t>(len));
                i += static_cast<std::size_t>(len);
            }
            continue;
        }
        // an escape (validated: the scanner accepted this literal)
        const char e = literal[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(literal.data() + i);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // a high surrogate counts only with a low one right after it
                    if (i + 6 <= n && literal[i] == '\\' && literal[i + 1] == 'u') {
                        const std::uint32_t lo = hex4(literal.data() + i + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                            appendUtf8(out, cp);
                            break;
                        }
                    }
                    out += kReplacement;
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    out += kReplacement;  // a low surrogate on its own
                } else {
                    appendUtf8(out, cp);
                }
                break;
            }
            default: out += e; break;  // \" \\ and \/
        }
    }
}

std::string DescribeByte(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string d = "'";
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '"' && c != '\\') {
        d += static_cast<char>(c);
    } else {
        d += "\\x";
        d += kHex[c >> 4];
        d += kHex[c & 0xF];
    }
    d += '\'';
    return d;
}

}  // namespace gw::json::scan
