// The upgrade request's headers made into a connection's forwarded metadata.
#include "server/forwarded.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace gw::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs ForwardedHeaders over a table of requests: each row's headers go into an http::Request,
// which is passed on with the row's setting and peer address, and the returned record is compared
// with the expected pairs. The rows cover which names are taken, how repeated headers are joined,
// the order of the result and what the peer address adds to x-forwarded-for. An empty expectation
// stands for a null result, so a record that exists but holds nothing would fail.
TEST(Forwarded, Headers) {
    struct Row {
        const char* name;
        std::vector<std::string> names;  // the setting, as start-up gives it: lower case
        // A list of pairs and not a map, so that one row can send the same name several times, in
        // a chosen order and spelling.
        Headers request;
        // Parsed by make_address, which throws on malformed text, so this must be a bare address
        // without port or brackets.
        const char* peer;
        Metadata want;  // empty: no record at all
    };

    const Row rows[] = {
        {"nothing listed", {}, {{"Cookie", "a=1"}}, "10.0.0.9", {}},
        {"listed but absent", {"authorization"}, {{"Cookie", "a=1"}}, "10.0.0.9", {}},
        {"any letter case, sent lower case",
         {"x-request-id"},
         {{"X-REQUEST-ID", "r-17"}},
         "10.0.0.9",
         {{"x-request-id", "r-17"}}},
        {"repeats joined by a comma",
         {"x-tag"},
         {{"X-Tag", "a"}, {"x-tag", "b"}, {"X-TAG", "c"}},
         "10.0.0.9",
         {{"x-tag", "a, b, c"}}},
        {"cookies joined by a semicolon",
         {"cookie"},
         {{"Cookie", "a=1"}, {"cookie", "b=2"}},
         "10.0.0.9",
         {{"cookie", "a=1; b=2"}}},
        {"in the setting's order",
         {"x-b", "x-a"},
         {{"X-A", "1"}, {"X-B", "2"}},
         "10.0.0.9",
         {{"x-b", "2"}, {"x-a", "1"}}},
        {"x-forwarded-for: the peer alone",
         {"x-forwarded-for"},
         {},
         "10.0.0.9",
         {{"x-forwarded-for", "10.0.0.9"}}},
        {"x-forwarded-for: the peer appended",
         {"x-forwarded-for"},
         {{"X-Forwarded-For", "203.0.113.5, 198.51.100.7"}},
         "10.0.0.9",
         {{"x-forwarded-for", "203.0.113.5, 198.51.100.7, 10.0.0.9"}}},
        {"x-forwarded-for: repeats, then the peer",
         {"x-forwarded-for"},
         {{"X-Forwarded-For", "203.0.113.5"}, {"x-forwarded-for", "198.51.100.7"}},
         "10.0.0.9",
         {{"x-forwarded-for", "203.0.113.5, 198.51.100.7, 10.0.0.9"}}},
        {"x-forwarded-for: an IPv6 peer, no brackets",
         {"x-forwarded-for"},
         {},
         "2001:db8::1",
         {{"x-forwarded-for", "2001:db8::1"}}},
        {"x-forwarded-for: an IPv4-mapped peer as IPv4",
         {"x-forwarded-for"},
         {},
         "::ffff:192.0.2.1",
         {{"x-forwarded-for", "192.0.2.1"}}},
        {"a value that cannot travel is left out",
         {"x-name", "x-request-id"},
         {{"X-Name", "caf\xc3\xa9"}, {"X-Request-Id", "r-1"}},
         "10.0.0.9",
         {{"x-request-id", "r-1"}}},
        {"an empty value is sent", {"x-empty"}, {{"X-Empty", ""}}, "10.0.0.9", {{"x-empty", ""}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        http::Request req;
        for (const auto& [name, value] : r.request) {
            // insert keeps fields that already have this name, where set would replace them; the
            // rows with repeats depend on that.
            req.insert(name, value);
        }
        auto got = ForwardedHeaders(req, r.names, boost::asio::ip::make_address(r.peer));
        if (r.want.empty()) {
            EXPECT_EQ(got, nullptr);
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, r.want);
        }
    }
}

}  // namespace
}  // namespace gw::server
