// Field descriptions: the tag grammar, values of every width, zero values and resets.
#include "commons/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::record::test {
namespace {

// Pins down how record descriptions are read and used. Tag text is searched for a key and then
// split into a name and options, integers are stored through untyped pointers with a range check
// by width, and whole records are tested for zero and reset field by field. The tag tests are
// tables in which a missing key, malformed text and an empty value give the same empty result. The
// record test works on two nested structs whose descriptions are registered before the tests use
// them.
TEST(TagLookupTest, FindsKeysAndStopsAtMalformedText) {
    struct Case {
        std::string_view tag, key, value;
    };

    for (const Case& c : {
             Case{R"(json:"addr" default:"8080")", "json", "addr"},
             Case{R"(json:"addr" default:"8080")", "default", "8080"},
             Case{R"(json:"addr")", "yaml", ""},
             Case{R"(  json:"a,omitempty"   env:"X")", "env", "X"},
             Case{R"(default:"a \"b\"" json:"k")", "json", "k"},  // escaped quotes inside
             Case{R"(json:"")", "json", ""},
             Case{R"(json "addr")", "json", ""},  // no colon
             Case{R"(json:addr)", "json", ""},    // unquoted
             Case{R"(json:"addr)", "json", ""},   // unterminated
             Case{"", "json", ""},
         }) {
        EXPECT_EQ(TagLookup(c.tag, c.key), c.value) << c.tag << " / " << c.key;
    }
}

// A reader's annotation splits into its name and its options; options match whole.
TEST(FormatTagTest, SplitsNameAndOptions) {
    struct Case {
        std::string_view tag, text, name, options;
        bool omitEmpty, inlined;
    };

    for (const Case& c : {
             Case{R"(json:"addr,omitempty")", "addr,omitempty", "addr", "omitempty", true, false},
             Case{R"(json:",omitempty,inline")", ",omitempty,inline", "", "omitempty,inline", true,
                  true},
             Case{R"(json:"a,,inline,")", "a,,inline,", "a", ",inline,", false, true},
             Case{R"(json:"-")", "-", "-", "", false, false},
             Case{R"(json:"-,")", "-,", "-", "", false, false},
             Case{R"(json:"x,omitemptyx,omit")", "x,omitemptyx,omit", "x", "omitemptyx,omit", false,
                  false},
             Case{R"(yaml:"y,omitempty")", "", "", "", false, false},
             Case{"", "", "", "", false, false},
         }) {
        const FormatTag t = ParseFormatTag(c.tag, "json");
        EXPECT_EQ(t.text, c.text) << c.tag;
        EXPECT_EQ(t.name, c.name) << c.tag;
        EXPECT_EQ(t.options, c.options) << c.tag;
        EXPECT_EQ(t.Has("omitempty"), c.omitEmpty) << c.tag;
        EXPECT_EQ(t.Has("inline"), c.inlined) << c.tag;
    }
}

TEST(StoreTest, RefusesValuesOutsideTheWidth) {
    std::uint8_t u8 = 7;
    EXPECT_TRUE(StoreUint(&u8, 8, 255));
    EXPECT_EQ(u8, 255);
    // 256 needs nine bits. The refusal has to leave the old value in place, so the next check
    // still sees 255 and not a wrapped 0.
    EXPECT_FALSE(StoreUint(&u8, 8, 256));
    EXPECT_EQ(u8, 255);
    std::int16_t i16 = 0;
    // -32768 is the lowest 16-bit value and 32768 is one past the highest, so the pair tests both
    // ends of the signed range.
    EXPECT_TRUE(StoreInt(&i16, 16, -32768));
    EXPECT_FALSE(StoreInt(&i16, 16, 32768));
    EXPECT_EQ(LoadInt(&i16, 16), -32768);
    std::uint64_t u64 = 0;
    EXPECT_TRUE(StoreUint(&u64, 64, UINT64_MAX));
    EXPECT_EQ(LoadUint(&u64, 64), UINT64_MAX);
    float f = 0;
    StoreFloat(&f, 32, 0.5);
    EXPECT_EQ(LoadFloat(&f, 32), 0.5);
}

struct Inner {
    std::string A;
    std::vector<int> L;
};
GW_RECORD(Inner, GW_FIELD(Inner, A, ""), GW_FIELD(Inner, L, ""))

struct Outer {
    Inner In;
    json::Raw R;
    double D = 0;
};
GW_RECORD(Outer, GW_FIELD(Outer, In, ""), GW_FIELD(Outer, R, ""), GW_FIELD(Outer, D, ""))

TEST(IsZeroTest, RecordsAreZeroWhenAllFieldsAre) {
    const Desc& d = DescOf<Outer>();
    Outer o;
    for (const Field& f : d.fields) {
        EXPECT_TRUE(IsZero(f, &o)) << f.name;
    }
    // One element makes the list non-zero even though that element is 0: the length counts, not
    // the content.
    o.In.L = {0};
    // The text null still counts as a present raw value, so the field is not zero.
    o.R = json::Raw("null");
    // Negative zero compares equal to 0.0 and is still expected to count as zero, although its
    // sign bit is set.
    o.D = -0.0;
    EXPECT_FALSE(IsZero(d.fields[0], &o));
    EXPECT_FALSE(IsZero(d.fields[1], &o));
    EXPECT_TRUE(IsZero(d.fields[2], &o));
    ResetRecord(d, &o);
    EXPECT_TRUE(o.In.L.empty());
    EXPECT_FALSE(o.R.present());
}

}  // namespace
}  // namespace gw::record::test
