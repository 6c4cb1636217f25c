// The origin allow-list: which Origin headers a list of allowed origins accepts.
#include "server/origins.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::server {
namespace {

// Builds handshake requests with a chosen Origin header and asks the check made by NewOriginCheck
// whether it accepts them. NewOriginCheck takes the allowed origins and returns an error when an
// entry is no valid origin, otherwise a hook, which is empty when the list is empty. The tests
// therefore look at the result first, then at the hook, and call it last. A missing optional
// leaves the header out, which is a different case from a header with an empty value.
http::Request handshake(std::optional<std::string> origin) {
    http::Request req;
    req.method(boost::beast::http::verb::get);
    req.target("/rpc");
    if (origin) {
        req.set("Origin", *origin);
    }
    return req;
}

// The list must not be empty, as the trace text takes its front().
struct OriginCase {
    std::vector<std::string> allowed;
    std::optional<std::string> origin;  // none: no Origin header
    bool accepted;
};

TEST(Origins, AllowListMatchesSchemeHostAndPort) {
    const std::vector<std::string> app = {"https://app.example.com"};
    // The star stands for exactly one whole label.
    const std::vector<std::string> wild = {"https://*.example.com"};
    const std::vector<std::string> local = {"http://localhost:8080", "http://[::1]:8080"};
    const std::vector<OriginCase> cases = {
        {app, "https://app.example.com", true},
        {app, "HTTPS://App.Example.COM", true},        // letter case ignored
        {app, "https://app.example.com:443", true},    // the default port is no port
        {app, "http://app.example.com", false},        // scheme
        {app, "https://app.example.com:8443", false},  // port
        {app, "https://app.example.com.evil.io", false},
        {app, "https://evilapp.example.com", false},
        {app, "https://example.com", false},
        {app, "null", false},
        {app, "", false},
        {app, std::nullopt, false},                // no Origin at all
        {app, "https://app.example.com/", false},  // an origin has no path
        {wild, "https://a.example.com", true},
        {wild, "https://b-2.example.com", true},
        {wild, "https://example.com", false},      // one label, not none
        {wild, "https://a.b.example.com", false},  // and not two
        {wild, "http://a.example.com", false},
        {wild, "https://a.example.org", false},
        {local, "http://localhost:8080", true},
        {local, "http://localhost", false},
        {local, "http://[::1]:8080", true},
        {local, "http://[::2]:8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed.front() + " / " + c.origin.value_or("(none)"));
        auto check = NewOriginCheck(c.allowed);
        // Two questions: whether the list was valid, and on the next line whether there is a
        // function to call.
        ASSERT_TRUE(check);
        ASSERT_TRUE(*check);
        EXPECT_EQ((*check)(handshake(c.origin)), c.accepted);
    }
}

TEST(Origins, NoListAcceptsEveryOrigin) {
    auto check = NewOriginCheck({});
    ASSERT_TRUE(check);
    EXPECT_FALSE(*check) << "an empty hook: the server's default accepts every origin";
}

TEST(Origins, EntriesThatAreNoOriginAreRefused) {
    // In order: no scheme, no host, a star that is only part of a label, a path, an empty port, a
    // port that is no number, an empty label, a star alone and an unclosed bracket.
    for (std::string bad : {"app.example.com", "https://", "https://a*.example.com",
                            "https://app.example.com/path", "https://app.example.com:",
                            "https://app.example.com:x", "https://a..b", "*", "https://[::1"}) {
        SCOPED_TRACE(bad);
        // The valid entry comes first, so a single bad one must refuse the whole list and be the
        // one that the error names.
        auto check = NewOriginCheck({"https://ok.example.com", bad});
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().Error(), "invalid allowed origin \"" + bad + "\"");
    }
}

}  // namespace
}  // namespace gw::server
