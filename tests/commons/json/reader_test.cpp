// The JSON reader: envelopes, every field kind, key matching, nulls, mismatches and errors.
#include "commons/json/reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::json::test {
namespace {

// The Raw members take any kind of value and keep its source text, inner spaces and escapes
// included. An absent member and a null both leave their text empty.
struct Envelope {
    std::string Protocol;
    Raw ID;
    Raw Body;
};
GW_RECORD(Envelope, GW_FIELD(Envelope, Protocol, R"(json:"protocol")"),
          GW_FIELD(Envelope, ID, R"(json:"id")"), GW_FIELD(Envelope, Body, R"(json:"body")"))

struct PoolConfig {
    // With an empty tag the key is the member's own name, matched in any letter case. The 8-bit
    // type sets the range: 255 fits, 256 is a mismatch.
    std::uint8_t InitialCapacity = 0;
    std::uint8_t MaxCapacity = 0;
    // The defaulted comparison in All compares a vector of these, so it needs this operator.
    friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};
GW_RECORD(PoolConfig, GW_FIELD(PoolConfig, InitialCapacity, ""),
          GW_FIELD(PoolConfig, MaxCapacity, ""))

struct ServerConfig {
    std::string Addr;
    bool Tls = false;
};
GW_RECORD(ServerConfig, GW_FIELD(ServerConfig, Addr, R"(json:"addr")"),
          GW_FIELD(ServerConfig, Tls, R"(json:"tls")"))

struct GRpcConfig {
    ServerConfig Server;  // embedded: its fields read as this record's
    PoolConfig Pool;
    std::string Addr2;
};
// The empty tag on the embedded member lifts "addr" and "tls" to this record's level, which leaves
// "Server" itself as an unknown key.
GW_RECORD(GRpcConfig, GW_EMBED(GRpcConfig, Server, ""),
          GW_FIELD(GRpcConfig, Pool, R"(json:"pool")"), GW_FIELD(GRpcConfig, Addr2, ""))

struct Named {
    ServerConfig Server;  // embedded, but with a JSON name: a nested object
};
// The tag turns the lifting off: "addr" is then read only inside the "srv" object.
GW_RECORD(Named, GW_EMBED(Named, Server, R"(json:"srv")"))

struct All {
    // One member for each kind the reader handles. The member types set both the accepted ranges
    // and the type names that appear in the error texts.
    std::string S;
    bool B = false;
    std::int8_t I8 = 0;
    std::int64_t I64 = 0;
    std::uint8_t U8 = 0;
    std::uint64_t U64 = 0;
    float F32 = 0;
    double F64 = 0;
    std::vector<std::string> L;
    std::vector<PoolConfig> Pools;
    Raw R;
    std::string Skip;
    // A list inside a list compiles but is not read: an inner array is reported as a mismatch at
    // "Nested[0]".
    std::vector<std::vector<int>> Nested;
    // Lets a test compare the whole record with a copy taken before a failed decode.
    friend bool operator==(const All&, const All&) = default;
};
GW_RECORD(All, GW_FIELD(All, S, ""), GW_FIELD(All, B, ""), GW_FIELD(All, I8, ""),
          GW_FIELD(All, I64, ""), GW_FIELD(All, U8, ""), GW_FIELD(All, U64, ""),
          GW_FIELD(All, F32, ""), GW_FIELD(All, F64, ""), GW_FIELD(All, L, ""),
          GW_FIELD(All, Pools, ""), GW_FIELD(All, R, ""), GW_FIELD(All, Skip, R"(json:"-")"),
          GW_FIELD(All, Nested, ""))

struct Keys {
    int A = 0;
    int B = 0;
    int C = 0;
};
// The keys of A and B differ only in letter case, so an exact match has to be tried first. In C's
// tag the key ends at the comma.
GW_RECORD(Keys, GW_FIELD(Keys, A, R"(json:"name")"), GW_FIELD(Keys, B, R"(json:"Name")"),
          GW_FIELD(Keys, C, R"(json:"c,omitempty")"))

struct EnvelopeCase {
    std::string text;
    // For id and body this is the expected source text, so a JSON string keeps its quotes, as in
    // "x" with them.
    std::string protocol, id, body;
    std::string error;  // empty: no error
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, DecodesFirstValue) {
    const auto& c = GetParam();
    Envelope e;
    // The result is true on success, so the error is read only when it is false. The members are
    // checked in both cases, since a mismatch still fills in the others.
    auto err = DecodeFirst(c.text, e);
    EXPECT_EQ(err ? "" : err.error().Error(), c.error);
    EXPECT_EQ(e.Protocol, c.protocol);
    EXPECT_EQ(e.ID.Text, c.id);
    EXPECT_EQ(e.Body.Text, c.body);
}

// Repeated keys overwrite in order, but a null after "a" leaves the string at "a". Offsets count
// from zero: in the row with 01, the 0 is a complete number at 21 and the stray 1 stands at 22. A
// top-level null is accepted and changes nothing. The last row passes its length, 10, because the
// text holds NUL bytes that would otherwise end it after the first character.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{R"({"protocol":"jsonrpc","id":7,"body":{ "x" : 1 }})", "jsonrpc", "7",
                     R"({ "x" : 1 })", ""},
        // keys in another letter case; numbers and escapes kept as written
        EnvelopeCase{R"({"PROTOCOL":"p","Id":1.50,"BODY":["a\u003c", 1e5]})", "p", "1.50",
                     R"(["a\u003c", 1e5])", ""},
        EnvelopeCase{R"({"protocol":"a","protocol":"b","id":1,"id":2})", "b", "2", "", ""},
        EnvelopeCase{R"({"protocol":"a","protocol":null})", "a", "", "", ""},
        EnvelopeCase{R"({"protocol":"p","id":null,"body":null})", "p", "", "", ""},
        EnvelopeCase{R"({"proto\u0063ol":"p","extra":{"deep":[1,2,{"x":"}"}]},"body":"}"})", "p",
                     "", R"("}")", ""},
        // whatever follows the first value is ignored, even garbage
        EnvelopeCase{R"({"protocol":"p","body":{}} {"protocol":"q"} %%%)", "p", "", "{}", ""},
        // wrong type: skipped, the rest still read, the first mismatch reported
        EnvelopeCase{R"({"protocol":1,"id":"x","protocol":true,"body":[]})", "", R"("x")", "[]",
                     R"(json: cannot decode number 1 into field "Protocol" of type string)"},
        // syntax error: nothing assigned
        EnvelopeCase{R"({"protocol":"p","id":1,"body":{)", "", "", "",
                     "unexpected end of JSON input"},
        EnvelopeCase{R"({"protocol":"p","id":01})", "", "", "",
                     "invalid character '1' after object key:value pair at offset 22"},
        EnvelopeCase{"", "", "", "", "unexpected end of JSON input"},
        EnvelopeCase{"  \r\n", "", "", "", "unexpected end of JSON input"},
        EnvelopeCase{"null", "", "", "", ""},
        EnvelopeCase{"null {\"protocol\":\"p\"}", "", "", "", ""},
        EnvelopeCase{"[1]", "", "", "",
                     "json: cannot decode array into value of type Envelope (expected an object)"},
        EnvelopeCase{"\"s\"", "", "", "",
                     "json: cannot decode string into value of type Envelope (expected an object)"},
        EnvelopeCase{
            "12", "", "", "",
            "json: cannot decode number 12 into value of type Envelope (expected an object)"},
        EnvelopeCase{
            std::string("0\0\0garbage", 10), "", "", "",
            "json: cannot decode number 0 into value of type Envelope (expected an object)"}));

// The first object fills offsets 0 to 15 and the space is 16, so the second brace is reported at
// 17. The first value is valid by itself, yet Protocol stays empty because the whole text is
// checked before anything is assigned.
TEST(DecodeTest, WholeTextRejectsTrailingDataAndAssignsNothing) {
    Envelope e;
    auto err = Decode(R"({"protocol":"p"} {"protocol":"q"})", e);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Error(), "invalid character '{' after top-level value at offset 17");
    EXPECT_EQ(e.Protocol, "");

    // Whitespace on either side of the value is not trailing data.
    EXPECT_TRUE(Decode(" {\"protocol\":\"p\"} \n\t", e));
    EXPECT_EQ(e.Protocol, "p");
    EXPECT_TRUE(DecodeFirst(R"({"protocol":"q"} trailing)", e));
    EXPECT_EQ(e.Protocol, "q");
}

TEST(DecodeTest, ExactKeyBeforeCaseInsensitiveMatch) {
    struct Case {
        std::string text;
        int a, b, c;
    };

    // "NAME" matches neither A's nor B's key exactly, so the first declared takes it. "C" and "c"
    // both reach the same member, and the later 4 replaces the 3. In the last row the member names
    // are no keys, since the tags replace them.
    for (const Case& c : {Case{R"({"name":1})", 1, 0, 0}, Case{R"({"Name":1})", 0, 1, 0},
                          Case{R"({"NAME":1})", 1, 0, 0},     // first field in declaration order
                          Case{R"({"C":3,"c":4})", 0, 0, 4},  // omitempty is not part of the key
                          Case{R"({"A":9,"B":9})", 0, 0, 0}}) {
        // A fresh record for each row, so a zero means that no key reached the member.
        Keys k;
        EXPECT_TRUE(Decode(c.text, k)) << c.text;
        EXPECT_EQ(k.A, c.a) << c.text;
        EXPECT_EQ(k.B, c.b) << c.text;
        EXPECT_EQ(k.C, c.c) << c.text;
    }
}

struct MemberCase {
    std::string text;
    std::string error;  // empty: accepted
};

class MemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberTest, ChecksKindAndRange) {
    // Only the outcome is compared here; the values that arrive are checked in the tests below.
    All a;
    auto err = Decode(GetParam().text, a);
    EXPECT_EQ(err ? "" : err.error().Error(), GetParam().error);
}

// Integers are judged by how they are written as well as by value: 10.0 and 1e1 are refused for
// int64 although both are whole, and -0 is refused for unsigned types but accepted for int8. For
// floats, a value too small to represent passes, as 1e-400 does, while one too large, as 1e400, is
// a mismatch. Error paths add list indexes and nested members, as in "Pools[0].MaxCapacity", and a
// very long number is cut short in the message.
INSTANTIATE_TEST_SUITE_P(
    Rows, MemberTest,
    ::testing::Values(
        MemberCase{R"({"U8":255,"I8":-128,"I64":-9223372036854775808,"U64":18446744073709551615})",
                   ""},
        MemberCase{R"({"U8":256})",
                   R"(json: cannot decode number 256 into field "U8" of type uint8)"},
        MemberCase{R"({"U8":-1})",
                   R"(json: cannot decode number -1 into field "U8" of type uint8)"},
        MemberCase{R"({"U64":-0})",
                   R"(json: cannot decode number -0 into field "U64" of type uint64)"},
        MemberCase{R"({"I8":-0})", ""},
        MemberCase{R"({"I8":-129})",
                   R"(json: cannot decode number -129 into field "I8" of type int8)"},
        MemberCase{
            R"({"I64":9223372036854775808})",
            R"(json: cannot decode number 9223372036854775808 into field "I64" of type int64)"},
        MemberCase{
            R"({"U64":18446744073709551616})",
            R"(json: cannot decode number 18446744073709551616 into field "U64" of type uint64)"},
        MemberCase{R"({"I64":10.0})",
                   R"(json: cannot decode number 10.0 into field "I64" of type int64)"},
        MemberCase{R"({"I64":1e1})",
                   R"(json: cannot decode number 1e1 into field "I64" of type int64)"},
        MemberCase{R"({"I64":"1"})",
                   R"(json: cannot decode string into field "I64" of type int64)"},
        MemberCase{R"({"F64":1.5e300,"F32":-0.25})", ""}, MemberCase{R"({"F64":1e-400})", ""},
        MemberCase{R"({"F64":1e400})",
                   R"(json: cannot decode number 1e400 into field "F64" of type float64)"},
        MemberCase{R"({"F32":1e39})",
                   R"(json: cannot decode number 1e39 into field "F32" of type float32)"},
        MemberCase{R"({"B":"true"})", R"(json: cannot decode string into field "B" of type bool)"},
        MemberCase{R"({"S":{}})", R"(json: cannot decode object into field "S" of type string)"},
        MemberCase{R"({"S":false})", R"(json: cannot decode bool into field "S" of type string)"},
        MemberCase{R"({"L":"x"})", R"(json: cannot decode string into field "L" of type []string)"},
        MemberCase{R"({"L":["a",2]})",
                   R"(json: cannot decode number 2 into field "L[1]" of type string)"},
        MemberCase{
            R"({"Pools":[{"MaxCapacity":300}]})",
            R"(json: cannot decode number 300 into field "Pools[0].MaxCapacity" of type uint8)"},
        MemberCase{R"({"Pools":[1]})",
                   R"(json: cannot decode number 1 into field "Pools[0]" of type PoolConfig)"},
        MemberCase{R"({"Nested":[[1]]})",
                   R"(json: cannot decode array into field "Nested[0]" of type list)"},
        MemberCase{R"({"S":null,"B":null,"I8":null,"F64":null,"Pools":null,"R":null})", ""},
        MemberCase{
            "{\"U8\":" + std::string(5000, '9') + "}",
            R"(json: cannot decode number 9999999999999999999999999999999999999999... into field "U8" of type uint8)"}));

TEST(DecodeTest, MismatchIsReportedAfterTheRestIsApplied) {
    All a;
    a.S = "kept";
    a.L = {"old"};
    // S, U8 and L all mismatch, and the one that comes first in the text is reported. Mismatched
    // members keep what they held before, so L is still {"old"}.
    auto err = Decode(R"({"S":1,"B":true,"U8":"x","L":7,"I8":3,"R":{"k" : [1]}})", a);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Error(), R"(json: cannot decode number 1 into field "S" of type string)");
    EXPECT_EQ(a.S, "kept");
    EXPECT_TRUE(a.B);
    EXPECT_EQ(a.I8, 3);
    EXPECT_EQ(a.L, std::vector<std::string>{"old"});
    EXPECT_EQ(a.R.Text, R"({"k" : [1]})");
}

TEST(DecodeTest, SyntaxErrorAnywhereAssignsNothing) {
    All before;
    before.S = "s";
    before.L = {"x"};
    // Each text begins with a valid "S":"new", so assigning while parsing would show up as a
    // changed S. The errors that follow are a missing value, trailing data, a cut-off literal, a
    // raw control character in a string, and 20,000 arrays opened but never closed.
    for (const std::string& text : std::vector<std::string>{
             R"({"S":"new","B":true,"L":["a"],"I8":})", R"({"S":"new","B":true} x)",
             R"({"S":"new","B":tru})", "{\"S\":\"new\",\"R\":\"a\x01\"}",
             "{\"S\":\"new\",\"R\":" + std::string(20000, '[') + "}"}) {
        All a = before;
        // The texts are cut to 60 characters to keep a failure message readable, as the last one
        // is over 20,000 long.
        EXPECT_FALSE(Decode(text, a)) << text.substr(0, 60);
        EXPECT_EQ(a, before) << text.substr(0, 60);
    }
}

TEST(DecodeTest, NullsAndLists) {
    All a;
    a.S = "s";
    a.B = true;
    a.I8 = 5;
    a.R = Raw("1");
    a.L = {"x"};
    a.Pools = {PoolConfig{1, 2}};
    // Null has two meanings by kind: strings, bools and numbers keep their old value, while Raw
    // and lists are emptied.
    ASSERT_TRUE(Decode(R"({"S":null,"B":null,"I8":null,"R":null,"L":null,"Pools":null})", a));
    EXPECT_EQ(a.S, "s");
    EXPECT_TRUE(a.B);
    EXPECT_EQ(a.I8, 5);
    EXPECT_FALSE(a.R.present());
    EXPECT_TRUE(a.L.empty());
    EXPECT_TRUE(a.Pools.empty());

    // Inside a list a null still takes up a place and gives a zero element, so "c" stays at index
    // 2. An empty object does the same for a record.
    ASSERT_TRUE(Decode(R"({"L":["a",null,"c"],"Pools":[{"MaxCapacity":3},null,{}]})", a));
    EXPECT_EQ(a.L, (std::vector<std::string>{"a", "", "c"}));
    ASSERT_EQ(a.Pools.size(), 3U);
    EXPECT_EQ(a.Pools[0].MaxCapacity, 3);
    EXPECT_EQ(a.Pools[1].MaxCapacity, 0);
    EXPECT_EQ(a.Pools[2].MaxCapacity, 0);

    // an array replaces the list; an element of the wrong type stays zero
    ASSERT_FALSE(Decode(R"({"L":["z",1,"y"]})", a));
    // The list is replaced even though the decode reports an error, unlike a member whose own
    // value has the wrong kind.
    EXPECT_EQ(a.L, (std::vector<std::string>{"z", "", "y"}));
    ASSERT_TRUE(Decode(R"({"L":[]})", a));
    EXPECT_TRUE(a.L.empty());
}

TEST(DecodeTest, TextDecodesEscapesAndRepairsInvalidUtf8) {
    struct Case {
        std::string json, text;
    };

    // A surrogate pair joins into one four-byte character, while a lone surrogate becomes U+FFFD,
    // written as ef bf bd. Invalid bytes are replaced one by one: ed a0 80 would encode a
    // surrogate, which UTF-8 forbids, so it gives three replacements. U+2028 is valid and passes
    // unchanged.
    for (const Case& c :
         {Case{R"("a\"b\\c\/\n\u00e9")", "a\"b\\c/\n\xc3\xa9"},
          Case{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"}, Case{R"("\ud800")", "\xef\xbf\xbd"},
          Case{"\"\xff\xc3\"", "\xef\xbf\xbd\xef\xbf\xbd"},
          Case{"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
          Case{"\"ok \xe2\x80\xa8\"", "ok \xe2\x80\xa8"}}) {
        All a;
        ASSERT_TRUE(Decode("{\"S\":" + c.json + "}", a)) << c.json;
        EXPECT_EQ(a.S, c.text) << c.json;
    }
}

TEST(DecodeTest, EmbeddedRecords) {
    // The "Server" object at the end is ignored, so its "no" must not overwrite the "h:1" read
    // from the top level.
    GRpcConfig g;
    ASSERT_TRUE(Decode(
        R"({"addr":"h:1","TLS":true,"pool":{"initialcapacity":1,"MaxCapacity":5},"Server":{"addr":"no"}})",
        g));
    EXPECT_EQ(g.Server.Addr, "h:1");
    EXPECT_TRUE(g.Server.Tls);
    EXPECT_EQ(g.Pool.InitialCapacity, 1);
    EXPECT_EQ(g.Pool.MaxCapacity, 5);

    // The path in the error uses the member name Pool, not the key "pool". The "addr" after the
    // mismatch is still applied to the embedded record.
    auto err = Decode(R"({"pool":{"MaxCapacity":256},"addr":"x"})", g);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Error(),
              R"(json: cannot decode number 256 into field "Pool.MaxCapacity" of type uint8)");
    EXPECT_EQ(g.Server.Addr, "x");

    // Here the top-level "addr" is the unknown key, and only the one under "srv" arrives.
    Named n;
    ASSERT_TRUE(Decode(R"({"addr":"top","srv":{"addr":"nested"}})", n));
    EXPECT_EQ(n.Server.Addr, "nested");
}

TEST(DecodeTest, SkippedField) {
    All a;
    a.Skip = "kept";
    // The "-" tag leaves the member without a key: neither its name in either letter case nor a
    // literal "-" reaches it, and all three are passed over as unknown.
    ASSERT_TRUE(Decode(R"({"Skip":"x","skip":"y","-":"z"})", a));
    EXPECT_EQ(a.Skip, "kept");
}

TEST(ScanFirstTest, GivesTheEndOfTheFirstValue) {
    auto end = ScanFirst(R"(  {"a":[1,2]} rest)");
    ASSERT_TRUE(end);
    // The end is one past the closing brace and counts the leading spaces: the object starts at 2
    // and its brace is at 12, which gives 13.
    EXPECT_EQ(*end, 13U);
    // A value that is never closed has no end, so an error comes back instead of an offset.
    EXPECT_FALSE(ScanFirst("{"));
}

}  // namespace
}  // namespace gw::json::test
