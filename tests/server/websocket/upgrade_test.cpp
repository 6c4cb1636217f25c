// Test that header file is self-contained.
#include "server/websocket/upgrade.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "server/websocket/errors.hpp"
#include "support/fake_exchange.hpp"
#include "support/handshake.hpp"

namespace gw::server::websocket {
namespace {

namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The same accept value is expected in the reply checked by the Upgrade test below, so a change to
// the key sent by test::UpgradeRequest breaks that test, not this one.
TEST(AcceptKey, RfcSample) {
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// One row: an edit applied to a valid request, and the refusal it must produce. The text is
// compared only when the status is not 0.
struct RefusalCase {
    const char* name;
    std::function<void(http::Request&)> edit;
    int status;  // 0: accepted
    std::string_view text;
};

TEST(CheckRequest, RefusalsInOrder) {
    const std::vector<RefusalCase> cases = {
        {"valid", [](http::Request&) {}, 0, {}},
        {"POST", [](http::Request& r) { r.method(bhttp::verb::post); }, 405, kErrNotGET},
        {"POST without any header",
         [](http::Request& r) {
             // Replacing the whole request drops the headers too, so later checks would also fail;
             // getting 405 shows that the method is looked at first.
             r = http::Request{bhttp::verb::post, "/rpc", 11};
         },
         405, kErrNotGET},
        {"plain GET",
         [](http::Request& r) {
             // The method now passes, and of the several missing headers Connection is the one
             // reported.
             r = http::Request{bhttp::verb::get, "/rpc", 11};
         },
         400, kErrNoConnectionUpgrade},
        {"Connection keep-alive", [](http::Request& r) { r.set("Connection", "keep-alive"); }, 400,
         kErrNoConnectionUpgrade},
        {"Connection list, other case",
         [](http::Request& r) { r.set("connection", "keep-alive ,  UPGRADE"); },
         0,
         {}},
        {"Connection over two fields",
         [](http::Request& r) {
             // set replaces the existing field and insert adds a second one of the same name, so
             // the upgrade token is found only if both fields are searched.
             r.set("Connection", "keep-alive");
             r.insert("Connection", "Upgrade");
         },
         0,
         {}},
        {"Connection token inside a word",
         [](http::Request& r) { r.set("Connection", "upgrades"); }, 400, kErrNoConnectionUpgrade},
        {"no Upgrade", [](http::Request& r) { r.erase("Upgrade"); }, 400, kErrNoUpgradeWebsocket},
        {"Upgrade h2c", [](http::Request& r) { r.set("Upgrade", "h2c"); }, 400,
         kErrNoUpgradeWebsocket},
        {"Upgrade list", [](http::Request& r) { r.set("UPGRADE", "foo, WebSocket"); }, 0, {}},
        {"version 8", [](http::Request& r) { r.set("Sec-WebSocket-Version", "8"); }, 400,
         kErrVersion},
        {"no version", [](http::Request& r) { r.erase("Sec-WebSocket-Version"); }, 400,
         kErrVersion},
        {"version list", [](http::Request& r) { r.set("sec-websocket-version", "8, 13"); }, 0, {}},
        {"no key", [](http::Request& r) { r.erase("Sec-WebSocket-Key"); }, 400, kErrNoKey},
        {"empty key", [](http::Request& r) { r.set("Sec-WebSocket-Key", ""); }, 400, kErrNoKey},
        {"version checked before key",
         [](http::Request& r) {
             // Two things are wrong at once, and the single refusal returned names the version.
             r.erase("Sec-WebSocket-Key");
             r.set("Sec-WebSocket-Version", "12");
         },
         400, kErrVersion},
        {"any origin",
         [](http::Request& r) { r.set("Origin", "https://elsewhere.example"); },
         0,
         {}},
        {"subprotocol and deflate offers",
         [](http::Request& r) {
             // Offers do not cause a refusal; the reply test below shows that they are not
             // answered either.
             r.set("Sec-WebSocket-Protocol", "chat, superchat");
             r.set("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
         },
         0,
         {}},
    };
    for (const auto& c : cases) {
        // Each row edits its own fresh request, so one edit cannot leak into the next case.
        auto req = test::UpgradeRequest();
        c.edit(req);
        auto refusal = CheckRequest(req, UpgradeOptions{});
        if (c.status == 0) {
            // The streamed message is evaluated only on failure, when there is a refusal to
            // dereference.
            EXPECT_FALSE(refusal) << c.name << ": " << refusal->Error.Error();
            continue;
        }
        // This must be an ASSERT, because the lines after it dereference the refusal.
        ASSERT_TRUE(refusal) << c.name;
        EXPECT_EQ(refusal->Status, c.status) << c.name;
        EXPECT_EQ(refusal->Error.Error(), c.text) << c.name;
    }
}

TEST(CheckRequest, OriginHookRunsAfterVersionAndBeforeKey) {
    UpgradeOptions opts;
    // The table above ran with default options, which accept a foreign origin; only this hook
    // makes the origin matter.
    opts.CheckOrigin = [](const http::Request& r) { return r["Origin"] == "https://ok.example"; };
    auto req = test::UpgradeRequest();
    req.set("Origin", "https://bad.example");
    // With the key missing too, the 403 shows that the hook runs before the key check. Once the
    // origin is corrected, the same request gets as far as the missing key.
    req.erase("Sec-WebSocket-Key");
    auto refusal = CheckRequest(req, opts);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Status, 403);
    EXPECT_EQ(refusal->Error.Error(), kErrOrigin);
    req.set("Origin", "https://ok.example");
    refusal = CheckRequest(req, opts);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Error.Error(), kErrNoKey);
}

// A connected pair of loopback sockets; the server end on a strand.
struct Pair {
    // Declared first so that it is destroyed last: both sockets need their context while they are
    // closing.
    net::io_context ioc;
    tcp::socket server{net::make_strand(ioc)};
    tcp::socket client{ioc};

    Pair() {
        // Port 0 lets the system pick a free one. The blocking connect can finish before accept is
        // called because the listening socket queues the connection.
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        client.connect(acc.local_endpoint());
        acc.accept(server);
    }
};

using UpgradeResult = boost::system::result<ConnectionPtr, Refusal>;

UpgradeResult runUpgrade(net::io_context& ioc, test::FakeExchange& ex) {
    // Stays empty if the coroutine does not finish within five seconds, which the caller sees as
    // status -1 rather than as a hang.
    std::optional<UpgradeResult> result;
    // The lambda is passed uncalled so that co_spawn keeps it alive while its coroutine runs.
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { result = co_await Upgrade(ex, UpgradeOptions{}); },
        net::detached);
    ioc.run_for(5s);
    // A context that has run out of work is stopped and would return at once from the next run;
    // one test below calls this helper twice on the same context.
    ioc.restart();
    EXPECT_TRUE(result);
    return result ? *result : UpgradeResult(Refusal{-1, Err("did not finish")});
}

TEST(Upgrade, WritesExactlyTheSwitchingProtocolsReply) {
    Pair pair;
    auto req = test::UpgradeRequest();
    // Both offers are made on purpose: the exact comparison below fails if the reply mentions a
    // subprotocol or an extension.
    req.set("Sec-WebSocket-Protocol", "chat");
    req.set("Sec-WebSocket-Extensions", "permessage-deflate");
    test::FakeExchange ex(req, std::move(pair.server));
    auto result = runUpgrade(pair.ioc, ex);
    ASSERT_TRUE(result) << result.error().Error.Error();
    EXPECT_TRUE(ex.hijacked());
    std::string reply;
    // read_until may store bytes beyond the blank line, so the equality check also catches
    // anything that arrived along with the headers.
    net::read_until(pair.client, net::dynamic_buffer(reply), "\r\n\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // Seen from the server, the remote address is the client's local endpoint.
    EXPECT_EQ((*result)->RemoteAddr(), pair.client.local_endpoint());
}

TEST(Upgrade, EarlyClientDataClosesTheConnection) {
    Pair pair;
    // The last argument stands for bytes the client sent before the handshake was answered. They
    // look like the start of a frame, yet they are not passed on to a connection.
    test::FakeExchange ex(test::UpgradeRequest(), std::move(pair.server), "\x81\x80junk");
    auto result = runUpgrade(pair.ioc, ex);
    ASSERT_FALSE(result);
    // Status 0 marks an end without any HTTP reply, unlike the 4xx and 500 refusals in the other
    // tests.
    EXPECT_EQ(result.error().Status, 0);
    EXPECT_EQ(result.error().Error.Error(), kErrEarlyData);
    // Nothing was written; the connection is closed.
    boost::system::error_code ec;
    std::array<char, 16> buf{};
    // The read blocks until data or the end of the stream arrives, so eof proves both that nothing
    // was written and that the socket was closed.
    pair.client.read_some(net::buffer(buf), ec);
    EXPECT_EQ(ec, net::error::eof);
}

TEST(Upgrade, FailedTakeOverIs500AndRefusalsComeBeforeIt) {
    net::io_context ioc;
    // Without a socket the exchange has nothing to hand over, so a valid request fails at the
    // take-over itself.
    test::FakeExchange ex(test::UpgradeRequest(), std::nullopt);
    auto result = runUpgrade(ioc, ex);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Status, 500);
    EXPECT_EQ(result.error().Error.Error(), ex.hijackError);

    auto bad = test::UpgradeRequest();
    bad.method(bhttp::verb::post);
    // This exchange could not hand over a socket either. Getting 405 instead of 500 therefore
    // shows that the request is checked before the take-over is tried.
    test::FakeExchange refused(bad, std::nullopt);
    result = runUpgrade(ioc, refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Status, 405);
    EXPECT_FALSE(refused.hijacked());
}

}  // namespace
}  // namespace gw::server::websocket
