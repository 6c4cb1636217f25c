// TCP addresses: listen addresses resolved or refused, endpoint text, the loopback rule.
#include "commons/http/address.hpp"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Compares the resolved address as text and the port as a number, so a row also fixes which
// address family comes out.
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
        {"localhost:80", "127.0.0.1", 80},    // a name: its first IPv4 address
        {"127.0.0.1:http", "127.0.0.1", 80},  // a service name
        {"0.0.0.0:65535", "0.0.0.0", 65535},
    };
    for (const Row& r : rows) {
        auto ep = ResolveListenAddr(r.addr);
        // Must be an ASSERT, since the lines below read the endpoint, which exists only on
        // success.
        ASSERT_TRUE(ep) << r.addr << ": " << ep.error().Error();
        EXPECT_EQ(ep->address().to_string(), r.host) << r.addr;
        EXPECT_EQ(ep->port(), r.port) << r.addr;
    }
}

// Compares the whole message, so a change of wording breaks a row. Syntax and port errors quote
// the input as given, while an unknown service name is reported as a failed lookup.
TEST(ResolveListenAddr, Refused) {
    struct Row {
        std::string_view addr;
        std::string_view error;
    };

    // The input is quoted unchanged: "[::1]80:" ends in a colon of its own, so the message shows
    // two in a row. 65536 is one past the largest port, and the twenty-digit port would not fit 64
    // bits either.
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

// The rule takes a bare host and knows a few spellings only: other case, the short form 127.1,
// brackets or a port all make it false.
TEST(LoopbackRule, HostTexts) {
    struct Row {
        std::string_view host;
        bool local;
    };

    const Row rows[] = {
        {"localhost", true},          {"127.0.0.1", true},  {"::1", true},
        {"::ffff:127.0.0.1", true},   {"127.0.0.2", false}, {"127.1", false},
        {"10.0.0.1", false},          {"0.0.0.0", false},   {"::", false},
        {"::ffff:127.0.0.2", false},  {"LOCALHOST", false}, {"", false},
        {"localhost.example", false}, {"[::1]", false},     {"127.0.0.1:80", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsLoopbackHost(r.host), r.local) << r.host;
    }
}

TEST(LoopbackRule, PeerAddresses) {
    struct Row {
        const char* addr;
        bool local;
    };

    const Row rows[] = {
        {"127.0.0.1", true},        {"::1", true},
        {"::ffff:127.0.0.1", true}, {"127.0.0.2", false},
        {"127.255.255.254", false}, {"192.168.1.10", false},
        {"::ffff:10.0.0.1", false}, {"::2", false},
        {"fe80::1", false},         {"0.0.0.0", false},
    };
    for (const Row& r : rows) {
        tcp::endpoint peer(net::ip::make_address(r.addr), 40000);
        EXPECT_EQ(IsLoopbackPeer(peer), r.local) << r.addr;
    }
    // A scoped ::1 is not the bare loopback host.
    net::ip::address_v6 scoped = net::ip::make_address_v6("::1");
    // Asio counts the scope id as part of an IPv6 address, so this one no longer equals plain ::1.
    scoped.scope_id(1);
    EXPECT_FALSE(IsLoopbackPeer(tcp::endpoint(scoped, 1)));
}

// IPv6 gets brackets to set its colons apart from the port's. A mapped address prints as plain
// IPv4, so a client reads the same when it comes in over a dual-stack socket.
TEST(AddrText, Forms) {
    struct Row {
        const char* addr;
        unsigned short port;
        std::string_view text;
    };

    const Row rows[] = {
        {"127.0.0.1", 5555, "127.0.0.1:5555"},
        {"::1", 8080, "[::1]:8080"},
        {"::ffff:127.0.0.1", 80, "127.0.0.1:80"},
        {"fe80::1", 1, "[fe80::1]:1"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AddrText(tcp::endpoint(net::ip::make_address(r.addr), r.port)), r.text);
    }
}

}  // namespace
}  // namespace gw::http
