// The validating JSON scanner and the unescaping of string literals.
#include "commons/json/scanner.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "commons/ascii.hpp"
#include "commons/utf8.hpp"

namespace gw::json::scan {
namespace {

// Checks JSON text in one forward pass and turns string literals back into their bytes. First and
// Whole run a Scanner, whose value() loop drives key(), string(), number() and literal() over one
// shared position; each leaves it just past what it accepted, and the first error ends the run.
// When the caller passes Members, the same pass also notes where the top-level keys and values
// stand. SkipValue and AppendUnescaped check no grammar, so they must only be given text that the
// scanner has accepted.
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes that end a run of plain string content: the quote, the backslash and
// the control characters, which RFC 8259 does not allow unescaped.
constexpr std::array<bool, 256> kStringStop = [] {
    // string() skips words with WordRun before it consults this table, so both must stop at the
    // same bytes. A byte added here alone would be passed over whenever it fell inside a skipped
    // word.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = true;
    }
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// The byte at `pos` is read without a check, so callers test for the end of the text first and
// report that case as kUnexpectedEnd.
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

    // The span leaves out the whitespace on both sides: for "  12 " the value starts at 2 and ends
    // at 4.
    Result<Span> run() {
        skipWs();
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        const std::size_t begin = pos;
        if (auto r = value(); !r) {
            return r.error();
        }
        return Span{begin, pos};
    }

  private:
    std::string_view s;
    std::size_t pos = 0;
    int depth = 0;
    Members* members;
    // Bit d tells whether level d is an object; set by push before it is read.
    std::array<std::uint64_t, (kMaxDepth + 63) / 64>
        inObject;  // NOLINT(cppcoreguidelines-pro-type-member-init)

    // Depth 1 covers a top-level array as well as an object, so the caller must also know that it
    // is in an object. key() knows this by being called, while value() asks topIsObject().
    [[nodiscard]] bool recording() const noexcept {
        return members != nullptr && depth == 1 && members->complete;
    }

    void skipWs() noexcept {
        while (pos < s.size() && IsSpace(s[pos])) {
            ++pos;
        }
    }

    // Levels count from 0 for the outermost container, so the new one uses bit `depth` before
    // depth is raised. With depth 70 that is bit 6 of word 1.
    bool push(bool object) {
        if (depth == kMaxDepth) {
            return false;
        }
        const auto bit = std::uint64_t{1} << (depth % 64);
        if (object) {
            inObject[depth / 64] |= bit;
        } else {
            // The bit must be cleared, not left alone: the array starts uninitialised, and an
            // object closed earlier at this level leaves its bit set, as the first element does in
            // [{},[]].
            inObject[depth / 64] &= ~bit;
        }
        ++depth;
        return true;
    }

    // Needs a depth of at least 1, because at 0 the shift count would be negative. value() tests
    // for depth 0 before it asks.
    [[nodiscard]] bool topIsObject() const noexcept {
        const int d = depth - 1;
        return (inObject[d / 64] >> (d % 64)) & 1U;
    }

    // Reads an object key and its colon; pos is at the key's opening quote.
    Result<void> key() {
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        if (s[pos] != '"') {
            // an object member must start with a string key
            return invalidChar(s, pos, "looking for beginning of object key string");
        }
        const std::size_t keyBegin = pos + 1;
        if (auto r = string(); !r) {
            return r;
        }
        // string() stops after the closing quote, so one less gives the end of the key's content.
        // In {"ab":1} the key spans [2,4) and the value is recorded as starting at 6.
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
                // Once the room is full, recording stops for good while scanning goes on. The
                // entries already stored stay valid, but they cover only the first members of the
                // object.
                members->complete = false;
            } else {
                // count is not raised yet: the member counts only once value() has filled in its
                // end.
                members->room[members->count] = Member{{keyBegin, keyEnd}, {pos, 0}};
            }
        }
        return Ok();
    }

    // Handles nesting by looping instead of calling itself. The outer loop reads one value or
    // opens a container; the inner loop runs after a finished value and closes containers until a
    // comma asks for another value or depth reaches 0.
    Result<void> value() {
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
                    // The closing brace is accepted here only as the end of an empty object. After
                    // a comma key() demands a quote, so {"a":1,} fails at the brace.
                    if (pos < s.size() && s[pos] == '}') {
                        ++pos;
                        --depth;
                        break;
                    }
                    if (auto r = key(); !r) {
                        return r;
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
                    if (auto r = string(); !r) {
                        return r;
                    }
                    break;
                case 't':
                    if (auto r = literal("true"); !r) {
                        return r;
                    }
                    break;
                case 'f':
                    if (auto r = literal("false"); !r) {
                        return r;
                    }
                    break;
                case 'n':
                    if (auto r = literal("null"); !r) {
                        return r;
                    }
                    break;
                default:
                    if (s[pos] == '-' || ascii::IsDigit(s[pos])) {
                        if (auto r = number(); !r) {
                            return r;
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
                    return Ok();
                }
                // This must come before the whitespace skip below, so that the recorded value ends
                // at its own last byte. A nested container gets here after its closing bracket has
                // lowered depth back to 1.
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
                        if (auto r = key(); !r) {
                            return r;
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
                    // Leaves only the inner loop; the outer one then demands a value, so a
                    // trailing comma as in [1,] fails at the bracket.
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

    // value() has already matched the first letter, so the comparison starts at the second.
    // Nothing is checked behind the word: truex succeeds here, and the x is refused inside a
    // container or by Whole, but ignored by First.
    Result<void> literal(std::string_view word) {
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
        return Ok();
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    Result<void> number() {
        // Demands at least one digit before it consumes the rest, so 1. and 2e+ are errors and not
        // shortened numbers.
        auto digits = [this](std::string_view context) -> Result<void> {
            if (pos == s.size()) {
                return Err(kUnexpectedEnd);
            }
            if (!ascii::IsDigit(s[pos])) {
                return invalidChar(s, pos, context);
            }
            while (pos < s.size() && ascii::IsDigit(s[pos])) {
                ++pos;
            }
            return Ok();
        };
        if (s[pos] == '-') {
            ++pos;
        }
        if (pos == s.size()) {
            return Err(kUnexpectedEnd);
        }
        // For 012 the number ends after the 0, and the 1 is left for whatever checks the text
        // behind the value.
        if (s[pos] == '0') {
            // no leading zeros: 0 stands alone before the fraction
            ++pos;
        } else if (auto r = digits("in numeric literal"); !r) {
            return r;
        }
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (auto r = digits("after decimal point in numeric literal"); !r) {
                return r;
            }
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
                ++pos;
            }
            if (auto r = digits("in exponent of numeric literal"); !r) {
                return r;
            }
        }
        return Ok();
    }

    // pos at the opening quote; leaves pos past the closing one. Bytes that
    // are not valid UTF-8 are let through: the reader maps them to U+FFFD.
    Result<void> string() {
        ++pos;
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        for (;;) {
            // WordRun stops before a word that holds a stop byte, or when fewer than eight bytes
            // remain; the loop below then finds the exact position.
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
                return Ok();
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
                case 't':
                    ++pos;
                    break;
                case 'u':
                    ++pos;
                    // pos moves with i, so it ends just past the fourth digit. Surrogates are not
                    // paired here: a lone one is valid at this point, and AppendUnescaped decides
                    // what it becomes.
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The four hexadecimal digits at p (validated).
std::uint32_t hex4(const char* p) noexcept {
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9. An unchecked digit
    // would spoil the result, because HexValue is negative for a byte that is not hexadecimal.
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 4) | static_cast<std::uint32_t>(ascii::HexValue(p[i]));
    }
    return v;
}

}  // namespace

// Resets `top` so that the same Members can serve several texts. After an error it may hold
// members read before the fault, so use it only on success.
Result<Span> First(std::string_view text, Members* top) {
    if (top != nullptr) {
        top->count = 0;
        top->complete = true;
    }
    return Scanner(text, top).run();
}

// Stricter than First: "1 2" passes there but fails here at offset 2.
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

std::size_t SkipValue(std::string_view text, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Takes the index of an opening quote and returns the one after the closing quote. A backslash
    // is stepped over together with the next byte, so an escaped quote cannot end the string.
    // Validated text needs no end test.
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
        // One counter serves both bracket kinds, since validated text already pairs them
        // correctly. Strings are jumped over first, so brackets inside them do not count.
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
        // High bytes stop the run as well as backslashes, because they need the UTF-8 check below.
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
            const int len = utf8::Length(p + i, n - i);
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
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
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
                            utf8::Append(out, cp);
                            break;
                        }
                    }
                    out += kReplacement;
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    out += kReplacement;  // a low surrogate on its own
                } else {
                    utf8::Append(out, cp);
                }
                break;
            }
            default:
                out += e;
                break;  // \" \\ and \/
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
