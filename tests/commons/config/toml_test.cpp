// The TOML reader: keys and tables into records, exact keys before folded ones, mismatches.
#include "commons/config/toml.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::configurator::toml {
namespace {

struct Addr {
    std::string Addr;
    bool Tls{};
};
GW_RECORD(Addr, GW_FIELD(Addr, Addr, ""), GW_FIELD(Addr, Tls, ""))

struct Item {
    std::string Name;
};
GW_RECORD(Item, GW_FIELD(Item, Name, ""))

struct Rec {
    std::string Text;
    std::uint8_t U8{};
    std::int16_t I16{};
    std::uint64_t U64{};
    std::int64_t I64{};
    double F{};
    bool B{};
    Addr Flat;   // embedded without a toml name: its fields are the table's
    Addr Named;  // embedded with a toml name: a table of its own
    Addr Sub;
    std::vector<Item> Items;
    std::string Renamed;
};
GW_RECORD(Rec, GW_FIELD(Rec, Text, ""), GW_FIELD(Rec, U8, ""), GW_FIELD(Rec, I16, ""),
          GW_FIELD(Rec, U64, ""), GW_FIELD(Rec, I64, ""), GW_FIELD(Rec, F, ""),
          GW_FIELD(Rec, B, ""), GW_EMBED(Rec, Flat, R"(json:"flat")"),
          GW_EMBED(Rec, Named, R"(toml:"named")"), GW_FIELD(Rec, Sub, ""), GW_FIELD(Rec, Items, ""),
          GW_FIELD(Rec, Renamed, R"(toml:"other_name,omitempty")"))

TEST(TomlDecode, KeysAndTables) {
    Rec r;
    ASSERT_TRUE(Decode(R"(
text = "hello"
U8 = 255
i16 = -300
u64 = 9
F = 2
B = true
Addr = "flat:1"
other_name = "renamed"
unknown = [1, "x"]
[named]
addr = "named:2"
tls = true
[sub]
ADDR = "sub:3"
[[Items]]
Name = "first"
[[Items]]
name = "second"
)",
                       Target::Of(r)));
    EXPECT_EQ(r.Text, "hello");
    EXPECT_EQ(r.U8, 255);
    EXPECT_EQ(r.I16, -300);
    EXPECT_EQ(r.U64, 9U);
    EXPECT_EQ(r.F, 2.0);
    EXPECT_TRUE(r.B);
    EXPECT_EQ(r.Flat.Addr, "flat:1");
    EXPECT_EQ(r.Named.Addr, "named:2");
    EXPECT_TRUE(r.Named.Tls);
    EXPECT_EQ(r.Sub.Addr, "sub:3");
    ASSERT_EQ(r.Items.size(), 2U);
    EXPECT_EQ(r.Items[1].Name, "second");
    EXPECT_EQ(r.Renamed, "renamed");
}

struct Two {
    std::string A;
    std::string B;
};
GW_RECORD(Two, GW_FIELD(Two, A, R"(toml:"key")"), GW_FIELD(Two, B, R"(toml:"Key")"))

TEST(TomlDecode, ExactKeyBeatsFoldedOne) {
    Two exact;
    ASSERT_TRUE(Decode("Key = \"exact\"\n", Target::Of(exact)));
    EXPECT_EQ(exact.A, "");
    EXPECT_EQ(exact.B, "exact");
    // Without an exact match, the first field in declaration order that matches ignoring case.
    Two folded;
    ASSERT_TRUE(Decode("KEY = \"folded\"\n", Target::Of(folded)));
    EXPECT_EQ(folded.A, "folded");
    EXPECT_EQ(folded.B, "");
}

TEST(TomlDecode, MismatchesFail) {
    const std::vector<std::string> docs = {
        "U8 = 256",    "U8 = -1",      "U8 = 1.0",          "U8 = true", "U8 = \"1\"",
        "I16 = 32768", "I16 = -32769", "U64 = -1",          "I64 = 1.5", "Text = 1",
        "Text = true", "B = 1",        "B = \"true\"",      "Sub = 1",   "Items = 1",
        "Items = [1]", "F = \"x\"",    "Text = 1979-05-27", "U8 = ",     "[[[",
    };
    for (const std::string& doc : docs) {
        Rec r;
        EXPECT_FALSE(Decode(doc, Target::Of(r)).has_value()) << doc;
    }
    // Values assigned before the mismatch stay.
    Rec r;
    ASSERT_FALSE(Decode("Text = \"kept\"\n[sub]\naddr = 5\n", Target::Of(r)).has_value());
    EXPECT_EQ(r.Text, "kept");
}

TEST(TomlDecode, ControlCharactersFailWithTheirLine) {
    // A key line with control characters once tripped toml++'s own assertion.
    const std::string crash(
        "\x02[\x0f\t\x06\x00"
        "0`\x00\x00Server]\nA\x02",
        19);
    Rec r;
    auto res = Decode(crash, Target::Of(r));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Error(), "toml: line 1: control character 0x02 is not allowed");
    res = Decode("Text = \"a\"\r\n\tB = true\n# x\x7f\n", Target::Of(r));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Error(), "toml: line 3: control character 0x7f is not allowed");
    // Tabs and CRLF line ends are fine.
    ASSERT_TRUE(Decode("Text = \"a\"\r\n\tB = true\n", Target::Of(r)));
    EXPECT_TRUE(r.B);
}

}  // namespace
}  // namespace gw::configurator::toml
