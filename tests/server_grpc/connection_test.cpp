// Backend connections against real gRPC servers: what a call carries, how
// connections are made per thread and when they end, stream limits, a
// backend stopped gracefully under load, and the CONNECT proxy.
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server_grpc/channel.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/connect_proxy.hpp"
#include "server_grpc/proxy.hpp"
#include "server_grpc/raw_backend.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

ServerInput input() {
    ServerInput in;
    in.set_target("a");
    in.set_method("b");
    return in;
}

KavrilonApiServerClientPtr clientFor(const std::string& addr) {
    auto cc = OpenConnection(addr);
    EXPECT_TRUE(cc.has_value());
    return NewKavrilonApiServerClient(*cc);
}

ExecResult exec(KavrilonApiServerClient& client) {
    return test::RunAwaitable(client.Exec(input()));
}

// Runs io until done() or the limit.
template <class Pred>
void runUntil(net::io_context& io, Pred done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(5ms);
    }
}

TEST(Request, CarriesTheHeadersOfAGrpcCallAndNoDeadline) {
    test::RawBackend backend;
    backend.Set({.Reply = std::string("\x0a\x01y", 3)});
    auto r = exec(*clientFor(backend.Address()));
    ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
    auto seen = backend.Last();
    EXPECT_EQ(seen.Method, "/KavrilonApiServer/exec");
    EXPECT_TRUE(seen.UserAgent.starts_with("kavrilon-gateway/1.0.0")) << seen.UserAgent;
    EXPECT_TRUE(seen.NoDeadline);
}

TEST(Address, HostNamesResolveAndTheAuthorityIsTheTextUnchanged) {
    test::FakeBackend backend;
    const std::string addr = "localhost:" + std::to_string(backend.Port());
    auto r = exec(*clientFor(addr));
    ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
    EXPECT_EQ(backend.Calls().back().Authority, addr);
    // An IPv6 literal in brackets is dialled as such (nothing listens there).
    auto v6 = exec(*clientFor("[::1]:" + std::to_string(backend.Port())));
    EXPECT_EQ(v6.Status.Code, CodeUnavailable);
    EXPECT_EQ(v6.Status.Message, ErrConnectionUnavailable);
}

TEST(Address, SplitAndProxyChoice) {
    EXPECT_EQ(SplitHostPort("[::1]:80")->Host, "::1");
    EXPECT_EQ(SplitHostPort("localhost:80")->Port, "80");
    EXPECT_FALSE(SplitHostPort("localhost"));
    EXPECT_FALSE(SplitHostPort("::1:80"));

    struct Case {
        const char* proxy;
        const char* noProxy;
        const char* addr;
        std::optional<std::string> want;  // host:port of the proxy
    };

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
    unsetenv("grpc_proxy");  // NOLINT(concurrency-mt-unsafe)
    unsetenv("no_proxy");    // NOLINT(concurrency-mt-unsafe)
}

TEST(Proxy, CallsGoThroughACONNECTTunnelUnlessExcluded) {
    test::FakeBackend backend;
    backend.Set({.Result = "via"});
    test::ConnectProxy proxy;
    setenv("grpc_proxy", ("http://" + proxy.Address()).c_str(),
           1);  // NOLINT(concurrency-mt-unsafe)
    auto r = exec(*clientFor(backend.Address()));
    ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
    EXPECT_EQ(r.Output.result(), "via");
    ASSERT_EQ(proxy.Requests().size(), 1U);
    EXPECT_EQ(proxy.Requests()[0], "CONNECT " + backend.Address() + " HTTP/1.1");
    EXPECT_EQ(backend.Calls().back().Authority, backend.Address());

    setenv("no_proxy", "127.0.0.1", 1);  // NOLINT(concurrency-mt-unsafe)
    EXPECT_TRUE(exec(*clientFor(backend.Address())).Status.ok());
    EXPECT_EQ(proxy.Requests().size(), 1U);
    unsetenv("no_proxy");  // NOLINT(concurrency-mt-unsafe)

    // A proxy that is not there: the connection is unavailable.
    int dead = 0;
    {
        test::FakeBackend probe;
        dead = probe.Port();
    }
    setenv("grpc_proxy", ("127.0.0.1:" + std::to_string(dead)).c_str(),
           1);  // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(exec(*clientFor(backend.Address())).Status.Message, ErrConnectionUnavailable);
    unsetenv("grpc_proxy");  // NOLINT(concurrency-mt-unsafe)
}

// Each failed attempt writes one line; the call waits for the attempt and
// then fails with 14, and the next call fails at once until the retry.
TEST(Channel, FailedAttemptWritesOneLineAndCallsFailFast) {
    int port = 0;
    {
        test::FakeBackend probe;
        port = probe.Port();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    test::LogCapture logs;
    auto client = clientFor(addr);
    net::io_context io;
    std::vector<ExecResult> results;
    auto callOnce = [&] {
        net::co_spawn(io, client->Exec(input()),
                      [&](std::exception_ptr, ExecResult v) { results.push_back(std::move(v)); });
        auto want = results.size() + 1;
        runUntil(io, [&] { return results.size() == want; });
    };
    callOnce();
    callOnce();
    ASSERT_EQ(results.size(), 2U);
    for (const auto& r : results) {
        EXPECT_EQ(r.Status.Code, CodeUnavailable);
        EXPECT_EQ(r.Status.Message, ErrConnectionUnavailable);
    }
    EXPECT_EQ(net::use_service<ChannelService>(io).Find(addr)->State(),
              ChannelState::TransientFailure);
    std::string text = logs.text();
    const std::string line =
        "grpc: connecting to " + addr + " failed: Connection refused; next attempt in ";
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1U) << text;
}

TEST(Channel, ConnectsInTheBackgroundAtOpenOnThreadsThatMadeCalls) {
    test::FakeBackend first;
    test::FakeBackend second;
    net::io_context io;
    auto client = clientFor(first.Address());
    std::optional<ExecResult> r;
    net::co_spawn(io, client->Exec(input()),
                  [&](std::exception_ptr, ExecResult v) { r = std::move(v); });
    runUntil(io, [&] { return r.has_value(); });
    ASSERT_TRUE(r && r->Status.ok());

    auto cc = OpenConnection(second.Address());  // no call made through it
    auto& service = net::use_service<ChannelService>(io);
    runUntil(io, [&] {
        Channel* ch = service.Find(second.Address());
        return ch != nullptr && ch->State() == ChannelState::Ready;
    });
    Channel* ch = service.Find(second.Address());
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->State(), ChannelState::Ready);
    EXPECT_TRUE(second.Calls().empty());
}

TEST(Channel, LastHandleDroppedEndsTheThreadsConnections) {
    test::FakeBackend backend;
    net::io_context io;
    auto& service = net::use_service<ChannelService>(io);
    {
        auto client = clientFor(backend.Address());
        std::optional<ExecResult> r;
        net::co_spawn(io, client->Exec(input()),
                      [&](std::exception_ptr, ExecResult v) { r = std::move(v); });
        runUntil(io, [&] { return r.has_value(); });
        ASSERT_TRUE(r && r->Status.ok());
        ASSERT_NE(service.Find(backend.Address()), nullptr);
    }
    runUntil(io, [&] { return service.Find(backend.Address()) == nullptr; });
    EXPECT_EQ(service.Find(backend.Address()), nullptr);
}

TEST(Channel, CallsBeyondTheServersStreamLimitWaitAndAllSucceed) {
    test::RawBackend backend(1);
    backend.Set({.Reply = std::string("\x0a\x01y", 3)});
    auto client = clientFor(backend.Address());
    net::io_context io;
    constexpr int calls = 40;
    int ok = 0;
    int done = 0;
    for (int i = 0; i < calls; ++i) {
        net::co_spawn(io, client->Exec(input()), [&](std::exception_ptr, ExecResult v) {
            ++done;
            ok += v.Status.ok() && v.Output.result() == "y" ? 1 : 0;
        });
    }
    runUntil(io, [&] { return done == calls; });
    EXPECT_EQ(done, calls);
    EXPECT_EQ(ok, calls);
    Channel* ch = net::use_service<ChannelService>(io).Find(backend.Address());
    ASSERT_NE(ch, nullptr);
    EXPECT_LE(ch->Connections(), 4U);
}

// A backend stopped with a grace period, calls flowing: every call gets an
// answer: its reply, the server's own CANCELLED for calls that reached it as
// it shut down, or 14 once the backend is gone (calls the GOAWAY said were not
// processed are retried and meet the closed port). None is lost, none fails
// with a transport error.
TEST(Channel, BackendStoppedGracefullyUnderLoadLosesNoCall) {
    auto backend = std::make_unique<test::FakeBackend>();
    backend->Set({.Result = "r"});
    auto client = clientFor(backend->Address());
    net::io_context io;
    constexpr int workers = 16;
    std::map<int, int> codes;
    int finished = 0;
    int okBeforeStop = 0;
    std::thread stopper;
    for (int w = 0; w < workers; ++w) {
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                for (int i = 0; i < 2000; ++i) {
                    auto r = co_await client->Exec(input());
                    ++codes[r.Status.Code];
                    if (r.Status.Code == CodeInternal) {
                        ADD_FAILURE() << r.Status.Message;
                    }
                    if (r.Status.ok() && ++okBeforeStop == 300) {
                        stopper = std::thread([&] { backend->Stop(); });
                    }
                    if (r.Status.Code == CodeUnavailable) {
                        break;
                    }
                }
                ++finished;
            },
            net::detached);
    }
    runUntil(
        io, [&] { return finished == workers; }, 30s);
    if (stopper.joinable()) {
        stopper.join();
    }
    EXPECT_EQ(finished, workers);
    EXPECT_GE(codes[0], 300);
    for (auto [code, count] : codes) {
        // 1: the server's own answer to calls that reached it as it shut down.
        EXPECT_TRUE(code == 0 || code == CodeCancelled || code == CodeUnavailable)
            << "code " << code << " x" << count;
    }
}

}  // namespace
}  // namespace gw::server_grpc
