// The UTF-8 rules: which sequences are well formed, whole-text validity, and
// decoding and appending code points.
#include "commons/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace gw::utf8 {
namespace {

// Each case: bytes and the length of the sequence they start (0: none).
struct Case {
    std::string bytes;
    int len;
};

const Case kCases[] = {
    {"a", 1},
    {"\xc3\xa9", 2},
    {"\xe2\x82\xac", 3},
    {"\xf0\x9f\x98\x80", 4},
    {"\xf4\x8f\xbf\xbf", 4},
    {"\x80", 0},              // stray continuation byte
    {"\xc0\xaf", 0},          // overlong '/'
    {"\xe0\x80\xaf", 0},      // overlong, three bytes
    {"\xed\xa0\x80", 0},      // UTF-8 encoded surrogate
    {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
    {"\xf5\x80\x80\x80", 0},
    {"\xe2\x82", 0},  // truncated
    {"\xf8\x88\x80\x80\x80", 0},
    {"\xfe", 0},
    {"\xff", 0},
};

TEST(Utf8, LengthAcceptsWellFormedSequencesOnly) {
    for (const Case& c : kCases) {
        EXPECT_EQ(Length(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.len)
            << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, WholeTextValidity) {
    EXPECT_TRUE(IsValid(""));
    EXPECT_TRUE(IsValid("plain"));
    EXPECT_TRUE(IsValid("\xe2\x82\xac\xf0\x9f\x98\x80"));
    for (const Case& c : kCases) {
        // a sequence alone, and after and before plain text
        const bool valid = c.len == static_cast<int>(c.bytes.size());
        EXPECT_EQ(IsValid(c.bytes), valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(IsValid("ok " + c.bytes + " ok"), valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
    for (char32_t cp :
         {U'\0', U'a', U'\x7f', U'\x80', U'\xe9', U'\x7ff', U'\x800', U'\x20ac', U'\xd7ff',
          U'\xe000', U'\xfffd', U'\xffff', U'\x10000', U'\x1f600', U'\x10ffff'}) {
        std::string s;
        Append(s, cp);
        const Decoded d = Decode(s, 0);
        EXPECT_EQ(d.code, cp);
        EXPECT_EQ(d.length, static_cast<int>(s.size()));
        EXPECT_TRUE(IsValid(s));
    }
    EXPECT_EQ(Decode("x\xc3\xa9", 1).code, U'\xe9');
    EXPECT_EQ(Decode("\xed\xa0\x80", 0).length, 0);
}

}  // namespace
}  // namespace gw::utf8
