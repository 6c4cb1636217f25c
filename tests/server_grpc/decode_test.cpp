// Replies that do not decode: a reply message that is not a ServerOutput, and
// trailers that are not what gRPC puts there, each fail the call with a clear
// status (never a success), and the connection stays usable.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server_grpc/channel.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/raw_backend.hpp"
#include "support/fake_backend.hpp"

namespace gw::server_grpc {
namespace {

using test::RawAnswer;
using test::RawBackend;

// Every call on one io_context: one thread, so one backend connection.
ExecResult exec(boost::asio::io_context& io, KavrilonApiServerClient& client) {
    ServerInput in;
    in.set_target("a");
    in.set_method("b");
    std::optional<ExecResult> r;
    boost::asio::co_spawn(io, client.Exec(std::move(in)),
                          [&](std::exception_ptr, ExecResult v) { r = std::move(v); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!r && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    if (!r) {
        ADD_FAILURE() << "call did not finish";
        return {};
    }
    return std::move(*r);
}

std::string bytes(std::initializer_list<unsigned char> b) {
    return {b.begin(), b.end()};
}

TEST(Decode, ReplyMessagesThatAreNotAServerOutputFailTheCall) {
    struct Case {
        const char* name;
        std::string reply;
        bool decodes;
        std::string result;  // when it decodes
    };

    const std::vector<Case> cases = {
        {"length beyond the end", bytes({0x0a, 0xff, 0xff, 0xff, 0x0f}), false, ""},
        {"length one past the end", bytes({0x0a, 0x03, 'a', 'b'}), false, ""},
        {"varint that never ends",
         bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false,
         ""},
        {"varint cut short", bytes({0x08, 0x80}), false, ""},
        {"field 1 as a varint: skipped as protobuf does", bytes({0x08, 0x01}), true, ""},
        {"stray end-group", bytes({0x0c}), false, ""},
        {"wire type 6", bytes({0x0e, 0x00}), false, ""},
        {"wire type 7", bytes({0x0f, 0x00}), false, ""},
        {"field number 0", bytes({0x02, 0x00}), false, ""},
        {"unknown field skipped", bytes({0x12, 0x01, 'z', 0x0a, 0x02, 'o', 'k'}), true, "ok"},
        {"text that is not UTF-8 passes", bytes({0x0a, 0x02, 0xff, 0xfe}), true, "\xff\xfe"},
        {"empty message", "", true, ""},
    };
    RawBackend backend;
    auto cc = OpenConnection(backend.Address());
    ASSERT_TRUE(cc != nullptr);
    auto client = NewKavrilonApiServerClient(cc, {.UserAgent = "kavrilon-gateway-test"});
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.Set({.Reply = c.reply});
        auto r = exec(io, *client);
        if (c.decodes) {
            ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
            EXPECT_EQ(r.Output.result(), c.result);
        } else {
            EXPECT_EQ(r.Status.Code, 13);
            EXPECT_EQ(r.Status.Message, ErrReplyUndecodable);
            EXPECT_EQ(r.Output.result(), "");
        }
        // The connection stays usable.
        backend.Set({.Reply = bytes({0x0a, 0x01, 'y'})});
        auto next = exec(io, *client);
        ASSERT_TRUE(next.Status.ok()) << next.Status.Message;
        EXPECT_EQ(next.Output.result(), "y");
    }
    // All on the one connection: a reply that did not decode did not end it.
    auto* channel = boost::asio::use_service<ChannelService>(io).Find(backend.Address());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->ConnectionsForTest(), 1U);
}

// A request over the limit is refused before it is sent; the connection stays.
TEST(Decode, RequestOverTheLimitIsNotSentAndTheConnectionStays) {
    RawBackend backend;
    backend.Set({.Reply = bytes({0x0a, 0x01, 'y'})});
    auto client = NewKavrilonApiServerClient(OpenConnection(backend.Address()),
                                             {.UserAgent = "kavrilon-gateway-test"});
    boost::asio::io_context io;
    ASSERT_TRUE(exec(io, *client).Status.ok());
    ServerInput big;
    big.add_params(std::string(MaxMessageSize, 'p'));
    std::optional<ExecResult> r;
    boost::asio::co_spawn(io, client->Exec(big),
                          [&](std::exception_ptr, ExecResult v) { r = std::move(v); });
    while (!r) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r->Status.Code, 8);
    EXPECT_EQ(backend.Calls(), 1);
    ASSERT_TRUE(exec(io, *client).Status.ok());
    EXPECT_EQ(backend.Calls(), 2);
    EXPECT_EQ(
        boost::asio::use_service<ChannelService>(io).Find(backend.Address())->ConnectionsForTest(),
        1U);
}

}  // namespace
}  // namespace gw::server_grpc
