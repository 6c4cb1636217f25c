// The JSON reader on arbitrary bytes: decoding never crashes, a syntax error
// assigns nothing, error texts carry no raw control characters, everything
// Boost.JSON accepts is accepted too, and valid input survives compaction:
// it decodes to the same record, and compacting twice changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/src.hpp>  // Boost.JSON as the reference parser (header-only build)

#include "commons/json/reader.hpp"
#include "commons/json/scanner.hpp"
#include "commons/json/writer.hpp"

namespace {

using gw::json::Raw;

struct Inner {
    std::uint8_t Small = 0;
    std::string Name;
    Raw Extra;
    friend bool operator==(const Inner&, const Inner&) = default;
};
GW_RECORD(Inner, GW_FIELD(Inner, Small, R"(json:"small")"), GW_FIELD(Inner, Name, ""),
          GW_FIELD(Inner, Extra, R"(json:"extra")"))

struct Base {
    std::string Addr;
    bool Tls = false;
    friend bool operator==(const Base&, const Base&) = default;
};
GW_RECORD(Base, GW_FIELD(Base, Addr, R"(json:"addr")"), GW_FIELD(Base, Tls, ""))

struct All {
    Base B;  // embedded: read as this record's fields
    std::string Protocol;
    Raw ID;
    Raw Body;
    std::int8_t I8 = 0;
    std::int64_t I64 = 0;
    std::uint16_t U16 = 0;
    std::uint64_t U64 = 0;
    float F32 = 0;
    double F64 = 0;
    std::vector<std::string> Params;
    std::vector<Inner> List;
    std::vector<std::uint8_t> Bin;
    Inner Nested;
    friend bool operator==(const All&, const All&) = default;
};
GW_RECORD(All, GW_EMBED(All, B, ""), GW_FIELD(All, Protocol, R"(json:"protocol")"),
          GW_FIELD(All, ID, R"(json:"id")"), GW_FIELD(All, Body, R"(json:"body")"),
          GW_FIELD(All, I8, ""), GW_FIELD(All, I64, ""), GW_FIELD(All, U16, ""),
          GW_FIELD(All, U64, ""), GW_FIELD(All, F32, ""), GW_FIELD(All, F64, ""),
          GW_FIELD(All, Params, R"(json:"params")"), GW_FIELD(All, List, ""),
          GW_FIELD(All, Bin, ""), GW_FIELD(All, Nested, R"(json:"nested")"))

void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

void checkErrorText(const gw::Result<void>& read) {
    if (read) {
        return;
    }
    const gw::Err failure = read.error();  // error() gives a copy: keep it while reading it
    for (char c : failure.Error()) {
        const auto u = static_cast<unsigned char>(c);
        check(u >= 0x20 && u < 0x7F);
    }
}

// Raw values keep their text as written; compare them by their compacted form.
void compactRaw(Raw& r) {
    if (r.present()) {
        std::string out;
        check(gw::json::AppendCompact(out, r.view()).has_value());
        r.Text = std::move(out);
    }
}

void normalise(All& a) {
    compactRaw(a.ID);
    compactRaw(a.Body);
    compactRaw(a.Nested.Extra);
    for (Inner& i : a.List) {
        compactRaw(i.Extra);
    }
}

bool boostAccepts(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = gw::json::scan::kMaxDepth;
    opt.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    boost::json::monotonic_resource mr;
    (void)boost::json::parse(text, ec, &mr, opt);
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    All first;
    const auto firstRead = gw::json::DecodeFirst(text, first);
    All whole;
    const auto wholeRead = gw::json::Decode(text, whole);
    checkErrorText(firstRead);
    checkErrorText(wholeRead);

    const auto firstSpan = gw::json::scan::First(text);
    const auto wholeSpan = gw::json::scan::Whole(text);
    if (!firstSpan) {
        // a syntax error assigns nothing
        check(!firstRead && !wholeRead && first == All{} && whole == All{});
        check(!wholeSpan);
    } else {
        // the first value alone decodes the same as the first-value form
        All prefix;
        const auto prefixRead = gw::json::Decode(text.substr(0, firstSpan->end), prefix);
        check(prefix == first && prefixRead.has_value() == firstRead.has_value());
    }
    if (!wholeSpan) {
        check(!wholeRead.has_value());
        if (firstSpan) {
            check(whole == All{});
        }
    } else {
        check(firstSpan && firstSpan->end == wholeSpan->end);
        // compaction keeps the meaning and is stable
        std::string once;
        check(gw::json::AppendCompact(once, text).has_value());
        check(gw::json::scan::Whole(once).has_value());
        std::string twice;
        check(gw::json::AppendCompact(twice, once).has_value());
        check(once == twice);
        for (char c : once) {
            check(c != '<' && c != '>' && c != '&' && c != '\n' && c != '\r' && c != '\t');
        }
        All again;
        const auto againRead = gw::json::Decode(once, again);
        check(againRead.has_value() == wholeRead.has_value());
        if (!againRead) {
            check(againRead.error().Error() == wholeRead.error().Error());
        }
        normalise(whole);
        normalise(again);
        check(whole == again);
    }
    if (boostAccepts(text)) {
        check(wholeSpan.has_value());
    }
    return 0;
}
