#include "commons/http/http.hpp"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

TEST(LoopbackRule, HostTexts) {
    struct Row {
        std::string_view host;
        bool local;
    };
    const Row rows[] = {
        {"localhost", true},          {"127.0.0.1", true},    {"::1", true},
        {"::ffff:127.0.0.1", true},   {"127.0.0.2", false},   {"127.1", false},
        {"10.0.0.1", false},          {"0.0.0.0", false},     {"::", false},
        {"::ffff:127.0.0.2", false},  {"LOCALHOST", false},   {"", false},
        {"localhost.example", false}, {"[::1]", false},       {"127.0.0.1:80", false},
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
        {"127.0.0.1", true},         {"::1", true},           {"::ffff:127.0.0.1", true},
        {"127.0.0.2", false},        {"127.255.255.254", false}, {"192.168.1.10", false},
        {"::ffff:10.0.0.1", false},  {"::2", false},          {"fe80::1", false},
        {"0.0.0.0", false},
    };
    for (const Row& r : rows) {
        tcp::endpoint peer(net::ip::make_address(r.addr), 40000);
        EXPECT_EQ(IsLoopbackPeer(peer), r.local) << r.addr;
    }
    // A scoped ::1 is not the bare loopback host.
    net::ip::address_v6 scoped = net::ip::make_address_v6("::1");
    scoped.scope_id(1);
    EXPECT_FALSE(IsLoopbackPeer(tcp::endpoint(scoped, 1)));
}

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

TEST(Router, ExactPaths) {
    Router router;
    router.Handle("/a", [](Exchange&) -> net::awaitable<void> { co_return; });
    EXPECT_NE(router.find("/a"), nullptr);
    for (std::string_view miss : {"/", "/a/", "/A", "a", "/ab", ""}) {
        EXPECT_EQ(router.find(miss), nullptr) << miss;
    }
}

}  // namespace
}  // namespace gw::http
