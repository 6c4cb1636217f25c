// Calls balanced over several real backends (Python grpcio on 127.0.0.1, .2
// and .3 at one port) given as a list: the spread, least request, a backend
// killed, one stopped gracefully, all down and one back; and the address
// list's parser.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server_grpc/addr_list.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/python_backends.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

TEST(AddrList, ParsesEachFormAndNamesTheFirstBadItem) {
    struct Case {
        std::string Text;
        std::vector<std::string> Items;  // Text of each; empty: fails
        std::string Error;               // part of the failure's text
    };

    const std::vector<Case> cases = {
        {"127.0.0.1:50051", {"127.0.0.1:50051"}, ""},
        {"backend:50051", {"backend:50051"}, ""},
        {"10.0.0.1:50051,10.0.0.2:50051,backend-c:50051",
         {"10.0.0.1:50051", "10.0.0.2:50051", "backend-c:50051"},
         ""},
        {" a:1 , [::1]:2 ", {"a:1", "[::1]:2"}, ""},
        {"", {}, "item 1 \"\": empty"},
        {"a:1,,b:2", {}, "item 2 \"\": empty"},
        {"a:1,b", {}, "item 2 \"b\": no port"},
        {"a:", {}, "no port"},
        {"a:0", {}, "1 to 65535"},
        {"a:65536", {}, "1 to 65535"},
        {"a:http", {}, "1 to 65535"},
        {":50051", {}, "no host"},
        {"::1:50051", {}, "in brackets"},
        {"[::1:50051", {}, "stray brackets"},
        {"[nope]:1", {}, "not an IPv6 address"},
        {"a b:1", {}, "not a host name"},
        {"a:1,a:1", {}, "item 2 \"a:1\": given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto items = ParseAddrList(c.Text);
        if (c.Items.empty()) {
            ASSERT_FALSE(items);
            EXPECT_NE(items.error().Error().find(c.Error), std::string::npos)
                << items.error().Error();
            EXPECT_EQ(items.error().Error().rfind("gRpc.Addr item ", 0), 0U);
            continue;
        }
        ASSERT_TRUE(items) << items.error().Error();
        std::vector<std::string> texts;
        for (const auto& i : *items) {
            texts.push_back(i.Text);
        }
        EXPECT_EQ(texts, c.Items);
    }
    auto literal = ParseAddrList("10.0.0.1:1,[::1]:2,backend:3");
    ASSERT_TRUE(literal);
    EXPECT_TRUE((*literal)[0].Literal);
    EXPECT_TRUE((*literal)[1].Literal);
    EXPECT_EQ((*literal)[1].Host, "::1");
    EXPECT_FALSE((*literal)[2].Literal);
}

const std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

// Three backends on hosts[i] at one port, labelled a, b and c.
class Three {
  public:
    explicit Three(std::vector<int> delaysMs = {0, 0, 0}, std::vector<bool> unavailable = {})
        : port(test::freePort()) {
        unavailable.resize(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            std::vector<std::string> extra{"--delay", std::to_string(delaysMs[i])};
            if (unavailable[i]) {
                extra.emplace_back("--unavailable");
            }
            options.push_back(extra);
            procs.push_back(start(i));
        }
    }

    std::unique_ptr<test::Process> start(std::size_t i) {
        std::vector<std::string> args{"--host", hosts[i], "--label", label(i)};
        args.insert(args.end(), options[i].begin(), options[i].end());
        return backends.Start(label(i), port, args);
    }

    static std::string label(std::size_t i) { return std::string(1, static_cast<char>('a' + i)); }

    [[nodiscard]] std::string List() const {
        std::string out;
        for (const auto& h : hosts) {
            out += (out.empty() ? "" : ",") + h + ":" + std::to_string(port);
        }
        return out;
    }

    test::PythonBackends backends;
    int port;
    std::vector<std::vector<std::string>> options;
    std::vector<std::unique_ptr<test::Process>> procs;
};

ServerInput who(int ms) {
    ServerInput in;
    in.set_target("Fleet");
    in.set_method("who");
    in.add_params(std::to_string(ms));
    return in;
}

// Calls through one client from `threads` io_context threads, `perThread`
// coroutines each, until stopped or `limit` calls; outcomes counted by the
// backend's label or by "code message", each with the time it ended.
class Load {
  public:
    using Clock = std::chrono::steady_clock;

    Load(KavrilonApiServerClient& client, int threads, int perThread, int callMs, int limit)
        : ms(callMs), max(limit) {
        for (int t = 0; t < threads; ++t) {
            auto& io = *ios.emplace_back(std::make_unique<net::io_context>(1));
            for (int w = 0; w < perThread; ++w) {
                net::co_spawn(io, work(client), net::detached);
            }
            runners.emplace_back([&io] {
                auto guard = net::make_work_guard(io);
                io.run_for(120s);
            });
        }
        workers = threads * perThread;
    }

    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    ~Load() { Finish(); }

    bool Finish() {
        stop = true;
        bool all = test::Eventually([&] { return done == workers; }, 30s);
        for (auto& io : ios) {
            io->stop();
        }
        for (auto& r : runners) {
            if (r.joinable()) {
                r.join();
            }
        }
        return all;
    }

    bool WaitForCalls(int n) {
        return test::Eventually([&] { return ended >= n || done == workers; }, 60s);
    }

    [[nodiscard]] std::map<std::string, int> Outcomes(Clock::time_point after = {}) const {
        std::lock_guard lock(mtx);
        std::map<std::string, int> out;
        for (const auto& [outcome, at] : log) {
            if (at >= after) {
                ++out[outcome];
            }
        }
        return out;
    }

    std::atomic<int> ended{0};

  private:
    net::awaitable<void> work(KavrilonApiServerClient& client) {
        while (!stop && started++ < max) {
            auto r = co_await client.Exec(who(ms));
            std::string outcome = r.Status.ok()
                                      ? r.Output.result()
                                      : std::to_string(r.Status.Code) + " " + r.Status.Message;
            {
                std::lock_guard lock(mtx);
                log.emplace_back(std::move(outcome), Clock::now());
            }
            ++ended;
        }
        ++done;
    }

    int ms;
    int max;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    int workers = 0;
    mutable std::mutex mtx;
    std::vector<std::pair<std::string, Clock::time_point>> log;  // guarded by mtx
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<std::thread> runners;
};

KavrilonApiServerClientPtr clientFor(const std::string& addr) {
    return NewKavrilonApiServerClient(OpenConnection(addr), {.UserAgent = "fleet-test"});
}

// `calls` calls through a client of three's list, 16 at a time on each of two
// threads, all ended: their outcomes.
void callAll(const Three& three, int calls, std::map<std::string, int>& outcomes) {
    auto client = clientFor(three.List());
    Load load(*client, 2, 16, 0, calls);
    ASSERT_TRUE(load.WaitForCalls(calls));
    ASSERT_TRUE(load.Finish());
    outcomes = load.Outcomes();
}

// Least request follows each endpoint's latency, and on a loaded machine of two cores three
// equal Python backends differ by their scheduling alone (one got 23 % beside other tests):
// the bounds catch an endpoint left out or one taking most of the calls.
TEST(Fleet, CallsSpreadOverEveryEndpoint) {
    Three three;
    constexpr int calls = 3000;
    std::map<std::string, int> outcomes;
    ASSERT_NO_FATAL_FAILURE(callAll(three, calls, outcomes));
    SCOPED_TRACE(::testing::PrintToString(outcomes));
    std::printf("spread of %d calls: %s\n", calls, ::testing::PrintToString(outcomes).c_str());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const double share = outcomes[Three::label(i)] / static_cast<double>(calls);
        EXPECT_GE(share, 0.15) << Three::label(i);
        EXPECT_LE(share, 0.55) << Three::label(i);
    }
    EXPECT_EQ(outcomes["a"] + outcomes["b"] + outcomes["c"], calls);
}

// Least request sends each endpoint calls in inverse proportion to its latency (the calls in
// flight stay even), so c's share stays under a fifth while a's and b's own latency, queueing
// included, is under the 50 ms c adds: also on a loaded machine of two cores, where the Python
// backends queue the calls for several milliseconds (20 ms more gave c 17 % alone, 23 % beside
// other tests).
TEST(Fleet, ASlowerEndpointGetsFewerCalls) {
    Three three({0, 0, 50});
    constexpr int calls = 3000;
    std::map<std::string, int> outcomes;
    ASSERT_NO_FATAL_FAILURE(callAll(three, calls, outcomes));
    SCOPED_TRACE(::testing::PrintToString(outcomes));
    std::printf("c 50 ms slower: %s\n", ::testing::PrintToString(outcomes).c_str());
    EXPECT_LT(outcomes["c"] / static_cast<double>(calls), 0.20);
    EXPECT_EQ(outcomes["a"] + outcomes["b"] + outcomes["c"], calls);
}

// Killed: the calls in flight on it fail (13), none is sent to it afterwards
// (none fails with 14); started again, it takes calls within its backoff.
TEST(Fleet, AKilledEndpointFailsOnlyItsCallsInFlightAndComesBack) {
    Three three;
    auto client = clientFor(three.List());
    constexpr int concurrency = 32;
    Load load(*client, 2, concurrency / 2, 5, 1 << 30);
    ASSERT_TRUE(load.WaitForCalls(500));
    ASSERT_EQ(::kill(three.procs[1]->Pid(), SIGKILL), 0);
    three.procs[1]->Wait(10s);
    const auto killed = Load::Clock::now();
    ASSERT_TRUE(load.WaitForCalls(load.ended + 1000));
    int failed = 0;
    for (const auto& [outcome, n] : load.Outcomes()) {
        if (outcome == "a" || outcome == "b" || outcome == "c") {
            continue;
        }
        EXPECT_EQ(outcome.rfind("13 ", 0), 0U) << n << " x " << outcome;
        failed += n;
    }
    EXPECT_LE(failed, concurrency);
    EXPECT_EQ(load.Outcomes(killed + 100ms)["b"], 0);

    three.procs[1] = three.start(1);
    const auto restarted = Load::Clock::now();
    // Its attempts so far: at once, after about 1 s, 1.6 s more, ...: the next within 4 s.
    EXPECT_TRUE(test::Eventually([&] { return load.Outcomes(restarted)["b"] > 0; }, 6s));
    ASSERT_TRUE(load.Finish());
}

// Stopped gracefully under load: no call fails on the transport; the only other
// outcome is the stopping server's own CANCELLED for calls it took but never ran.
TEST(Fleet, AnEndpointStoppedGracefullyLosesNoCall) {
    Three three;
    auto client = clientFor(three.List());
    Load load(*client, 2, 16, 5, 1 << 30);
    ASSERT_TRUE(load.WaitForCalls(500));
    ASSERT_EQ(::kill(three.procs[0]->Pid(), SIGTERM), 0);
    EXPECT_EQ(three.procs[0]->Wait(30s), 0) << three.procs[0]->Stderr();
    ASSERT_TRUE(load.WaitForCalls(load.ended + 1000));
    ASSERT_TRUE(load.Finish());
    for (const auto& [outcome, n] : load.Outcomes()) {
        EXPECT_TRUE(outcome == "a" || outcome == "b" || outcome == "c" ||
                    outcome.rfind("1 ", 0) == 0)
            << n << " x " << outcome;
    }
}

// An endpoint whose server answers 14 to every call is ejected after 5 in a row
// (on each thread); of two such, only one at a time (at most half of three), so
// that the other's answers still reach the callers.
TEST(Fleet, AnEndpointAnswering14IsEjectedAtMostHalfOfThem) {
    struct Case {
        std::vector<bool> Unavailable;
        int MaxFailures;  // of 1000 calls
        int MinFailures;
    };

    // One failing: 5 per thread, and those in flight as it is ejected.
    // Two failing: the one not ejected keeps answering 14 to its share.
    for (const Case& c : std::vector<Case>{{{false, true, false}, 5 * 2 + 32, 10},
                                           {{true, true, false}, 1000, 100}}) {
        Three three({0, 0, 0}, c.Unavailable);
        std::map<std::string, int> outcomes;
        ASSERT_NO_FATAL_FAILURE(callAll(three, 1000, outcomes));
        SCOPED_TRACE(::testing::PrintToString(outcomes));
        int failed = 0;
        for (const auto& [outcome, n] : outcomes) {
            if (outcome.size() != 1) {
                EXPECT_EQ(outcome.rfind("14 ", 0), 0U) << outcome;
                failed += n;
            }
        }
        EXPECT_LE(failed, c.MaxFailures);
        EXPECT_GE(failed, c.MinFailures);
        EXPECT_GT(outcomes["c"], 0);
    }
}

// With health checks every second: the backend set NOT_SERVING gets no call until it
// is SERVING again; the two without the health service (UNIMPLEMENTED) keep serving.
TEST(Fleet, AnEndpointNotServingGetsNoCallsUntilServingAgain) {
    Three three;
    three.procs[1].reset();  // started again, with the health service
    three.procs[1] = three.backends.Start("b-health", three.port,
                                          {"--host", hosts[1], "--label", "b", "--health"});
    auto client = NewKavrilonApiServerClient(OpenConnection(three.List(), {.HealthCheck = 1s}),
                                             {.UserAgent = "fleet-test"});
    Load load(*client, 2, 16, 2, 1 << 30);
    ASSERT_TRUE(load.WaitForCalls(300));
    ASSERT_EQ(::kill(three.procs[1]->Pid(), SIGUSR1), 0);
    ASSERT_TRUE(test::Eventually(
        [&] { return three.procs[1]->Stdout().find("health NOT_SERVING") != std::string::npos; },
        5s));
    const auto told = Load::Clock::now();
    std::this_thread::sleep_for(4s);  // a check or two on each thread
    const auto out = Load::Clock::now();
    ASSERT_EQ(::kill(three.procs[1]->Pid(), SIGUSR2), 0);
    std::this_thread::sleep_for(3s);
    const auto back = Load::Clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(load.Finish());
    auto during = load.Outcomes(told + 1500ms);
    auto after = load.Outcomes(back);
    for (const auto& [outcome, n] : load.Outcomes()) {
        EXPECT_EQ(outcome.size(), 1U) << n << " x " << outcome;
    }
    auto beforeBack = load.Outcomes(out);
    // Calls that ended between told + 1.5 s and out: none on b.
    EXPECT_EQ(during["b"] - beforeBack["b"], 0) << ::testing::PrintToString(during);
    EXPECT_GT(during["a"] - beforeBack["a"], 0);
    EXPECT_GT(after["b"], 0) << ::testing::PrintToString(after);
}

// With readiness and the metrics' figures: ready while one endpoint is.
TEST(Fleet, AllDownFailsAtOnceWith14AndOneBackServes) {
    Three three;
    auto cc = OpenConnection(three.List());
    auto client = NewKavrilonApiServerClient(cc, {.UserAgent = "fleet-test"});
    net::io_context io;
    auto call = [&] {
        std::optional<ExecResult> r;
        net::co_spawn(io, client->Exec(who(0)),
                      [&](std::exception_ptr, ExecResult v) { r = std::move(v); });
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!r && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(5ms);
        }
        return r;
    };
    // Within 10 s, a call whose answer is as wanted.
    auto answers = [&](const std::function<bool(const ExecResult&)>& wanted) {
        return test::Eventually(
            [&] {
                auto r = call();
                return r && wanted(*r);
            },
            10s);
    };
    ASSERT_TRUE(answers([](const ExecResult& r) { return r.Status.ok(); }));
    auto states = [&] {
        std::vector<BackendState> out;
        for (const auto& f : EndpointsOn(io, cc)) {
            out.push_back(f.State);
        }
        return out;
    };
    const std::vector<BackendState> ready(3, BackendState::Ready);
    EXPECT_TRUE(test::Eventually(
        [&] {
            io.restart();
            io.run_for(5ms);
            return states() == ready;
        },
        10s));
    EXPECT_EQ(StateOn(io, cc), BackendState::Ready);
    std::vector<std::string> addrs;
    std::uint64_t calls = 0;
    for (const auto& f : EndpointsOn(io, cc)) {
        addrs.push_back(f.Addr);
        calls += f.Calls;
    }
    EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.1:" + std::to_string(three.port),
                                               "127.0.0.2:" + std::to_string(three.port),
                                               "127.0.0.3:" + std::to_string(three.port)}));
    EXPECT_GE(calls, 1U);
    for (auto& p : three.procs) {
        ASSERT_EQ(::kill(p->Pid(), SIGKILL), 0);
        p->Wait(10s);
    }
    // Each endpoint tries once more, fails, and is in transient failure.
    ASSERT_TRUE(answers([](const ExecResult& r) { return r.Status.Code == CodeUnavailable; }));
    const auto start = std::chrono::steady_clock::now();
    auto r = call();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status.Code, CodeUnavailable);
    EXPECT_EQ(r->Status.Message, ErrConnectionUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(StateOn(io, cc), BackendState::TransientFailure);

    three.procs[2] = three.start(2);
    EXPECT_TRUE(
        answers([](const ExecResult& r) { return r.Status.ok() && r.Output.result() == "c"; }));
    EXPECT_EQ(StateOn(io, cc), BackendState::Ready);
}

}  // namespace
}  // namespace gw::server_grpc
