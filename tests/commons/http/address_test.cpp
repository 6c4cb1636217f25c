#include "commons/http/address.hpp"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(ResolveListenAddr, Accepted) {
    struct Row {
        std::string_view addr;
        const char* host;
        unsigned short port;
    };
    const Row rows[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {":8080", "::", 8080},  // all interfaces, opened dual-stack
        {"[::1]:8080", "::1", 8080},
        {"[::]:9", "::", 9},
        {"127.0.0.1:", "127.0.0.1", 0},  // any free port
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"localhost:80", "127.0.0.1", 80},  // a name: its first IPv4 address
        {"127.0.0.1:http", "127.0.0.1", 80},  // a service name
        {"0.0.0.0:65535", "0.0.0.0", 65535},
    };
    for (const Row& r : rows) {
        auto ep = ResolveListenAddr(r.addr);
        ASSERT_TRUE(ep) << r.addr << ": " << ep.error().Error();
        EXPECT_EQ(ep->address().to_string(), r.host) << r.addr;
        EXPECT_EQ(ep->port(), r.port) << r.addr;
    }
}

TEST(ResolveListenAddr, Refused) {
    struct Row {
        std::string_view addr;
        std::string_view error;
    };
    const Row rows[] = {
        {"", "address : missing port in address"},
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1]80:", "address [::1]80:: missing port in address"},
        {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
        {"a]:80", "address a]:80: unexpected ']' in address"},
        {"a[b:80", "address a[b:80: unexpected '[' in address"},
        {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:99999999999999999999", "address 127.0.0.1:99999999999999999999: invalid port"},
        {"127.0.0.1:no-such-service-x", "lookup tcp/no-such-service-x: unknown port"},
    };
    for (const Row& r : rows) {
        auto ep = ResolveListenAddr(r.addr);
        ASSERT_FALSE(ep) << r.addr;
        EXPECT_EQ(ep.error().Error(), r.error) << r.addr;
    }
}

}  // namespace
}  // namespace gw::http
