// The server's options (defaults, copy, build from settings) and the server's lookups.
#include "server/options.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "server/server.hpp"

namespace gw::server {
namespace {

using namespace std::chrono_literals;

// Checks how Options are made, corrected and taken over by a server, then how the server looks up
// protocols and clients. Settings pass through NewOptions, which turns them into durations and
// hooks, and then New, which corrects the same shared object in place; Validate is also called by
// itself on values outside and inside their ranges. The baseline built here feeds the tests of
// NewOptions, so changing one of its values, which are given by position, moves their
// expectations. The last tests register handlers under mixed-case names and ask for a client that
// never connected.
Settings defaults() {
    return Settings{0, 0, 60, 10, 1024, 4096, 4096, false};
}

TEST(Options, FromSettings) {
    struct Row {
        const char* name;
        Settings in;
        // Nine tenths of the ping timeout: 10 s gives 9 s, 1 s gives 900 ms and 255 s gives 229.5
        // s.
        Duration pingPeriod;  // from NewOptions
        Duration pongTimeout;
        // Differs from pingPeriod only where the ping timeout is 0: NewOptions leaves the period
        // at 0 and New then sets 54 s.
        Duration pingPeriodAfterNew;
    };

    // Applies one change to a fresh copy of the defaults, so a row differs from the baseline only
    // in the field it sets.
    auto with = [](auto change) {
        Settings s = defaults();
        change(s);
        return s;
    };
    const Row rows[] = {
        {"defaults", defaults(), 9s, 60s, 9s},
        {"ping 1 s", with([](Settings& s) { s.PingTimeout = 1; }), 900ms, 60s, 900ms},
        {"ping 255 s", with([](Settings& s) { s.PingTimeout = 255; }), 229500ms, 60s, 229500ms},
        {"ping 0: 0, then 54 s", with([](Settings& s) { s.PingTimeout = 0; }), 0s, 60s, 54s},
        {"pong 0 stays 0", with([](Settings& s) { s.PongTimeout = 0; }), 9s, 0s, 9s},
    };
    for (const auto& r : rows) {
        auto o = std::make_shared<Options>(NewOptions(r.in));
        // Read before New is called, because New rewrites a zero period in this same object.
        EXPECT_EQ(o->PingPeriod, r.pingPeriod) << r.name;
        EXPECT_EQ(o->PongTimeout, r.pongTimeout) << r.name;
        auto srv = New(o);
        EXPECT_EQ(&srv->GetOptions(), o.get()) << r.name << ": held by reference";
        EXPECT_EQ(o->PingPeriod, r.pingPeriodAfterNew) << r.name;
    }
}

TEST(Options, DefaultsRecord) {
    Options o = NewOptions(defaults());
    EXPECT_EQ(o.WriteTimeout, 0s);
    EXPECT_EQ(o.ReadTimeout, 0s);
    EXPECT_EQ(o.PongTimeout, 60s);
    EXPECT_EQ(o.PingTimeout, 10s);
    EXPECT_EQ(o.PingPeriod, 9s);
    EXPECT_EQ(o.MaxMessageSize, 1024);
    EXPECT_FALSE(o.BinaryMessage);
    EXPECT_EQ(o.ReadBufferSize, 4096);
    EXPECT_EQ(o.WriteBufferSize, 4096);
    // The hooks have to be set before the next line may call one of them.
    ASSERT_TRUE(o.OnError && o.OnCheckOrigin && o.IDGenerator);
    EXPECT_TRUE(o.OnCheckOrigin(http::Request{}));
    Settings binary = defaults();
    binary.UseBinaryMessage = true;
    EXPECT_TRUE(NewOptions(binary).BinaryMessage);
}

// The first half gives values below their range and expects replacements; the second gives small
// but valid values and expects them to be kept.
TEST(Options, ValidateRanges) {
    Options o;
    o.WriteTimeout = -1ns;
    o.ReadTimeout = -5s;
    // One nanosecond below zero is already out of range and becomes 60 s, while the exact 0 s in
    // the second half stays.
    o.PongTimeout = -1ns;
    o.PingPeriod = -3s;
    o.MaxMessageSize = -1;
    o.ReadBufferSize = 0;
    o.WriteBufferSize = -7;
    o.Validate();
    EXPECT_EQ(o.WriteTimeout, 0s);
    EXPECT_EQ(o.ReadTimeout, 0s);
    EXPECT_EQ(o.PongTimeout, 60s);
    EXPECT_EQ(o.PingPeriod, 54s);
    EXPECT_EQ(o.MaxMessageSize, 1024);
    EXPECT_EQ(o.ReadBufferSize, 4096);
    EXPECT_EQ(o.WriteBufferSize, 4096);

    Options in;
    in.WriteTimeout = 3s;
    in.ReadTimeout = 100ms;
    in.PongTimeout = 0s;
    in.PingTimeout = 0s;
    in.PingPeriod = 20ms;
    in.MaxMessageSize = 1;
    in.BinaryMessage = true;
    in.ReadBufferSize = 1;
    in.WriteBufferSize = 2;
    in.Validate();
    Options again;
    // Carries the corrected values over to a second object, so the checks below cover this copy as
    // well as the repeated Validate.
    in.SetForTest(again);
    again.Validate();  // a second Validate changes nothing
    EXPECT_EQ(again.WriteTimeout, 3s);
    EXPECT_EQ(again.ReadTimeout, 100ms);
    EXPECT_EQ(again.PongTimeout, 0s);
    EXPECT_EQ(again.PingTimeout, 0s);
    EXPECT_EQ(again.PingPeriod, 20ms);
    EXPECT_EQ(again.MaxMessageSize, 1);
    EXPECT_TRUE(again.BinaryMessage);
    EXPECT_EQ(again.ReadBufferSize, 1);
    EXPECT_EQ(again.WriteBufferSize, 2);
}

// Without settings the pong and ping timeouts are 0, not the 60 s and 10 s of the default
// settings, and the ping period is 54 s instead of 9 s.
TEST(Options, NewWithoutOptions) {
    auto srv = New();
    const Options& o = srv->GetOptions();
    EXPECT_EQ(o.ReadTimeout, 0s);
    EXPECT_EQ(o.WriteTimeout, 0s);
    EXPECT_EQ(o.PongTimeout, 0s);
    EXPECT_EQ(o.PingTimeout, 0s);
    EXPECT_EQ(o.PingPeriod, 54s);
    EXPECT_EQ(o.MaxMessageSize, 1024);
    EXPECT_EQ(o.ReadBufferSize, 4096);
    EXPECT_EQ(o.WriteBufferSize, 4096);
    EXPECT_FALSE(o.BinaryMessage);
    EXPECT_TRUE(o.IDGenerator);
}

TEST(Options, ValidateTakesTheDefaultGeneratorOfThatMoment) {
    // The generator is a global that this test swaps, so it has to be put back, or later tests in
    // the same process would get "fixed" as every identifier.
    IDGeneratorFunc saved = DefaultIDGenerator;
    DefaultIDGenerator = [](const http::Request&) {
        return Result<std::string>(boost::system::in_place_value, "fixed");
    };
    Options o;
    o.Validate();
    // Restored before the options' generator is called: getting "fixed" afterwards shows that
    // Validate stored the function and does not look the global up at each call.
    DefaultIDGenerator = saved;
    auto id = o.IDGenerator(http::Request{});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "fixed");
}

TEST(Options, DefaultIdentifiersAreVersion4UUIDs) {
    // The third group must begin with the version digit 4, the fourth with 8, 9, a or b, which are
    // the digits whose top two bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = DefaultIDGenerator(http::Request{});
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 36u);
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so 200 entries mean that no identifier came twice.
    EXPECT_EQ(seen.size(), 200u);
}

// Only the identity of these handlers matters: the test compares pointers and does not call
// Handle.
struct NamedHandler : protocol::Handler {
    boost::asio::awaitable<protocol::Reply> Handle(std::string, protocol::CallContext) override {
        co_return protocol::Reply{};
    }
};

// Registration folds the name to lower case but the lookup does not. After "JsonRpc" is registered
// only "jsonrpc" finds it, so a caller has to lower the name before asking.
TEST(Server, ProtocolNames) {
    auto srv = New();
    auto first = std::make_shared<NamedHandler>();
    auto second = std::make_shared<NamedHandler>();
    srv->RegistProtocol("JsonRpc", first);
    EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), first);
    EXPECT_EQ(srv->ProtocolHandler("JsonRpc"), nullptr);
    EXPECT_EQ(srv->ProtocolHandler("JSONRPC"), nullptr);
    EXPECT_EQ(srv->ProtocolHandler(""), nullptr);
    srv->RegistProtocol("JSONRPC", second);  // same lower-case name: replaces
    EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), second);
}

// Disconnecting a client that is not there counts as success, so a caller needs no check
// beforehand.
TEST(Server, UnknownClient) {
    auto srv = New();
    EXPECT_TRUE(srv->Disconnect("nobody"));
    EXPECT_FALSE(srv->IsConnected("nobody"));
    EXPECT_EQ(srv->GetClient("nobody"), nullptr);
}

}  // namespace
}  // namespace gw::server
