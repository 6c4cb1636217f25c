// Several backends behind one host name: the test runs in a mount namespace
// of its own whose /etc/hosts maps the name to 127.0.0.1, .2 and .3, then to
// .1, .2 and .4; calls follow the file within the resolve interval.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server_grpc/client.hpp"
#include "server_grpc/python_backends.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Makes /etc/hosts, for this process only, the file at path; empty, or why not.
std::string privateHosts(const std::string& path) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    // A new mount namespace can inherit shared propagation, which would carry the bind mount below
    // back to the parent namespace. This has to come before that mount, and MS_REC extends it to
    // every mount under /.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    // A bind mount needs an existing source, so the caller writes the hosts file first.
    if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind-mounting /etc/hosts: ") + std::strerror(errno);
    }
    return "";
}

// Rewrites the file in place: the bind mount keeps its inode.
void writeHosts(const std::string& path, const std::vector<std::string>& ips) {
    std::ofstream out(path, std::ios::trunc);
    out << "127.0.0.1 localhost\n";
    for (const auto& ip : ips) {
        out << ip << " fleet.test\n";
    }
}

ServerInput who() {
    ServerInput in;
    in.set_target("Fleet");
    in.set_method("who");
    in.add_params("2");
    return in;
}

TEST(FleetNames, ANameOfThreeAddressesSpreadsAndFollowsTheHostsFile) {
    test::TempDir dir;
    const std::string hosts = dir.Path("hosts");
    // Only three of the four backends started below are listed, so .4 is up but unreachable by
    // name until the file changes.
    writeHosts(hosts, {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    // First, while this process has one thread: unshare needs that.
    if (auto why = privateHosts(hosts); !why.empty()) {
        // Where the process may not create or change mounts, the test is skipped, not failed.
        GTEST_SKIP() << "no private mount namespace for /etc/hosts: " << why;
    }
    test::PythonBackends backends;
    const int port = test::freePort();
    std::map<std::string, std::unique_ptr<test::Process>> procs;
    for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        // Each backend's label is its own address, so a successful result tells which address
        // served the call.
        procs[ip] = backends.Start(ip, port, {"--host", ip, "--label", ip});
    }
    constexpr auto interval = 2s;
    auto cc = OpenConnection("fleet.test:" + std::to_string(port), {.ResolveInterval = interval});
    auto client = NewKavrilonApiServerClient(cc, {.UserAgent = "fleet-test"});

    // Calls on two threads, 16 at a time each, their outcomes with their end times.
    std::mutex mtx;
    // Both runner threads append here, so mtx guards it.
    std::vector<std::pair<std::string, Clock::time_point>> log;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<std::thread> runners;
    for (int t = 0; t < 2; ++t) {
        auto& io = *ios.emplace_back(std::make_unique<net::io_context>(1));
        for (int w = 0; w < 16; ++w) {
            net::co_spawn(
                io,
                [&]() -> net::awaitable<void> {
                    // The flag is read only between calls: a worker finishes the call it has in
                    // flight, logs it, and then counts itself in done.
                    while (!stop) {
                        auto r = co_await client->Exec(who());
                        // A success is logged as the backend's label, a failure as its code and
                        // message, so the two can be told apart by their start.
                        std::string outcome =
                            r.Status.ok() ? r.Output.result()
                                          : std::to_string(r.Status.Code) + " " + r.Status.Message;
                        std::lock_guard lock(mtx);
                        log.emplace_back(std::move(outcome), Clock::now());
                    }
                    ++done;
                },
                [](std::exception_ptr) {});
        }
        runners.emplace_back([&io] {
            // The guard keeps run_for from returning when the context runs out of work; it ends on
            // stop() or after 120 s.
            auto guard = net::make_work_guard(io);
            io.run_for(120s);
        });
    }
    auto outcomes = [&](Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mtx);
        std::map<std::string, int> out;
        for (const auto& [o, at] : log) {
            // The window includes its start and excludes its end, so adjoining windows never count
            // a call twice.
            if (at >= from && at < to) {
                ++out[o];
            }
        }
        return out;
    };

    std::this_thread::sleep_for(3s);
    // Taken before the file is rewritten, so calls that ended earlier cannot have been affected by
    // the change.
    const auto changed = Clock::now();
    writeHosts(hosts, {"127.0.0.1", "127.0.0.2", "127.0.0.4"});
    // Five seconds in all: the 2 s interval plus 1 s of slack for the new addresses to take
    // effect, then 2 s of calls to measure.
    std::this_thread::sleep_for(interval + 1s + 2s);
    const auto end = Clock::now();
    stop = true;
    // All 2 x 16 workers should finish before the contexts are stopped, since a stopped context no
    // longer resumes a call that is waiting. The threads are joined after that because the
    // coroutines refer to this test's locals.
    EXPECT_TRUE(test::Eventually([&] { return done == 32; }, 20s));
    for (auto& io : ios) {
        io->stop();
    }
    for (auto& r : runners) {
        r.join();
    }

    // Calls began about 3 s before the change; counting only the last 2 s leaves out the first
    // second, while connections are still being set up.
    auto before = outcomes(changed - 2s, changed);
    auto after = outcomes(changed + interval + 1s, end);
    auto all = outcomes({}, end);
    std::printf("before: %s\nafter: %s\n", ::testing::PrintToString(before).c_str(),
                ::testing::PrintToString(after).c_str());
    int total = 0;
    for (const auto& [o, n] : before) {
        total += n;
    }
    for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        // An even share would be a third, so a quarter leaves room for uneven spread: of 900 calls
        // each address expects about 300 and needs 225.
        EXPECT_GE(before[ip], total / 4) << ip << " " << ::testing::PrintToString(before);
    }
    EXPECT_EQ(before["127.0.0.4"], 0);
    EXPECT_EQ(after["127.0.0.3"], 0) << ::testing::PrintToString(after);
    EXPECT_GT(after["127.0.0.4"], 0) << ::testing::PrintToString(after);
    // This covers the whole run, the changeover included: a failed call starts with its status
    // code, not with 127.0.0., so a single one fails the test.
    for (const auto& [o, n] : all) {
        EXPECT_EQ(o.rfind("127.0.0.", 0), 0U) << n << " x " << o;
    }
}

}  // namespace
}  // namespace gw::server_grpc
