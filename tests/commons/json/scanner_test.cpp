// The JSON scanner: valid and invalid texts, their error texts, unescaping, byte descriptions.
#include "commons/json/scanner.hpp"

#include <string>

#include <gtest/gtest.h>

namespace gw::json::scan {
namespace {

// Feeds literal texts to the JSON scanner and compares offsets, decoded bytes and error texts
// exactly. Whole has to accept or refuse a complete text, while First returns the span of one
// leading value and ignores what follows. AppendUnescaped takes the inside of a string literal,
// and DescribeByte gives the quoted form of a byte that the expected error texts also use. The
// accept-or-refuse table is a parameterized suite, so a failing row is reported as its own test;
// the other tests loop over local rows.
struct SyntaxCase {
    std::string text;
    std::string error;  // empty: valid
};

class WholeTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(WholeTest, ValidatesOrNamesTheFault) {
    const auto& c = GetParam();
    auto span = Whole(c.text);
    // The empty error text is the marker for a valid row, so a row that expects a refusal has to
    // carry a text. The streamed span.error() is evaluated only when the assertion fails, which is
    // when there is an error to read.
    if (c.error.empty()) {
        ASSERT_TRUE(span) << span.error().Error();
    } else {
        // An ASSERT rather than an EXPECT: it leaves the test before span.error() is read from a
        // span that succeeded.
        ASSERT_FALSE(span);
        EXPECT_EQ(span.error().Error(), c.error);
    }
}

// Offsets are zero-based bytes and point at the offending byte: in [1 2] the '2' is at 3. Text
// that merely stops too early has no offset in its message. A leading zero is already a complete
// number, so in 01 the '1' counts as text after the value. The row with a NUL byte passes its
// length, 5, because a plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Grammar, WholeTest,
    ::testing::Values(
        SyntaxCase{"{}", ""}, SyntaxCase{" [ ] ", ""}, SyntaxCase{"0", ""},
        SyntaxCase{"-0.5e+10", ""}, SyntaxCase{"1E-2", ""}, SyntaxCase{"\"\\u00e9\\/\"", ""},
        SyntaxCase{R"({"a":[1,{"b":null}],"c":true,"d":false})", ""},
        SyntaxCase{"\"\xff\xfe\"", ""},  // invalid UTF-8 inside strings is let through
        SyntaxCase{"\"\\ud800\"", ""},   // so is a lone surrogate escape
        SyntaxCase{"", "unexpected end of JSON input"},
        SyntaxCase{" \n\t ", "unexpected end of JSON input"},
        SyntaxCase{"{\"a\":", "unexpected end of JSON input"},
        SyntaxCase{"[1,", "unexpected end of JSON input"},
        SyntaxCase{"\"abc", "unexpected end of JSON input"},
        SyntaxCase{"tru", "unexpected end of JSON input"},
        SyntaxCase{"-", "unexpected end of JSON input"},
        SyntaxCase{"x", "invalid character 'x' looking for beginning of value at offset 0"},
        SyntaxCase{"01", "invalid character '1' after top-level value at offset 1"},
        SyntaxCase{"1.", "unexpected end of JSON input"},
        SyntaxCase{"1.e3",
                   "invalid character 'e' after decimal point in numeric literal at offset 2"},
        SyntaxCase{"1e+", "unexpected end of JSON input"},
        SyntaxCase{"-a", "invalid character 'a' in numeric literal at offset 1"},
        SyntaxCase{"+1", "invalid character '+' looking for beginning of value at offset 0"},
        SyntaxCase{"nul!", "invalid character '!' in literal null (expecting 'l') at offset 3"},
        SyntaxCase{"True", "invalid character 'T' looking for beginning of value at offset 0"},
        SyntaxCase{"[1 2]", "invalid character '2' after array element at offset 3"},
        SyntaxCase{"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
        SyntaxCase{"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
        SyntaxCase{"{\"a\":1,}",
                   "invalid character '}' looking for beginning of object key string at offset 7"},
        SyntaxCase{
            "{'a':1}",
            "invalid character '\\x27' looking for beginning of object key string at offset 1"},
        SyntaxCase{"{\"a\":1 \"b\"}",
                   "invalid character '\\x22' after object key:value pair at offset 7"},
        SyntaxCase{std::string("\"a\nb\""),
                   "invalid character '\\x0a' in string literal at offset 2"},
        SyntaxCase{std::string("\"a\0b\"", 5),
                   "invalid character '\\x00' in string literal at offset 2"},
        SyntaxCase{"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
        SyntaxCase{"\"\\u12g4\"",
                   "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
        SyntaxCase{"{} x", "invalid character 'x' after top-level value at offset 3"},
        SyntaxCase{"\xef\xbb\xbf{}",
                   "invalid character '\\xef' looking for beginning of value at offset 0"}));

TEST(FirstTest, StopsAfterTheFirstValue) {
    struct Case {
        std::string text;
        std::size_t begin, end;
    };

    // begin skips leading whitespace and end is exclusive: in the first row the object occupies
    // bytes 1 to 7, giving 1 and 8. A value needs no separator after it, so truex yields the four
    // bytes of true and leaves the x unread.
    for (const Case& c : {Case{" {\"a\":1} trailing garbage", 1, 8}, Case{"[]]", 0, 2},
                          Case{"truex", 0, 4}, Case{"12 34", 0, 2}, Case{"\"s\"\"t\"", 0, 3}}) {
        auto span = First(c.text);
        ASSERT_TRUE(span) << c.text;
        EXPECT_EQ(span->begin, c.begin) << c.text;
        EXPECT_EQ(span->end, c.end) << c.text;
    }
}

TEST(DepthTest, RefusesNestingBeyondTheLimit) {
    // Exactly kMaxDepth levels must still pass; the refusal starts one level deeper.
    const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_TRUE(Whole(ok));
    std::string mixed;
    // Even levels open an object and odd levels an array, so both kinds count towards one limit.
    // The limit is even, so the innermost level is an array, which may be empty; an innermost
    // object would end after its colon with no value.
    for (int i = 0; i < kMaxDepth; ++i) {
        mixed += i % 2 == 0 ? "{\"k\":" : "[";
    }
    // Counts down so that each closing character matches the level opened last.
    for (int i = kMaxDepth - 1; i >= 0; --i) {
        mixed += i % 2 == 0 ? "}" : "]";
    }
    EXPECT_TRUE(Whole(mixed));

    // No closing brackets are needed: the scanner has to stop at bracket 10001, which is at offset
    // 10000, before it can notice that the text is incomplete.
    const std::string deep(kMaxDepth + 1, '[');
    auto span = Whole(deep);
    ASSERT_FALSE(span);
    EXPECT_EQ(span.error().Error(), "exceeded max depth of 10000 nested values at offset 10000");
    // a million open brackets costs no recursion
    EXPECT_FALSE(Whole(std::string(1'000'000, '[')));
}

TEST(AppendUnescapedTest, DecodesEscapesAndRepairsBadText) {
    struct Case {
        std::string literal, text;
    };

    // Each undecodable byte or unpaired surrogate becomes one U+FFFD, the bytes ef bf bd. A valid
    // pair is combined: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600. In the row
    // with two high surrogates the first is replaced and the second still pairs with the low one.
    // Some literals are split because a hex escape would otherwise swallow a following 'a'.
    for (const Case& c : {
             Case{R"(plain)", "plain"},
             Case{R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
             Case{R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
             Case{R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // surrogate pair
             Case{R"(\ud83dx)", "\xef\xbf\xbdx"},          // lone high surrogate
             Case{R"(\ude00)", "\xef\xbf\xbd"},            // lone low surrogate
             Case{R"(\ud83d\u0041)",
                  "\xef\xbf\xbd"
                  "A"},  // high, then no low
             Case{R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
             Case{"\xff"
                  "a\xe2\x82",
                  "\xef\xbf\xbd"
                  "a\xef\xbf\xbd\xef\xbf\xbd"},
             Case{R"(\u0000)", std::string(1, '\0')},
         }) {
        std::string out;
        AppendUnescaped(out, c.literal);
        EXPECT_EQ(out, c.text) << c.literal;
    }
}

// Besides quotes and control bytes, the backslash, 0x7f and bytes from 0x80 up are written as two
// lowercase hex digits. A byte such as 0xc3 is only part of a UTF-8 character, so showing it raw
// would make the message itself invalid text.
TEST(DescribeByteTest, NeverShowsQuotesOrControlsRaw) {
    EXPECT_EQ(DescribeByte('x'), "'x'");
    EXPECT_EQ(DescribeByte('"'), "'\\x22'");
    EXPECT_EQ(DescribeByte('\''), "'\\x27'");
    EXPECT_EQ(DescribeByte('\\'), "'\\x5c'");
    EXPECT_EQ(DescribeByte('\n'), "'\\x0a'");
    EXPECT_EQ(DescribeByte(0x7f), "'\\x7f'");
    EXPECT_EQ(DescribeByte(0xc3), "'\\xc3'");
}

}  // namespace
}  // namespace gw::json::scan
