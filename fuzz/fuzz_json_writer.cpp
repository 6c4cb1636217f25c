// The JSON writer on arbitrary bytes: AppendString always yields one valid
// JSON string of valid UTF-8 with no raw control characters, <, >, &, U+2028
// or U+2029, which reads back as the input with bad bytes as U+FFFD;
// AppendCompact appends nothing on failure and keeps the value's meaning
// (checked against Boost.JSON); AppendBase64 agrees with Beast's encoder.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/src.hpp>  // Boost.JSON as the reference parser (header-only build)

#include "commons/json/scanner.hpp"
#include "commons/json/writer.hpp"
#include "commons/utf8.hpp"

namespace {

namespace scan = gw::json::scan;

void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

// The input with each byte that is not part of valid UTF-8 as U+FFFD.
std::string repaired(std::string_view s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const int len = gw::utf8::Length(p + i, s.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const int len = gw::utf8::Length(p + i, s.size() - i);
        if (len == 0) {
            return false;
        }
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Boost.JSON's reading of a text; nothing when it refuses the text.
std::optional<boost::json::value> boostParse(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = scan::kMaxDepth;
    opt.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec, {}, opt);
    if (ec) {
        return std::nullopt;
    }
    return v;
}

// Deep equality, with doubles compared loosely: Boost.JSON 1.81 may round a
// number at the very end of its input differently from the same number
// followed by whitespace, and compaction drops that whitespace.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double();
        const double y = b.get_double();
        // Boost.JSON 1.81 reads a zero with a huge exponent (0e400) as NaN:
        // the same text gives NaN on both sides.
        if (std::isnan(x) && std::isnan(y)) {
            return true;
        }
        return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!sameValue(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) {
            return false;
        }
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->key() != j->key() || !sameValue(i->value(), j->value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // strings
    std::string quoted;
    gw::json::AppendString(quoted, in);
    const auto span = scan::Whole(quoted);
    check(span && span->begin == 0 && span->end == quoted.size());
    check(validUtf8(quoted));
    check(quoted.find("\xE2\x80\xA8") == std::string::npos &&
          quoted.find("\xE2\x80\xA9") == std::string::npos);
    for (char c : quoted) {
        check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
    }
    std::string back;
    scan::AppendUnescaped(back, std::string_view(quoted).substr(1, quoted.size() - 2));
    check(back == repaired(in));
    const auto parsed = boostParse(quoted);
    check(parsed && parsed->is_string() && std::string_view(parsed->as_string()) == back);

    // raw values
    std::string compact = "keep";
    const auto appended = gw::json::AppendCompact(compact, in);
    check(appended.has_value() == scan::Whole(in).has_value());
    if (!appended) {
        check(compact == "keep");
    } else {
        const std::string_view out = std::string_view(compact).substr(4);
        if (const auto original = boostParse(in)) {
            const auto reparsed = boostParse(out);
            check(reparsed && sameValue(*reparsed, *original));
        }
    }

    // Base64
    std::string b64;
    gw::json::AppendBase64(b64, in);
    std::string ref(boost::beast::detail::base64::encoded_size(in.size()), '\0');
    ref.resize(boost::beast::detail::base64::encode(ref.data(), in.data(), in.size()));
    check(b64 == ref);
    return 0;
}
