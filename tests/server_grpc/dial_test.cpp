// The dial's choices: an address split for dialling, the proxy the
// environment names for it, and the CONNECT exchange with that proxy.
#include "server_grpc/dial.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::server_grpc {
namespace {

TEST(Address, SplitAndProxyChoice) {
    EXPECT_EQ(SplitHostPort("[::1]:80")->Host, "::1");
    EXPECT_EQ(SplitHostPort("localhost:80")->Port, "80");
    EXPECT_FALSE(SplitHostPort("localhost"));
    // Without brackets, a second colon leaves it unclear where the host ends, so the address is
    // refused rather than split at a guess.
    EXPECT_FALSE(SplitHostPort("::1:80"));

    struct Case {
        const char* proxy;
        const char* noProxy;
        const char* addr;
        // nullopt means that the address is dialled directly, without a proxy.
        std::optional<std::string> want;  // host:port of the proxy
    };

    // A proxy without a port gets 80, and user:pw@ is left out of its host. A noProxy entry
    // matches the host itself or a suffix that starts at a dot: example.com covers
    // api.example.com, but ample.com does not, so that case keeps p:3128. Entries are split at
    // commas, with the space in "x, *" ignored.
    const std::vector<Case> cases = {
        {"", "", "b:1", std::nullopt},
        {"http://p:3128", "", "b:1", "p:3128"},
        {"p:3128/", "", "b:1", "p:3128"},
        {"http://user:pw@p:3128", "", "b:1", "p:3128"},
        {"http://p", "", "b:1", "p:80"},
        {"https://p:3128", "", "b:1", std::nullopt},
        {"http://p:3128", "b", "b:1", std::nullopt},
        {"http://p:3128", "example.com", "api.example.com:1", std::nullopt},
        {"http://p:3128", ".example.com", "api.example.com:1", std::nullopt},
        {"http://p:3128", "ample.com", "api.example.com:1", "p:3128"},
        {"http://p:3128", "x, *", "b:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy) + " / " + c.noProxy + " / " + c.addr);
        // ProxyFor takes only the address, so each case reaches it through the environment; the
        // final 1 overwrites what the case before left there.
        setenv("grpc_proxy", c.proxy, 1);  // NOLINT(concurrency-mt-unsafe): one thread here
        setenv("no_proxy", c.noProxy, 1);  // NOLINT(concurrency-mt-unsafe)
        auto got = ProxyFor(c.addr);
        if (!c.want) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->Host + ":" + got->Port, *c.want);
        }
    }
    // The environment belongs to the whole process, so values left here would reach tests that run
    // later in it.
    unsetenv("grpc_proxy");  // NOLINT(concurrency-mt-unsafe)
    unsetenv("no_proxy");    // NOLINT(concurrency-mt-unsafe)
}

TEST(Connect, RequestAndReply) {
    EXPECT_EQ(ConnectRequest("b.example:50051"),
              "CONNECT b.example:50051 HTTP/1.1\r\nHost: b.example:50051\r\n\r\n");

    struct Case {
        const char* head;
        bool accepted;
    };

    // Any 2xx status on an HTTP/1.x line is accepted, even with an empty reason as in "204 ". A
    // status that is cut short (20) or not all digits (2x0) is refused.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.1 204 \r\n\r\n", true},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", false},
        {"HTTP/2 200\r\n\r\n", false},
        {"HTTP/1.1 20", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectAccepted(c.head), c.accepted) << c.head;
    }
}

}  // namespace
}  // namespace gw::server_grpc
