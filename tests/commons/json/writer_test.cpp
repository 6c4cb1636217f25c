// The JSON writer: string escaping, compaction of raw values, value trees and records.
#include "commons/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/json/reader.hpp"

namespace gw::json::test {
namespace {

// Checks JSON output from single strings up to whole records. The Append functions add to a string
// the caller owns, so the tests prefill it where they need to see that earlier content survives,
// also after a failure. Encode instead returns a new text or an error, and walks the fields that
// GW_RECORD lists for a struct, with the tag text deciding name and omission. The last test feeds
// Encode's text to Decode, so writer and reader have to agree on the same records.
std::string escaped(std::string_view s) {
    std::string out;
    AppendString(out, s);
    return out;
}

TEST(AppendStringTest, AllAsciiBytes) {
    std::string all;
    for (int c = 0; c < 128; ++c) {
        all += static_cast<char>(c);
    }
    const std::string expected =
        R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\t\n\u000b\u000c\r\u000e\u000f)"
        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
        R"(\u001e\u001f !\"#$%\u0026'()*+,-./0123456789:;\u003c=\u003e?@ABCDEFGHIJKLMNOPQRSTUVWXYZ)"
        R"([\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
        "\x7f\"";
    EXPECT_EQ(escaped(all), expected);
}

TEST(AppendStringTest, Utf8SeparatorsAndHtmlCharacters) {
    struct Case {
        std::string in, out;
    };

    for (const Case& c : {
             Case{"", R"("")"},
             Case{"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
             Case{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                  "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
             Case{"\xe2\x80\xa8", R"("\u2028")"},
             Case{"x\xe2\x80\xa9y", R"("x\u2029y")"},
             Case{"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a separator
             Case{"\xff", R"("\ufffd")"},
             Case{"\xc3", R"("\ufffd")"},  // truncated at the end
             Case{"\xe2\x80", R"("\ufffd\ufffd")"},
             Case{"\xe2\x80x", R"("\ufffd\ufffdx")"},
             Case{"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
             Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
             Case{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
             Case{"\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
         }) {
        // PrintToString keeps bytes that are not printable readable in the failure message.
        EXPECT_EQ(escaped(c.in), c.out) << testing::PrintToString(c.in);
    }
}

struct CompactCase {
    std::string raw, out;
};

class CompactTest : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactTest, DropsWhitespaceAndEscapesHtml) {
    // The prefix shows that the value is appended and that the existing text is not touched.
    std::string out = "prefix:";
    ASSERT_TRUE(AppendCompact(out, GetParam().raw));
    EXPECT_EQ(out, "prefix:" + GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CompactTest,
    ::testing::Values(
        CompactCase{R"({ "n" : "a<b" })", R"({"n":"a\u003cb"})"}, CompactCase{"1.50", "1.50"},
        CompactCase{" \n[ 1 , -2.0e+3 ,0 ]\t", "[1,-2.0e+3,0]"},
        CompactCase{R"({"a" : [ true , false , null ] , "b":{ }})",
                    R"({"a":[true,false,null],"b":{}})"},
        CompactCase{R"("\u0041\n\/ \"<\\")", R"("\u0041\n\/ \"\u003c\\")"},  // escapes as written
        CompactCase{R"(["\\", " < > & "])", R"(["\\"," \u003c \u003e \u0026 "])"},
        CompactCase{"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"", "\"\\u2028\\u2029\xe2\x80\xaa\""},
        CompactCase{"\"\xff \xe2\"", "\"\xff \xe2\""},  // other bytes as received
        CompactCase{"\"a b\"", "\"a b\""}));

TEST(AppendCompactTest, InvalidValueAppendsNothing) {
    // The last row is properly closed, so nothing but its 10001 levels, one over the limit, makes
    // it fail. The row 1 2 holds two valid values, which is still not one value.
    for (const std::string& raw :
         std::vector<std::string>{"", " ", "{", "1 2", "{\"a\":1}x", "[1,]", "\"a\nb\"", "01",
                                  std::string(10001, '[') + std::string(10001, ']')}) {
        std::string out = "keep";
        auto err = AppendCompact(out, raw);
        ASSERT_FALSE(err) << raw;
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message depends on the row.
        EXPECT_EQ(err.error().Error().rfind("json: invalid raw value: ", 0), 0U)
            << err.error().Error();
        EXPECT_EQ(out, "keep");
    }
}

TEST(AppendBase64Test, Rfc4648Vectors) {
    struct Case {
        std::string in, out;
    };

    // One leftover byte gives two padding signs, two give one, and three give none. The last row
    // uses the standard alphabet's '/': ff fe 00 splits into the six-bit groups 63, 63, 56 and 0,
    // hence //4A. Its length is explicit because of the trailing NUL.
    for (const Case& c :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
          Case{std::string("\xff\xfe\x00", 3), "//4A"}}) {
        std::string out;
        AppendBase64(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(AppendValueTest, WritesTrees) {
    struct Case {
        Value v;
        std::string out;
    };

    // Doubles with a whole value print without a fraction, and the exponent form starts below
    // 0.000001 and at 1e21. The largest uint64 has to come out digit for digit, which a detour
    // through double would lose. Bytes become base64, while Raw is compacted, or null when empty.
    const std::vector<Case> cases = {
        {Value{}, "null"},
        {Value{true}, "true"},
        {Value{std::int64_t{-32000}}, "-32000"},
        {Value{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {Value{1.5}, "1.5"},
        {Value{100.0}, "100"},
        {Value{0.000001}, "0.000001"},
        {Value{1e-7}, "1e-7"},
        {Value{1e21}, "1e+21"},
        {Value{123456789.0}, "123456789"},
        {Value{std::string("a<b")}, R"("a\u003cb")"},
        {Value{Bytes{"foobar"}}, R"("Zm9vYmFy")"},
        {Value{Raw{}}, "null"},
        {Value{Raw{"{ \"x\" : 1.50 }"}}, R"({"x":1.50})"},
        {Value{Array{Value{std::int64_t{1}}, Value{}, Value{Array{}}}}, "[1,null,[]]"},
        {Value{Object{{"code", Value{std::int64_t{14}}},
                      {"details", Value{Array{Value{Object{{"type_url", Value{std::string("t")}},
                                                           {"value", Value{Bytes{"\x01"}}}}}}}}}},
         R"({"code":14,"details":[{"type_url":"t","value":"AQ=="}]})"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(AppendValue(out, c.v)) << c.out;
        EXPECT_EQ(out, c.out);
    }
}

TEST(AppendValueTest, FailureLeavesNothingBehind) {
    struct Case {
        Value v;
        std::string error;
    };

    // In the array and object rows the failure comes after a bracket and a first element or key
    // have been produced, so the writer has to take back partial output and not merely check the
    // outermost value. -HUGE_VAL is negative infinity.
    const std::vector<Case> cases = {
        {Value{std::nan("")}, "json: unsupported value: NaN"},
        {Value{Array{Value{true}, Value{-HUGE_VAL}}}, "json: unsupported value: -Inf"},
        {Value{Object{{"a", Value{Raw{"{"}}}}},
         "json: invalid raw value: unexpected end of JSON input"},
    };
    for (const Case& c : cases) {
        std::string out = "keep";
        auto err = AppendValue(out, c.v);
        ASSERT_FALSE(err);
        EXPECT_EQ(err.error().Error(), c.error);
        EXPECT_EQ(out, "keep");
    }
}

struct ErrorRecord {
    std::int64_t Code = 0;
    std::string Message;
    Raw Data;
};
// The name in the tag replaces the field's own name in the output, and omitempty after the comma
// drops the member when the field is empty.
GW_RECORD(ErrorRecord, GW_FIELD(ErrorRecord, Code, R"(json:"code")"),
          GW_FIELD(ErrorRecord, Message, R"(json:"message")"),
          GW_FIELD(ErrorRecord, Data, R"(json:"data,omitempty")"))

struct Reply {
    std::string Protocol;
    Raw ID;
    ErrorRecord Error;
    Raw Body;
};
// Error is a whole record under omitempty, so it disappears when none of its fields is set. ID and
// Body lack that option and appear as null when empty, which keeps both members present in every
// envelope.
GW_RECORD(Reply, GW_FIELD(Reply, Protocol, R"(json:"protocol")"),
          GW_FIELD(Reply, ID, R"(json:"id")"), GW_FIELD(Reply, Error, R"(json:"error,omitempty")"),
          GW_FIELD(Reply, Body, R"(json:"body")"))

TEST(EncodeTest, ReplyEnvelopes) {
    // The Raw values are JSON text, not strings: 7 comes out as a number, and the body loses its
    // spaces and gets its < escaped on the way.
    Reply result{"jsonrpc", Raw("7"), {}, Raw(R"({ "result" : "a<b" })")};
    auto out = Encode(result);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"protocol":"jsonrpc","id":7,"body":{"result":"a\u003cb"}})");

    // Here the empty ID and Body show up as null, and the filled Error appears between them in
    // field order with its own Data nested inside.
    Reply error{"jsonrpc",
                Raw(),
                {-32000, "rpc error: code = Unavailable desc = grpc: the connection is unavailable",
                 Raw(R"({"code":14,"message":"grpc: the connection is unavailable"})")},
                Raw()};
    out = Encode(error);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              R"({"protocol":"jsonrpc","id":null,"error":{"code":-32000,"message":"rpc error: )"
              R"(code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,)"
              R"("message":"grpc: the connection is unavailable"}},"body":null})");

    // A truncated Raw in the last field fails the whole call, although the members before it were
    // fine.
    Reply bad{"jsonrpc", Raw("1"), {}, Raw("{\"x\":")};
    out = Encode(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Error(), "json: invalid raw value: unexpected end of JSON input");
}

struct Inner {
    std::string Addr;
    bool Tls = false;
};
// An empty tag keeps the field's own name, so this record writes Addr but tls.
GW_RECORD(Inner, GW_FIELD(Inner, Addr, ""), GW_FIELD(Inner, Tls, R"(json:"tls,omitempty")"))

struct Kinds {
    Inner In;  // embedded without a JSON name: members in place
    // A vector of bytes is written as one base64 string, unlike the other vectors, which become
    // arrays.
    std::vector<std::uint8_t> Bin;
    std::vector<std::string> Texts;
    std::vector<Inner> List;
    float F = 0;
    std::int8_t I = 0;
    std::uint16_t U = 0;
    // The tag "-" keeps this field out of the JSON in both directions; its non-empty default would
    // make a leak visible.
    std::string Hidden = "x";
    // The tag has nothing before its comma, so the member keeps the name Empty and only the
    // omission applies.
    std::string Empty;
};
GW_RECORD(Kinds, GW_EMBED(Kinds, In, ""), GW_FIELD(Kinds, Bin, R"(json:"bin")"),
          GW_FIELD(Kinds, Texts, ""), GW_FIELD(Kinds, List, R"(json:"list,omitempty")"),
          GW_FIELD(Kinds, F, ""), GW_FIELD(Kinds, I, ""), GW_FIELD(Kinds, U, ""),
          GW_FIELD(Kinds, Hidden, R"(json:"-")"), GW_FIELD(Kinds, Empty, R"(json:",omitempty")"))

TEST(EncodeTest, KindsInFieldOrder) {
    Kinds k;
    k.In.Addr = "h:1";
    k.Bin = {'f', 'o', 'o'};
    k.Texts = {"a", "\n"};
    // 0.1F widened to double is 0.10000000149..., so the expected 0.1 requires the shortest digits
    // for a float.
    k.F = 0.1F;
    k.I = -5;
    k.U = 65535;
    auto out = Encode(k);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"Addr":"h:1","bin":"Zm9v","Texts":["a","\n"],"F":0.1,"I":-5,"U":65535})");

    // Starts from defaults to show the opposite choices: an empty Bin or Texts without omitempty
    // is written as "" or [], and omission is decided anew for each list element, so only b shows
    // tls.
    k = Kinds{};
    k.In.Tls = true;
    k.List = {Inner{"a", false}, Inner{"b", true}};
    k.Empty = "e";
    out = Encode(k);
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        R"({"Addr":"","tls":true,"bin":"","Texts":[],"list":[{"Addr":"a"},{"Addr":"b","tls":true}],)"
        R"("F":0,"I":0,"U":0,"Empty":"e"})");

    k.F = std::numeric_limits<float>::infinity();
    out = Encode(k);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Error(), "json: unsupported value: +Inf");
}

TEST(EncodeTest, RoundTripsThroughTheReader) {
    Kinds k;
    // Gathers the characters the writer has to escape (<, U+2028, quote, backslash, a control
    // byte) so that the reader must undo each of them.
    k.In.Addr = "a<b \xe2\x80\xa8 \"q\" \\ \x01";
    k.In.Tls = true;
    k.Texts = {"", "\xf0\x9f\x98\x80"};
    k.List = {Inner{"x", true}};
    k.F = -2.5F;
    k.I = -128;
    k.U = 7;
    auto out = Encode(k);
    ASSERT_TRUE(out);
    Kinds back;
    // Differs from both the default and the source value, so it survives only if Hidden is neither
    // written nor reset by decoding.
    back.Hidden = "y";
    ASSERT_TRUE(Decode(*out, back)) << *out;
    EXPECT_EQ(back.In.Addr, k.In.Addr);
    EXPECT_EQ(back.In.Tls, k.In.Tls);
    EXPECT_EQ(back.Texts, k.Texts);
    // Has to stop the test here, since the next line indexes the first element.
    ASSERT_EQ(back.List.size(), 1U);
    EXPECT_EQ(back.List[0].Addr, "x");
    EXPECT_EQ(back.F, k.F);
    EXPECT_EQ(back.I, k.I);
    EXPECT_EQ(back.U, k.U);
    EXPECT_EQ(back.Hidden, "y");
}

}  // namespace
}  // namespace gw::json::test
