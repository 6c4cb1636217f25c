// The JSON writer: strings with the service's escaping, raw values compacted, records and trees.
#include "commons/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "commons/base64.hpp"
#include "commons/json/fields.hpp"
#include "commons/json/scanner.hpp"
#include "commons/utf8.hpp"

namespace gw::json {
namespace {

using record::Desc;
using record::Field;
using record::Kind;
using record::ListOps;

// Turns described records and Value trees into compact JSON text. Encode walks a record through
// appendRecord, appendMembers and appendKind, which call each other for nested records and lists,
// while AppendValue visits a tree; both paths share the helpers for numbers, strings and raw
// values. A failing helper may leave partial text in `out`: Encode then drops its own string, and
// AppendValue cuts `out` back to where it began. In strings, <, >, & and the two line separators
// go out only as escapes.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that AppendString cannot copy as they are: the quote, the backslash,
// control characters, <, > and &, and every byte of a multi-byte sequence
// (checked for UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> kStringSpecial = [] {
    // Must name the same bytes as the four stop flags that AppendString gives to WordRun; a byte
    // marked here alone would slip through inside a skipped word.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = true;
    }
    for (int c = 0x80; c < 0x100; ++c) {
        t[c] = true;
    }
    t['"'] = true;
    t['\\'] = true;
    t['<'] = true;
    t['>'] = true;
    t['&'] = true;
    return t;
}();

// Bytes inside a string that compaction cannot copy as they are: the end of
// the string, the start of an escape, <, > and &, and the lead byte of
// U+2028/U+2029.
constexpr std::array<bool, 256> kCompactSpecial = [] {
    // WordRun has no flag for 0xE2 alone, so AppendCompact lets it stop at every high byte and
    // passes the others here. Validated strings hold no unescaped control characters.
    std::array<bool, 256> t{};
    t['"'] = true;
    t['\\'] = true;
    t['<'] = true;
    t['>'] = true;
    t['&'] = true;
    t[0xE2] = true;
    return t;
}();

void appendU00(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end lines in
// JavaScript source, so they never go out raw.
[[nodiscard]] bool isLineSeparator(const unsigned char* p, int len) noexcept {
    return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

template <class T>
void appendNumber(std::string& out, T v) {
    // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so to_chars cannot
    // run out of room and its error code is not checked.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Floating-point numbers in their shortest round-trip form: plain decimal for
// magnitudes in [1e-6, 1e21), otherwise an exponent without leading zeros
// (1e-7, 1e+21).
template <class T>
Result<void> appendFloat(std::string& out, T v) {
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity
        return Err(std::string("json: unsupported value: ") +
                   (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
    char buf[64];
    const T a = std::fabs(v);
    // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. The limits
    // are converted to T so that the float 1e-6f equals its limit and stays plain decimal.
    const bool exp = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
    const auto r = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = t.find('e');
    // to_chars writes at least two exponent digits. For 1e-07 e is 1, so the first three
    // characters and the part from index 4 give 1e-7. In 1e-10 the digit tested is 1 and nothing
    // is dropped.
    if (e != std::string_view::npos && e + 3 < t.size() + 1 && t[e + 2] == '0') {
        // e-07 -> e-7
        out.append(t.substr(0, e + 2));
        out.append(t.substr(e + 3));
    } else {
        out.append(t);
    }
    return Ok();
}

Result<void> appendRaw(std::string& out, const Raw& raw) {
    if (!raw.present()) {
        out += "null";
        return Ok();
    }
    return AppendCompact(out, raw.view());
}

Result<void> appendRecord(std::string& out, const Desc& desc, void* rec);

// `kind` and `bits` must match the real type behind `p`, because it is cast without a check.
// `desc` is used only for Kind::Record and `list` only for Kind::List.
Result<void> appendKind(std::string& out, Kind kind, int bits, const Desc* desc,
                        const ListOps* list, void* p) {
    switch (kind) {
        case Kind::Text:
            AppendString(out, *static_cast<const std::string*>(p));
            return Ok();
        case Kind::Bool:
            out += *static_cast<const bool*>(p) ? "true" : "false";
            return Ok();
        case Kind::Int:
            appendNumber(out, record::LoadInt(p, bits));
            return Ok();
        case Kind::Uint:
            appendNumber(out, record::LoadUint(p, bits));
            return Ok();
        case Kind::Float:
            if (bits == 32) {
                return appendFloat(out, *static_cast<const float*>(p));
            }
            return appendFloat(out, *static_cast<const double*>(p));
        case Kind::Raw:
            return appendRaw(out, *static_cast<const Raw*>(p));
        case Kind::Record:
            return appendRecord(out, *desc, p);
        case Kind::List: {
            // List elements are passed on without ListOps, so a list inside a list, byte lists
            // included, ends here. An empty outer list never reaches an element and is still
            // written as [].
            if (list == nullptr) {
                return Err("json: unsupported type: list of lists");
            }
            const std::size_t n = list->size(p);
            if (list->elemKind == Kind::Uint && list->elemBits == 8) {
                // a byte list is written as Base64 text
                const auto* bytes = static_cast<const char*>(n == 0 ? nullptr : list->at(p, 0));
                out += '"';
                AppendBase64(out, std::string_view(bytes, n));
                out += '"';
                return Ok();
            }
            const Desc* elemDesc = list->elemDesc();
            out += '[';
            for (std::size_t i = 0; i < n; ++i) {
                if (i != 0) {
                    out += ',';
                }
                if (auto r = appendKind(out, list->elemKind, list->elemBits, elemDesc, nullptr,
                                        list->at(p, i));
                    !r) {
                    return r;
                }
            }
            out += ']';
            return Ok();
        }
    }
    return Ok();
}

// Writes the members of `desc` (embedded records without a JSON name in
// place); `first` tells whether a member has been written yet.
Result<void> appendMembers(std::string& out, const Desc& desc, void* rec, bool& first) {
    for (const Field& f : desc.fields) {
        const fields::Info info = fields::Describe(f);
        if (info.skipped) {
            continue;
        }
        // A flattened record writes into the enclosing object and shares `first`, so commas stay
        // right even when it writes no member. This test precedes the omitEmpty one, which
        // therefore has no effect on such a field.
        if (info.flattened) {
            if (auto r = appendMembers(out, *f.desc(), f.in(rec), first); !r) {
                return r;
            }
            continue;
        }
        if (info.omitEmpty && record::IsZero(f, rec)) {
            continue;
        }
        // The comma goes before a member, not after it, because a later one may still be omitted.
        if (!first) {
            out += ',';
        }
        first = false;
        AppendString(out, info.key);
        out += ':';
        if (auto r = appendKind(out, f.kind, f.bits, f.desc(), f.list, f.in(rec)); !r) {
            return r;
        }
    }
    return Ok();
}

Result<void> appendRecord(std::string& out, const Desc& desc, void* rec) {
    out += '{';
    bool first = true;
    if (auto r = appendMembers(out, desc, rec, first); !r) {
        return r;
    }
    out += '}';
    return Ok();
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = scan::WordRun<scan::kStopQuote | scan::kStopControl | scan::kStopHtml |
                                        scan::kStopHigh>(p, i, n);
        while (run < n && !kStringSpecial[p[run]]) {
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) {
            break;
        }
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const int len = utf8::Length(p + i, n - i);
            if (len == 0) {
                // The replacement goes out as an ASCII escape, and only one byte is skipped, so
                // that a valid character right after the bad byte is kept.
                out += "\\ufffd";  // a byte that is not part of valid UTF-8
                ++i;
            } else if (isLineSeparator(p + i, len)) {
                out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s.data() + i, static_cast<std::size_t>(len));
                i += static_cast<std::size_t>(len);
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                appendU00(out, c);
                break;  // other controls and < > &
        }
        ++i;
    }
    out += '"';
}

Result<void> AppendCompact(std::string& out, std::string_view raw) {
    // Validation comes first because the loops below rely on it: the scan inside a string has no
    // end test and stops only because a closing quote is sure to follow. `raw` must not point into
    // `out`, which may move as it grows.
    auto span = scan::Whole(raw);
    if (!span) {
        return Err("json: invalid raw value: " + span.error().Error());
    }
    // Validated: outside strings only structure, literals, numbers and
    // whitespace remain; inside strings bytes are copied except <, >, & and
    // the two line separators.
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    out.reserve(out.size() + (span->end - span->begin));
    std::size_t i = span->begin;
    const std::size_t end = span->end;
    while (i < end) {
        const unsigned char c = p[i];
        if (scan::IsSpace(static_cast<char>(c))) {
            ++i;
            continue;
        }
        if (c != '"') {
            std::size_t run = i + 1;
            while (run < end && p[run] != '"' && !scan::IsSpace(static_cast<char>(p[run]))) {
                ++run;
            }
            out.append(raw.data() + i, run - i);
            i = run;
            continue;
        }
        out += '"';
        ++i;
        for (;;) {
            std::size_t run =
                scan::WordRun<scan::kStopQuote | scan::kStopHtml | scan::kStopHigh>(p, i, end);
            while (!kCompactSpecial[p[run]]) {
                ++run;
            }
            out.append(raw.data() + i, run - i);
            i = run;
            const unsigned char d = p[i];
            if (d == '"') {
                out += '"';
                ++i;
                break;
            }
            if (d == '\\') {
                out.append(raw.data() + i, 2);  // escapes are kept as written
                i += 2;
            } else if (d == 0xE2) {
                if (i + 2 < end && isLineSeparator(p + i, 3)) {
                    out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 3;
                } else {
                    // Another character that starts with 0xE2, such as the euro sign: its
                    // remaining bytes are not special and follow with the next run.
                    out += static_cast<char>(d);
                    ++i;
                }
            } else {
                appendU00(out, d);
                ++i;
            }
        }
    }
    return Ok();
}

void AppendBase64(std::string& out, std::string_view bytes) {
    base64::Append(out, bytes);
}

Result<void> AppendValue(std::string& out, const Value& v) {
    struct Visitor {
        std::string& out;

        Result<void> operator()(std::nullptr_t) const {
            out += "null";
            return Ok();
        }

        Result<void> operator()(bool b) const {
            out += b ? "true" : "false";
            return Ok();
        }

        Result<void> operator()(std::int64_t i) const {
            appendNumber(out, i);
            return Ok();
        }

        Result<void> operator()(std::uint64_t u) const {
            appendNumber(out, u);
            return Ok();
        }

        Result<void> operator()(double d) const { return appendFloat(out, d); }

        Result<void> operator()(const std::string& s) const {
            AppendString(out, s);
            return Ok();
        }

        Result<void> operator()(const Bytes& b) const {
            out += '"';
            AppendBase64(out, b.data);
            out += '"';
            return Ok();
        }

        Result<void> operator()(const Array& a) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i != 0) {
                    out += ',';
                }
                // A failing element has already removed its own text; returning here lets the
                // enclosing call cut off the bracket and the elements before it. For an array of 1
                // and NaN nothing is left.
                if (auto r = AppendValue(out, a[i]); !r) {
                    return r;
                }
            }
            out += ']';
            return Ok();
        }

        Result<void> operator()(const Object& o) const {
            out += '{';
            bool first = true;
            // Pairs are written in the order given, and a key that occurs twice is written twice.
            for (const auto& [key, value] : o) {
                if (!first) {
                    out += ',';
                }
                first = false;
                AppendString(out, key);
                out += ':';
                if (auto r = AppendValue(out, value); !r) {
                    return r;
                }
            }
            out += '}';
            return Ok();
        }

        Result<void> operator()(const Raw& r) const { return appendRaw(out, r); }
    };

    // A failure leaves nothing of this value behind.
    const std::size_t mark = out.size();
    auto r = std::visit(Visitor{out}, v.v);
    if (!r) {
        out.resize(mark);
    }
    return r;
}

// On failure the partly written text is dropped with the local string, so the caller gets either a
// complete object or an error.
Result<std::string> Encode(const record::Desc& desc, const void* record) {
    std::string out;
    // The field accessors take a mutable record; encoding only reads through them.
    if (auto r = appendRecord(out, desc, const_cast<void*>(record)); !r) {  // NOLINT
        return r.error();
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace gw::json
