#include "version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::version {
namespace {

// Code points of a UTF-8 text.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

TEST(Version, Texts) {
    EXPECT_EQ(Version, "1.0.0");
    EXPECT_TRUE(Url.starts_with("https://")) << Url;
}

TEST(Version, BannerShape) {
    ASSERT_TRUE(Banner.starts_with("\n\n"));
    ASSERT_TRUE(Banner.ends_with("\n"));
    std::vector<std::vector<char32_t>> lines;
    std::string_view rest = Banner.substr(2);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        lines.push_back(decode(rest.substr(0, nl)));
        rest.remove_prefix(nl + 1);
    }
    ASSERT_EQ(lines.size(), 7U);  // six lines of letters, one of blanks
    const std::u32string allowed = U" \u2588\u2550\u2551\u2554\u2557\u255A\u255D";
    bool shadow = false;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[i].size(), lines[0].size()) << "line " << i;
        for (char32_t cp : lines[i]) {
            EXPECT_NE(allowed.find(cp), std::u32string::npos) << "line " << i;
            shadow = shadow || (cp != U' ' && cp != U'\u2588');
        }
    }
    EXPECT_TRUE(shadow);
    EXPECT_EQ(lines[6], std::vector<char32_t>(lines[0].size(), U' '));
}

}  // namespace
}  // namespace gw::version
