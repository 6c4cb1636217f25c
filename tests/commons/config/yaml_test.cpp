// The YAML reader: scalars into every field kind, records, merges, and hostile documents.
#include "commons/config/yaml.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::configurator::yaml {
namespace {

// Serves as inline part, nested record and list element of Tagged below. The one-byte Port gives
// record tests a field that overflows above 255.
struct Inner {
    std::string Name;
    std::uint8_t Port{};
};
// With empty tags the keys are the lower-cased member names, "name" and "port".
GW_RECORD(Inner, GW_FIELD(Inner, Name, ""), GW_FIELD(Inner, Port, ""))

struct Tagged {
    std::string A;       // yaml name part
    std::string B;       // whole tag without ":"
    std::string CamelB;  // lower-cased declared name
    // Its Name and Port are read from the keys "name" and "port" of Tagged's own mapping, with no
    // level in between.
    Inner In;            // inline
    Inner Nested;
    std::vector<Inner> List;
    std::vector<std::int32_t> Numbers;
};
// A yaml tag decides the key and a json tag does not, which is why CamelB answers to "camelb" and
// not to "camel".
GW_RECORD(Tagged, GW_FIELD(Tagged, A, R"(yaml:"alpha,omitempty" json:"x")"),
          GW_FIELD(Tagged, B, "bee"), GW_FIELD(Tagged, CamelB, R"(json:"camel")"),
          GW_EMBED(Tagged, In, R"(yaml:",inline")"), GW_FIELD(Tagged, Nested, ""),
          GW_FIELD(Tagged, List, ""), GW_FIELD(Tagged, Numbers, ""))

// Decodes `doc` into a fresh value holding `start`; gives the error or the value.
template <class T>
std::pair<Result<void>, T> decodeInto(const std::string& doc, T start) {
    // The start value stays visible wherever Decode writes nothing, which lets rows tell "left
    // alone" from "set to zero".
    T v = start;
    Result<void> err = Decode(doc, Target::Of(v));
    // Both parts are returned because failing rows check the value too.
    return {err, v};
}

TEST(YamlDecode, Integers) {
    struct Row {
        std::string doc;
        bool ok;
        std::uint8_t u8;
    };

    // Failing rows keep the start value 7. Floats lose their fraction toward zero, so 10.9 gives
    // 10 and -0.5 gives 0. "1e2" resolves to text and fails, while "1e+2" gives 100. Quotes or
    // !!str make a number text, which an integer refuses. An empty, blank or comment-only document
    // succeeds and changes nothing, whereas an explicit "~" writes 0.
    const std::vector<Row> rows = {
        {"300", false, 7},
        {"-1", false, 7},
        {"ten", false, 7},
        {"10.9", true, 10},
        {"0x0A", true, 10},
        {"010", true, 8},
        {"255", true, 255},
        {"256", false, 7},
        {"-0.5", true, 0},
        {"1e+2", true, 100},
        {"1e2", false, 7},
        {".inf", false, 7},
        {".nan", false, 7},
        {"yes", false, 7},
        {"'10'", false, 7},
        {"~", true, 0},
        {"", true, 7},
        {" \n\t", true, 7},
        {"# only a comment", true, 7},
        {"[1]", false, 7},
        {"{a: 1}", false, 7},
        {"0b11111111", true, 255},
        {"!!int 12", true, 12},
        {"!!str 12", false, 7},
        {"!!int x", false, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("uint8 [" + row.doc + "]");
        auto [err, v] = decodeInto<std::uint8_t>(row.doc, 7);
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        EXPECT_EQ(v, row.u8);
    }

    struct SignedRow {
        std::string doc;
        bool ok;
        std::int8_t i8;
    };

    // The range applies after the fraction is cut: 127.9 fits as 127, but 128.0 does not. Hex is
    // read by value and not as a bit pattern, so 0x80 is 128 and fails instead of becoming -128.
    const std::vector<SignedRow> signedRows = {
        {"127", true, 127},   {"128", false, 1},   {"-128", true, -128}, {"-129", false, 1},
        {"-10.9", true, -10}, {"0x80", false, 1},  {"-0b11", true, -3},  {"127.9", true, 127},
        {"128.0", false, 1},  {"-.inf", false, 1}, {"true", false, 1},
    };
    for (const SignedRow& row : signedRows) {
        SCOPED_TRACE("int8 [" + row.doc + "]");
        auto [err, v] = decodeInto<std::int8_t>(row.doc, 1);
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        EXPECT_EQ(v, row.i8);
    }

    // The largest 64-bit unsigned value must be refused by the signed field and arrive unchanged
    // in the unsigned one.
    auto [err64, v64] = decodeInto<std::int64_t>("18446744073709551615", 0);
    EXPECT_FALSE(err64);
    auto [errU64, vU64] = decodeInto<std::uint64_t>("18446744073709551615", 0);
    EXPECT_TRUE(errU64);
    EXPECT_EQ(vU64, std::numeric_limits<std::uint64_t>::max());
}

TEST(YamlDecode, TextAndBool) {
    struct Row {
        std::string doc;
        bool ok;
        std::string text;
    };

    // Text fields take the scalar as written, so 0x0A is not turned into 10 nor "yes" into a bool.
    // A plain "[" opens a sequence, hence the quotes around [::1]:8080. "~" empties the text, its
    // quoted form is a literal tilde, and a blank document leaves "keep". The row with a NUL byte
    // passes its length, since the literal would otherwise end at "a".
    const std::vector<Row> rows = {
        {"8080", true, "8080"},
        {"0x0A", true, "0x0A"},
        {"yes", true, "yes"},
        {"localhost:8080", true, "localhost:8080"},
        {":8080", true, ":8080"},
        {"'[::1]:8080'", true, "[::1]:8080"},
        {"\"[::1]:8080\"", true, "[::1]:8080"},
        {"[::1]:8080", false, "keep"},
        {"[a, b]", false, "keep"},
        {"{a: b}", false, "keep"},
        {"~", true, ""},
        {"'~'", true, "~"},
        {"  ", true, "keep"},
        {"a #comment", true, "a"},
        {"*undefined", false, "keep"},
        {"'unterminated", false, "keep"},
        {"!custom text", true, "text"},
        // yaml-cpp's parser loops on a "," where a block node should start.
        {",", false, "keep"},
        {", a", false, "keep"},
        {"---\n,", false, "keep"},
        {"- a\n,", false, "keep"},
        {"&a ,", false, "keep"},
        {std::string("a\0b", 3), false, "keep"},
        {"a\x01", false, "keep"},
        {"a,b", true, "a,b"},
        {"a\tb", true, "a\tb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("text [" + row.doc + "]");
        auto [err, v] = decodeInto<std::string>(row.doc, "keep");
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        EXPECT_EQ(v, row.text);
    }

    struct BoolRow {
        std::string doc;
        bool ok;
        bool value;
    };

    // Decoding starts from true, so "off" and "~" must really write false, while the refused "1"
    // and quoted "yes" leave true behind.
    const std::vector<BoolRow> boolRows = {
        {"yes", true, true}, {"on", true, true}, {"Y", true, true},      {"off", true, false},
        {"~", true, false},  {"1", false, true}, {"'yes'", false, true}, {"", true, true},
    };
    for (const BoolRow& row : boolRows) {
        SCOPED_TRACE("bool [" + row.doc + "]");
        auto [err, v] = decodeInto<bool>(row.doc, true);
        EXPECT_EQ(err.has_value(), row.ok);
        EXPECT_EQ(v, row.value);
    }
}

// One Tagged value runs through all the decodes, so each step starts from what the previous ones
// left.
TEST(YamlDecode, RecordsKeysAndMerge) {
    Tagged t;
    // Preset values show that a nested mapping is filled in place: the document gives only a name,
    // so "old" is replaced and 9 survives.
    t.Nested.Name = "old";
    t.Nested.Port = 9;
    ASSERT_TRUE(Decode(R"(
alpha: a
A: ignored
bee: b
camelb: c
camel: ignored
name: inline-name
port: 7
nested: {name: n}
list: [{name: x}, {name: y, port: 2}]
numbers: [1, 0x10, -3]
unknown: {deep: [1, 2]}
)",
                       Target::Of(t)));
    EXPECT_EQ(t.A, "a");
    EXPECT_EQ(t.B, "b");
    EXPECT_EQ(t.CamelB, "c");
    EXPECT_EQ(t.In.Name, "inline-name");
    EXPECT_EQ(t.In.Port, 7);
    EXPECT_EQ(t.Nested.Name, "n");
    EXPECT_EQ(t.Nested.Port, 9);  // keys absent from the mapping stay
    // Stops here on a wrong size, since the next lines index the second element.
    ASSERT_EQ(t.List.size(), 2U);
    EXPECT_EQ(t.List[1].Name, "y");
    EXPECT_EQ(t.List[1].Port, 2);
    EXPECT_EQ(t.Numbers, (std::vector<std::int32_t>{1, 16, -3}));

    // Null resets a record; a later key of the same name wins.
    ASSERT_TRUE(Decode("nested: ~\nalpha: one\nalpha: two\n", Target::Of(t)));
    // The record held "n" and 9 from the first decode; the null clears both.
    EXPECT_EQ(t.Nested.Name, "");
    EXPECT_EQ(t.Nested.Port, 0);
    EXPECT_EQ(t.A, "two");

    // The merge key copies the named mapping; the mapping's own keys win,
    // and in a list of merged mappings the earlier one wins.
    const std::string doc = R"(
first: &f {name: first}
second: &s {name: second, port: 5}
nested:
  port: 9
  <<: [*f, *s]
)";
    ASSERT_TRUE(Decode(doc, Target::Of(t)));
    // The name comes from *f, which is listed before *s. Port 5 from *s loses to the mapping's own
    // 9.
    EXPECT_EQ(t.Nested.Name, "first");
    EXPECT_EQ(t.Nested.Port, 9);
    // Here the alias is the value itself, not a merge, and fills the record like a mapping written
    // in place.
    ASSERT_TRUE(Decode("a: &a {name: anchored, port: 3}\nnested: *a\n", Target::Of(t)));
    EXPECT_EQ(t.Nested.Name, "anchored");
    // A merge needs a mapping or a list of mappings, so the number 5 is an error.
    EXPECT_FALSE(Decode("nested: {<<: 5}\n", Target::Of(t)).has_value());
    // As a quoted value "<<" is plain text, which cannot fill a record.
    EXPECT_FALSE(Decode("nested: \"<<\"\n", Target::Of(t)).has_value());

    // A bad field is reported, the others are still filled.
    Inner partial;
    // The bad port comes first, so a filled name proves that decoding went on after the error.
    auto err = Decode("port: 300\nname: filled\n", Target::Of(partial));
    ASSERT_FALSE(err);
    // The message must quote the offending value.
    EXPECT_NE(err.error().Error().find("300"), std::string::npos);
    EXPECT_EQ(partial.Name, "filled");
    EXPECT_EQ(partial.Port, 0);
    // A record needs a mapping at the top, so a lone scalar fails, as does the sequence below.
    EXPECT_FALSE(Decode("just text", Target::Of(partial)).has_value());
    EXPECT_FALSE(Decode("[1, 2]", Target::Of(partial)).has_value());
}

TEST(YamlDecode, HostileDocumentsEndWithAnError) {
    Tagged t;
    // A mapping that merges itself must end, whatever yaml-cpp makes of it.
    (void)Decode("nested: &a\n  <<: *a\n", Target::Of(t));
    // Aliases that multiply: each level merges the previous one ten times.
    std::string doc = "l0: &l0 {name: x}\n";
    // Every level names the one before it ten times, so l8 stands for 10^8 copies of l0 in a
    // document of only a few hundred bytes.
    for (int i = 1; i <= 8; ++i) {
        doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + "\n  <<: [";
        for (int k = 0; k < 10; ++k) {
            doc += (k ? ", *l" : "*l") + std::to_string(i - 1);
        }
        doc += "]\n";
    }
    // The l0 to l8 keys match no field; merging l8 into a real field is what makes the decoder
    // follow the chain.
    doc += "nested:\n  <<: *l8\n";
    auto err = Decode(doc, Target::Of(t));
    ASSERT_FALSE(err);
    // Checks the reason as well, so that a mere syntax error in the built text would not pass for
    // the size limit.
    EXPECT_NE(err.error().Error().find("too large"), std::string::npos);
    // 100,000 unclosed brackets nest deep enough to threaten the stack of a recursive parser; the
    // call must come back with an error.
    std::string deep(100000, '[');
    EXPECT_FALSE(Decode(deep, Target::Of(t)).has_value());
}

}  // namespace
}  // namespace gw::configurator::yaml
