// Backend connections against real gRPC servers: what a call carries, how
// connections are made per thread and when they end, stream limits, a
// backend stopped gracefully under load (alone, and with a second one behind
// the same address), and the CONNECT proxy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "server_grpc/channel.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/connect_proxy.hpp"
#include "server_grpc/python_backends.hpp"
#include "server_grpc/raw_backend.hpp"
#include "server_grpc/tcp_proxy.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "version.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using test::PythonBackends;

ServerInput input() {
    ServerInput in;
    in.set_target("a");
    in.set_method("b");
    return in;
}

// As the gateway names itself.
const std::string userAgent = "kavrilon-gateway/" + std::string(version::Version);

KavrilonApiServerClientPtr clientFor(const std::string& addr) {
    auto cc = OpenConnection(addr);
    EXPECT_TRUE(cc != nullptr);
    return NewKavrilonApiServerClient(cc, {.UserAgent = userAgent});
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

// One call on io, run until it ends or 10 s: its result, if it ended (a call
// that ends later writes to a copy of its own).
std::optional<ExecResult> callOnce(net::io_context& io, KavrilonApiServerClient& client) {
    auto r = std::make_shared<std::optional<ExecResult>>();
    net::co_spawn(io, client.Exec(input()),
                  [r](std::exception_ptr, ExecResult v) { *r = std::move(v); });
    runUntil(io, [&] { return r->has_value(); });
    return *r;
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
    for (int i = 0; i < 2; ++i) {
        if (auto r = callOnce(io, *client)) {
            results.push_back(std::move(*r));
        }
    }
    ASSERT_EQ(results.size(), 2U);
    for (const auto& r : results) {
        EXPECT_EQ(r.Status.Code, CodeUnavailable);
        EXPECT_EQ(r.Status.Message, ErrConnectionUnavailable);
    }
    EXPECT_EQ(net::use_service<ChannelService>(io).Find(addr)->State(),
              BackendState::TransientFailure);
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
    auto r = callOnce(io, *client);
    ASSERT_TRUE(r && r->Status.ok());

    auto cc = OpenConnection(second.Address());  // no call made through it
    auto& service = net::use_service<ChannelService>(io);
    runUntil(io, [&] {
        Channel* ch = service.Find(second.Address());
        return ch != nullptr && ch->State() == BackendState::Ready;
    });
    Channel* ch = service.Find(second.Address());
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->State(), BackendState::Ready);
    EXPECT_TRUE(second.Calls().empty());
}

TEST(Channel, LastHandleDroppedEndsTheThreadsConnections) {
    test::FakeBackend backend;
    net::io_context io;
    auto& service = net::use_service<ChannelService>(io);
    {
        auto client = clientFor(backend.Address());
        auto r = callOnce(io, *client);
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
    EXPECT_LE(ch->ConnectionsForTest(), 4U);
}

// Calls from `workers` coroutines on io, each one after another until one fails
// with 14 or it has made `maxCalls`, each code counted; the `stopAt`th success
// stops the backend (gracefully, from a thread of its own). Any 13 is a failure.
class StopUnderLoad {
  public:
    StopUnderLoad(net::io_context& io, KavrilonApiServerClient& client, test::FakeBackend& backend,
                  int workers, int maxCalls, int stopAt)
        : io(io), workers(workers) {
        for (int w = 0; w < workers; ++w) {
            net::co_spawn(io, work(client, backend, maxCalls, stopAt), net::detached);
        }
    }

    StopUnderLoad(const StopUnderLoad&) = delete;
    StopUnderLoad& operator=(const StopUnderLoad&) = delete;

    ~StopUnderLoad() { Join(); }

    /// Runs io until every coroutine has finished and also(), or 30 s.
    void Run(const std::function<bool()>& also = [] { return true; }) {
        runUntil(
            io, [&] { return finished == workers && also(); }, 30s);
        Join();
    }

    /// Every coroutine finished, and each call got its reply, CANCELLED or 14.
    void ExpectEveryCallAnswered() {
        EXPECT_EQ(finished, workers);
        for (auto [code, count] : Codes) {
            // 1: the server's own answer to calls that reached it as it shut down.
            EXPECT_TRUE(code == 0 || code == CodeCancelled || code == CodeUnavailable)
                << "code " << code << " x" << count;
        }
    }

    std::map<int, int> Codes;

  private:
    net::awaitable<void> work(KavrilonApiServerClient& client, test::FakeBackend& backend,
                              int maxCalls, int stopAt) {
        for (int i = 0; i < maxCalls; ++i) {
            auto r = co_await client.Exec(input());
            ++Codes[r.Status.Code];
            if (r.Status.Code == CodeInternal) {
                ADD_FAILURE() << r.Status.Message;
            }
            if (r.Status.ok() && ++ok == stopAt) {
                stopper = std::thread([&backend] { backend.Stop(); });
            }
            if (r.Status.Code == CodeUnavailable) {
                break;
            }
        }
        ++finished;
    }

    void Join() {
        if (stopper.joinable()) {
            stopper.join();
        }
    }

    net::io_context& io;
    int workers;
    int finished = 0;
    int ok = 0;
    std::thread stopper;
};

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
    StopUnderLoad load(io, *client, *backend, 16, 2000, 300);
    load.Run();
    load.ExpectEveryCallAnswered();
    EXPECT_GE(load.Codes[0], 300);
}

// A backend stopped gracefully while one slow call holds its connection open:
// that call gets its reply, and the attempts to reconnect meanwhile (refused,
// the port is closed) keep to the backoff delay; the draining connection is
// no reason to try again at once. Calls that find no connection fail with 14.
TEST(Channel, AttemptsWhileTheOnlyConnectionDrainsKeepToTheBackoff) {
    auto backend = std::make_unique<test::FakeBackend>();
    backend->SetHandler([](const ServerInput& in) {
        if (in.target() == "slow") {
            std::this_thread::sleep_for(500ms);  // on a gRPC thread, through the shutdown
        }
        return test::Behaviour{.Result = "r"};
    });
    test::LogCapture logs;
    auto client = clientFor(backend->Address());
    net::io_context io;
    std::optional<ExecResult> slow;
    ServerInput in = input();
    in.set_target("slow");
    net::co_spawn(io, client->Exec(in),
                  [&](std::exception_ptr, ExecResult v) { slow = std::move(v); });
    StopUnderLoad load(io, *client, *backend, 4, 1000, 100);
    load.Run([&] { return slow.has_value(); });
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->Status.ok()) << slow->Status.Code << " " << slow->Status.Message;
    load.ExpectEveryCallAnswered();
    const int attempts = logs.count("grpc: connecting to " + backend->Address() + " failed: ");
    // One failed attempt, a second after the first backoff delay if the test lasts that
    // long; without the backoff, thousands.
    EXPECT_LE(attempts, 5) << logs.text().substr(0, 2000);
}

// The same while the one ready connection is at the server's stream limit and
// attempts at a second fail (the relay now leads nowhere): the calls wait for
// its streams and all get their replies; the attempts keep to the backoff.
TEST(Channel, AttemptsWhileTheReadyConnectionIsFullKeepToTheBackoff) {
    test::FakeBackend backend(0, [](::grpc::ServerBuilder& b) {
        b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 2);
    });
    backend.SetHandler([](const ServerInput& in) {
        if (in.target() == "slow") {
            std::this_thread::sleep_for(200ms);  // on a gRPC thread
        }
        return test::Behaviour{.Result = "r"};
    });
    test::TcpProxy relay(static_cast<std::uint16_t>(backend.Port()));
    test::LogCapture logs;
    auto client = clientFor(relay.Address());
    net::io_context io;
    auto first = callOnce(io, *client);
    ASSERT_TRUE(first && first->Status.ok());
    relay.Retarget(test::freePort());  // nobody listens there
    constexpr int calls = 6;
    std::map<int, int> codes;
    int done = 0;
    ServerInput in = input();
    in.set_target("slow");
    for (int i = 0; i < calls; ++i) {
        net::co_spawn(io, client->Exec(in), [&](std::exception_ptr, ExecResult v) {
            ++codes[v.Status.Code];
            ++done;
        });
    }
    runUntil(
        io, [&] { return done == calls; }, 20s);
    EXPECT_EQ(done, calls);
    EXPECT_EQ(codes[0], calls);
    const int attempts = logs.count("grpc: connecting to " + relay.Address() + " failed: ");
    // One failed attempt, another after each delay the test outlasts; without the backoff,
    // hundreds.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 5) << logs.text().substr(0, 2000);
}

// Calls through one client from several coroutines on each of several
// io_context threads, one after another in each, until Finish() or a cap;
// each outcome counted by its text: by default the reply's result, or "code
// message".
class Load {
  public:
    /// The input of the call numbered n (from 1, across all coroutines).
    using MakeInput = std::function<ServerInput(int n)>;
    /// The text an outcome is counted under.
    using Classify = std::function<std::string(const ServerInput&, const ExecResult&)>;

    static std::string byResult(const ServerInput& /*in*/, const ExecResult& r) {
        return r.Status.ok() ? r.Output.result()
                             : std::to_string(r.Status.Code) + " " + r.Status.Message;
    }

    Load(
        KavrilonApiServerClient& client, int threads, int workersPerThread,
        MakeInput makeInput = [](int) { return input(); }, Classify classifyAs = byResult)
        : make(std::move(makeInput)), classify(std::move(classifyAs)) {
        for (int t = 0; t < threads; ++t) {
            auto& io = *ios.emplace_back(std::make_unique<net::io_context>(1));
            for (int w = 0; w < workersPerThread; ++w) {
                net::co_spawn(io, work(client), net::detached);
            }
            runners.emplace_back([&io] {
                auto guard = net::make_work_guard(io);
                io.run_for(120s);
            });
        }
        workers = threads * workersPerThread;
    }

    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    ~Load() { Finish(); }

    /// Waits until n calls have ended with result.
    bool WaitFor(const std::string& result, int n) {
        return test::Eventually([&] { return Count(result) >= n || done == workers; }, 20s);
    }

    [[nodiscard]] int Count(const std::string& outcome) const {
        std::lock_guard lock(mtx);
        auto it = outcomes.find(outcome);
        return it == outcomes.end() ? 0 : it->second;
    }

    /// Lets each coroutine end after its call in flight; true when all did.
    bool Finish() {
        stop = true;
        bool all = test::Eventually([&] { return done == workers; }, 20s);
        for (auto& io : ios) {
            io->stop();
        }
        for (auto& runner : runners) {
            if (runner.joinable()) {
                runner.join();
            }
        }
        return all;
    }

    [[nodiscard]] std::map<std::string, int> Outcomes() const {
        std::lock_guard lock(mtx);
        return outcomes;
    }

    std::atomic<int> Started{0};
    std::atomic<int> Ended{0};

  private:
    static constexpr int maxCallsPerWorker = 4000;

    net::awaitable<void> work(KavrilonApiServerClient& client) {
        for (int i = 0; i < maxCallsPerWorker && !stop; ++i) {
            ServerInput in = make(++Started);
            auto r = co_await client.Exec(in);
            std::string outcome = classify(in, r);
            {
                std::lock_guard lock(mtx);
                ++outcomes[outcome];
            }
            ++Ended;
        }
        ++done;
    }

    MakeInput make;
    Classify classify;
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<std::thread> runners;
    int workers = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    mutable std::mutex mtx;               // guards outcomes
    std::map<std::string, int> outcomes;  // by outcome, see above
};

std::string describe(const std::vector<test::H2Frame>& frames) {
    std::ostringstream text;
    for (const auto& f : frames) {
        text << (f.Type == test::TcpProxy::Goaway ? " GOAWAY(last " : " RST_STREAM(") << f.Stream
             << ", " << f.Code << ") #" << f.Connection;
    }
    return text.str();
}

// The second GOAWAYs of a graceful close: the ones that name a last stream.
std::size_t finalGoaways(const std::vector<test::H2Frame>& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) {
        return f.Type == test::TcpProxy::Goaway && f.Code == 0 && f.Stream < 0x7fffffffU;
    }));
}

// Two servers behind one address, calls flowing from two io_context threads:
// new connections go to the second server, then the first is stopped with a
// grace period. It says GOAWAY with the highest stream id (no new calls here:
// they go on a new connection, to the second), and when calls are still open,
// again with its last stream id; the calls it had taken get its replies. No
// call is lost, fails on the transport or runs twice. (Calls above a last
// stream id, retried elsewhere, are the h2 tests' part: this server's first
// GOAWAY leaves none.)
//
// The server itself answers CANCELLED to the calls that reach it after
// Shutdown began and before its GOAWAY reached the client (gRPC C++ kills a
// call that arrives once shutdown is under way, within the last stream id):
// a trailers-only "1 CANCELLED" whose handler never ran. The client passes that
// answer on like any other; a retry would need a way to tell it from a
// handler's own CANCELLED, and there is none on the wire.
TEST(Channel, BackendStoppedGracefullyBehindOneAddressLosesNoCall) {
    test::FakeBackend first;
    test::FakeBackend second;
    first.Set({.Result = "first"});
    second.Set({.Result = "second"});
    test::TcpProxy relay(static_cast<std::uint16_t>(first.Port()));
    auto client = clientFor(relay.Address());
    constexpr int enough = 300;  // replies from each server
    Load load(*client, 2, 8);
    EXPECT_TRUE(load.WaitFor("first", enough));
    relay.Retarget(static_cast<std::uint16_t>(second.Port()));
    first.Stop();  // returns once the first server is down
    EXPECT_TRUE(load.WaitFor("second", enough));
    ASSERT_TRUE(load.Finish()) << "calls never answered: " << load.Started - load.Ended;

    auto frames = relay.Frames();
    SCOPED_TRACE("frames from the backends:" + describe(frames));
    EXPECT_EQ(load.Started, load.Ended);
    int cancelled = load.Count("1 CANCELLED");
    for (const auto& [outcome, count] : load.Outcomes()) {
        EXPECT_TRUE(outcome == "first" || outcome == "second" || outcome == "1 CANCELLED")
            << count << " x " << outcome;
    }
    EXPECT_GE(load.Count("second"), enough);
    // Each reply comes from a call its server ran once; the cancelled ones never ran.
    EXPECT_EQ(first.Calls().size(), static_cast<std::size_t>(load.Count("first")));
    EXPECT_EQ(second.Calls().size(), static_cast<std::size_t>(load.Count("second")));
    EXPECT_EQ(load.Count("first") + load.Count("second") + cancelled, load.Ended);
    // The first server said GOAWAY (the second one, naming its last stream, only when
    // calls were still open on the connection by then).
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        return f.Type == test::TcpProxy::Goaway && f.Code == 0;
    }));
}

// The same with Python's grpcio as the two servers (tests/backends), each
// call a Load.work of its own id that the server notes as it begins. On the
// same gRPC core, grpcio answers "1 CANCELLED" as the C++ server does to the
// calls that reach it after its shutdown began: counted, and none of them
// begun by a handler.
TEST(Channel, PythonBackendStoppedGracefullyBehindOneAddressLosesNoCall) {
    PythonBackends backends;
    auto start = [&](const std::string& name) {
        auto port = test::freePort();
        return std::make_pair(backends.Start(name, port), port);
    };
    auto [first, firstPort] = start("first");
    auto [second, secondPort] = start("second");
    // The ids each server began.
    auto begun = [](test::Process& p) {
        std::set<std::string> ids;
        std::istringstream lines(p.Stdout());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("started ")) {
                ids.insert(line.substr(8));
            }
        }
        return ids;
    };

    test::TcpProxy relay(firstPort);
    auto client = clientFor(relay.Address());
    constexpr int enough = 300;  // replies from each server
    Load load(
        *client, 2, 8,
        [](int n) {
            ServerInput in;
            in.set_target("Load");
            in.set_method("work");
            in.add_params(std::to_string(n));
            in.add_params("0");
            return in;
        },
        [](const ServerInput& in, const ExecResult& r) -> std::string {
            if (r.Status.ok()) {
                return r.Output.result() == "done " + in.params(0) ? "done" : r.Output.result();
            }
            return Load::byResult(in, r);
        });
    EXPECT_TRUE(load.WaitFor("done", enough));
    relay.Retarget(secondPort);
    ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(30s), 0) << first->Stderr();
    int before = load.Count("done");
    EXPECT_TRUE(load.WaitFor("done", before + enough));
    ASSERT_TRUE(load.Finish()) << "calls never answered: " << load.Started - load.Ended;

    auto frames = relay.Frames();
    SCOPED_TRACE("frames from the backends:" + describe(frames));
    for (const auto& [outcome, count] : load.Outcomes()) {
        EXPECT_TRUE(outcome == "done" || outcome == "1 CANCELLED") << count << " x " << outcome;
    }
    auto fromFirst = begun(*first);
    auto fromSecond = begun(*second);
    EXPECT_GE(fromSecond.size(), static_cast<std::size_t>(enough));
    // Each call with its reply was begun once, by one server; a reset one by none.
    EXPECT_EQ(fromFirst.size() + fromSecond.size(), static_cast<std::size_t>(load.Count("done")));
    for (const auto& id : fromFirst) {
        EXPECT_FALSE(fromSecond.contains(id)) << "call " << id << " ran on both";
    }
    EXPECT_EQ(load.Count("done") + load.Count("1 CANCELLED"), load.Ended);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        return f.Type == test::TcpProxy::Goaway && f.Code == 0;
    }));
}

// One coroutine on each of several io_context threads calls through one
// client every 20 ms; for each thread the first call that succeeds after
// Mark() is noted, and so is every call begun after a time that failed.
class Pulse {
  public:
    using Clock = std::chrono::steady_clock;

    Pulse(KavrilonApiServerClient& client, int threads) : firstOk(threads) {
        for (int t = 0; t < threads; ++t) {
            auto& io = *ios.emplace_back(std::make_unique<net::io_context>(1));
            net::co_spawn(io, beat(client, t), net::detached);
            runners.emplace_back([&io] { io.run_for(120s); });
        }
    }

    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    ~Pulse() {
        stop = true;
        test::Eventually([&] { return done == static_cast<int>(runners.size()); }, 20s);
        for (auto& io : ios) {
            io->stop();  // the channels' retry timers keep it running
        }
        for (auto& runner : runners) {
            runner.join();
        }
    }

    /// From now on, each thread's next success is noted.
    void Mark() {
        std::lock_guard lock(mtx);
        marked = true;
        std::fill(firstOk.begin(), firstOk.end(), std::nullopt);
    }

    [[nodiscard]] bool AllSucceeded() const {
        std::lock_guard lock(mtx);
        return std::all_of(firstOk.begin(), firstOk.end(), [](const auto& t) { return t; });
    }

    /// The first success after Mark() of the first and of the last thread to succeed.
    [[nodiscard]] std::pair<Clock::time_point, Clock::time_point> Spread() const {
        std::lock_guard lock(mtx);
        auto [lo, hi] = std::minmax_element(firstOk.begin(), firstOk.end());
        return {**lo, **hi};
    }

    /// Calls begun at or after t that failed, as "code message" texts.
    [[nodiscard]] std::vector<std::string> FailedSince(Clock::time_point t) const {
        std::lock_guard lock(mtx);
        std::vector<std::string> texts;
        for (const auto& [begun, text] : failures) {
            if (begun >= t) {
                texts.push_back(text);
            }
        }
        return texts;
    }

  private:
    net::awaitable<void> beat(KavrilonApiServerClient& client, int thread) {
        net::steady_timer pause(co_await net::this_coro::executor);
        while (!stop) {
            auto begun = Clock::now();
            ServerInput in;
            in.set_target("Echo");
            in.set_method("say");
            auto r = co_await client.Exec(in);
            {
                std::lock_guard lock(mtx);
                if (!r.Status.ok()) {
                    failures.emplace_back(begun,
                                          std::to_string(r.Status.Code) + " " + r.Status.Message);
                } else if (marked && !firstOk[thread]) {
                    firstOk[thread] = Clock::now();
                }
            }
            pause.expires_after(20ms);
            co_await pause.async_wait(net::use_awaitable);
        }
        ++done;
    }

    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<std::thread> runners;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    mutable std::mutex mtx;  // guards what follows
    bool marked = false;
    std::vector<std::optional<Clock::time_point>> firstOk;
    std::vector<std::pair<Clock::time_point, std::string>> failures;
};

// The backend is down for several backoff rounds (its connections lost on
// every thread, each thread's channel retrying on its own schedule), then up
// again on the same port. Once one thread's attempt succeeds, the others try
// at once instead of waiting out their own backoff: every thread succeeds
// again within well under a second of the first, and no call begun after that
// fails. With the backend stopped gracefully and killed, on two and on fifteen
// threads.
TEST(Channel, EveryThreadRecoversOnceOneThreadsAttemptSucceeds) {
    struct Case {
        int Threads;
        int Signal;
    };

    PythonBackends backends;
    for (const Case c :
         {Case{2, SIGTERM}, Case{15, SIGKILL}, Case{2, SIGKILL}, Case{15, SIGTERM}}) {
        SCOPED_TRACE(std::to_string(c.Threads) + " threads, signal " + std::to_string(c.Signal));
        const int port = test::freePort();
        const std::string name = std::to_string(c.Threads) + "-" + std::to_string(c.Signal);
        auto backend = backends.Start(name + "-before", port);
        auto client = clientFor("127.0.0.1:" + std::to_string(port));
        Pulse pulse(*client, c.Threads);
        pulse.Mark();
        ASSERT_TRUE(test::Eventually([&] { return pulse.AllSucceeded(); }, 20s));

        ASSERT_EQ(::kill(backend->Pid(), c.Signal), 0);
        backend->Wait(30s);
        // Attempts at about 0, 1, 2.6 and 5.2 s after the loss (+-20 % each):
        // back in the middle of that schedule's fourth delay or just before it.
        std::this_thread::sleep_for(5s);
        pulse.Mark();
        backend = backends.Start(name + "-after", port);
        ASSERT_TRUE(test::Eventually([&] { return pulse.AllSucceeded(); }, 20s));
        auto [first, last] = pulse.Spread();
        EXPECT_LT(last - first, 1s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(last - first).count() << " ms";
        std::this_thread::sleep_for(200ms);
        auto failed = pulse.FailedSince(last);
        EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first: " << failed.front();
    }
}

// A server that closes each connection when it reaches its maximum age, under
// load: the same two GOAWAYs with no shutdown behind them, connection after
// connection. Every call gets its reply.
TEST(Channel, ConnectionsClosedByTheServersMaxAgeLoseNoCall) {
    test::FakeBackend backend(0, [](::grpc::ServerBuilder& b) {
        b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 200);
        b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 60000);
    });
    backend.Set({.Result = "r"});
    test::TcpProxy relay(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(relay.Address());
    Load load(*client, 2, 8);
    // Two threads' connections: at least two generations of each closed.
    EXPECT_TRUE(test::Eventually([&] { return finalGoaways(relay.Frames()) >= 4; }, 20s));
    ASSERT_TRUE(load.Finish()) << "calls never answered: " << load.Started - load.Ended;

    auto frames = relay.Frames();
    SCOPED_TRACE("frames from the backend:" + describe(frames));
    EXPECT_EQ(load.Started, load.Ended);
    for (const auto& [outcome, count] : load.Outcomes()) {
        EXPECT_EQ(outcome, "r") << count << " x";
    }
    EXPECT_EQ(backend.Calls().size(), static_cast<std::size_t>(load.Count("r")));
}

}  // namespace
}  // namespace gw::server_grpc
