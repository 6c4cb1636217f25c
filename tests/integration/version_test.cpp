// The version lines and the banner, as the binary prints them and as the library gives them.
#include "version.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/utf8.hpp"

namespace gw::version {
namespace {

// Code points of a UTF-8 text (a bad byte ends it).
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::Decode(s, i);
        if (d.length == 0) {
            break;
        }
        out.push_back(d.code);
        i += static_cast<std::size_t>(d.length);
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
