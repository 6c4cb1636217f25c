// Call metadata: which names may be forwarded, which values are safe, and the grpc-timeout text.
#include "commons/metadata.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::metadata {
namespace {

using namespace std::chrono_literals;

// Checks the rules for call metadata with tables of inputs and exact results. ForwardableName
// turns one name into lower case or says why it is refused, and ForwardableNames applies the same
// rules to a configured list and puts the setting's name before the reason. ValidValue only
// answers yes or no, and TimeoutText turns a duration into a number with a unit letter. The tests
// share no state and can run in any order.
TEST(Metadata, ForwardableName) {
    struct Row {
        std::string name;
        std::string lower;  // empty: refused
        std::string why;    // the end of the refusal's text
    };

    // Near misses mark the edges of the rules: grpc without its hyphen, binary, and a-bin-x with
    // -bin in the middle are all accepted. GRPC-Status and X-Trace-BIN show that the reserved
    // prefix and suffix are matched without regard to case. The row with a NUL gives its length,
    // since the text would otherwise end after the a and be a valid name.
    const std::vector<Row> rows = {
        {"cookie", "cookie", ""},
        {"Authorization", "authorization", ""},
        {"X-Request-Id", "x-request-id", ""},
        {"X-FORWARDED-FOR", "x-forwarded-for", ""},
        {"x_tenant.v2", "x_tenant.v2", ""},
        {"grpc", "grpc", ""},
        {"binary", "binary", ""},
        {"a-bin-x", "a-bin-x", ""},
        {"", "", "an empty name"},
        {":path", "", "an HTTP/2 pseudo-header"},
        {":authority", "", "an HTTP/2 pseudo-header"},
        {"Connection", "", "a connection-specific header"},
        {"keep-alive", "", "a connection-specific header"},
        {"Proxy-Connection", "", "a connection-specific header"},
        {"transfer-encoding", "", "a connection-specific header"},
        {"Upgrade", "", "a connection-specific header"},
        {"TE", "", "a connection-specific header"},
        {"host", "", "a connection-specific header"},
        {"Content-Type", "", "the gateway sets it itself"},
        {"user-agent", "", "the gateway sets it itself"},
        {"grpc-timeout", "", "names beginning \"grpc-\" are reserved by gRPC"},
        {"GRPC-Status", "", "names beginning \"grpc-\" are reserved by gRPC"},
        {"x-trace-bin", "", "names ending \"-bin\" are binary metadata"},
        {"X-Trace-BIN", "", "names ending \"-bin\" are binary metadata"},
        {"x request", "", "not a metadata name (letters, digits, '-', '_' and '.' only)"},
        {"x:y", "", "not a metadata name (letters, digits, '-', '_' and '.' only)"},
        {"x!", "", "not a metadata name (letters, digits, '-', '_' and '.' only)"},
        {"caf\xc3\xa9", "", "not a metadata name (letters, digits, '-', '_' and '.' only)"},
        {std::string("a\0b", 3), "",
         "not a metadata name (letters, digits, '-', '_' and '.' only)"},
        {"x\r\ny", "", "not a metadata name (letters, digits, '-', '_' and '.' only)"},
    };
    for (const Row& r : rows) {
        // Adds the name to each failure below, as the assertions do not print it themselves.
        SCOPED_TRACE(r.name);
        auto got = ForwardableName(r.name);
        if (r.lower.empty()) {
            ASSERT_FALSE(got);
            // The refusal quotes the name as it was given, not in lower case, so that it can be
            // found again in the configuration.
            EXPECT_EQ(got.error().Error(), "\"" + r.name + "\" cannot be forwarded: " + r.why);
        } else {
            ASSERT_TRUE(got) << got.error().Error();
            EXPECT_EQ(*got, r.lower);
        }
    }
}

TEST(Metadata, ForwardableNamesOfASetting) {
    // Duplicates are recognised after lowering: Cookie and COOKIE become one cookie, which keeps
    // the place of its first appearance.
    auto names = ForwardableNames("gRpc.ForwardHeaders", {"Cookie", "x-request-id", "COOKIE"});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"cookie", "x-request-id"}));

    // An empty setting is a success with an empty list, not an error.
    auto none = ForwardableNames("gRpc.ForwardHeaders", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The first refused name ends the check: Host is reported, and grpc-x after it is not
    // mentioned. The valid name before them does not lead to a partial list.
    auto bad = ForwardableNames("gRpc.ForwardCallMeta", {"authorization", "Host", "grpc-x"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Error(),
              "gRpc.ForwardCallMeta: \"Host\" cannot be forwarded: a connection-specific header");
}

TEST(Metadata, ValidValue) {
    struct Row {
        std::string value;
        bool ok;
    };

    // Accepted are the printable ASCII bytes 0x20 to 0x7e, with spaces only between other
    // characters. The rows 0x1f and 0x7f sit just outside that range on either side, and 0x80 and
    // 0xff cover the upper half. Tabs are refused even inside a value, while the empty value
    // passes.
    const std::vector<Row> rows = {
        {"", true},
        {"r-17", true},
        {"Bearer eyJhbGciOi.J9x-_", true},
        {"a=1; b=2", true},
        {"10.0.0.1, 192.168.1.7", true},
        {R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)", true},
        {"a b", true},
        {" a", false},
        {"a ", false},
        {" ", false},
        {"a\tb", false},
        {"\ta", false},
        {"a\rb", false},
        {"a\nb", false},
        {"a\r\nX-Injected: 1", false},
        {std::string("a\0b", 3), false},
        {"\x01", false},
        {"\x1f", false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},
        {"\x80", false},
        {"\xff", false},
    };
    for (const Row& r : rows) {
        // The values include control bytes and a NUL, which PrintToString shows in readable form.
        EXPECT_EQ(ValidValue(r.value), r.ok) << testing::PrintToString(r.value);
    }
}

TEST(Metadata, TimeoutText) {
    struct Row {
        std::chrono::milliseconds timeout;
        std::string text;
    };

    // The number has at most eight digits, and the finest unit that fits is chosen, starting at
    // milliseconds. 100000001 ms has nine digits and becomes 100001 seconds. 99999999001 ms would
    // round up to 100000000 seconds, again nine digits, so it moves on to minutes: 1666666.65
    // rounds up to 1666667. Beyond 99999999 hours the result is capped. Zero and negative
    // durations give one nanosecond, so the text still holds a positive number.
    const std::vector<Row> rows = {
        {1ms, "1m"},
        {1500ms, "1500m"},
        {15000ms, "15000m"},
        {99'999'999ms, "99999999m"},
        {100'000'000ms, "100000S"},
        {100'000'001ms, "100001S"},  // rounded up, never earlier
        {99'999'999'000ms, "99999999S"},
        {99'999'999'001ms, "1666667M"},
        {std::chrono::milliseconds(std::chrono::hours(24 * 365 * 10)), "5256000M"},
        {std::chrono::milliseconds(std::chrono::hours(99'999'999)), "99999999H"},
        {std::chrono::milliseconds::max(), "99999999H"},
        {0ms, "1n"},
        {-5ms, "1n"},
    };
    for (const Row& r : rows) {
        // Prints the milliseconds of the failing row, since the expected text alone does not show
        // the input.
        EXPECT_EQ(TimeoutText(r.timeout), r.text) << r.timeout.count();
    }
}

}  // namespace
}  // namespace gw::metadata
