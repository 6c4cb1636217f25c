// Backend calls against a real gRPC server: requests, statuses, limits, lost connections, strands.
#include "server_grpc/client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server_grpc/status_details.hpp"
#include "server_grpc/tcp_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/free_port.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::FakeBackend;
using test::freePort;
using test::RunAwaitable;

ServerInput makeInput(std::string target, std::string method, std::vector<std::string> params) {
    ServerInput in;
    in.set_target(std::move(target));
    in.set_method(std::move(method));
    for (auto& p : params) {
        in.add_params(std::move(p));
    }
    return in;
}

KavrilonApiServerClientPtr clientFor(const std::string& addr) {
    auto cc = OpenConnection(addr);
    EXPECT_TRUE(cc != nullptr);
    return NewKavrilonApiServerClient(cc, {.UserAgent = "kavrilon-gateway-test"});
}

ExecResult exec(KavrilonApiServerClient& client, ServerInput in) {
    return RunAwaitable(client.Exec(std::move(in)));
}

TEST(Exec, ReachesTheBackendWithTargetMethodAndParamsInOrder) {
    struct Case {
        const char* name;
        ServerInput in;
    };

    const std::vector<Case> cases = {
        {"plain", makeInput("Sensor", "read", {"7", "celsius"})},
        {"empty texts kept in place", makeInput("T", "m", {"", "a", ""})},
        {"all empty", makeInput("", "", {})},
        {"texts passed unchanged",
         makeInput("t\xc3\xa9", "m\n", {std::string("\0x", 2), "\xe2\x80\xa8"})},
    };
    FakeBackend backend;
    backend.SetHandler([](const ServerInput& in) {
        return Behaviour{.Result = "result of " + in.target() + "." + in.method()};
    });
    auto client = clientFor(backend.Address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = backend.Calls().size();
        auto r = exec(*client, c.in);
        ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
        EXPECT_EQ(r.Output.result(), "result of " + c.in.target() + "." + c.in.method());
        auto calls = backend.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().Input.SerializeAsString(), c.in.SerializeAsString());
        EXPECT_EQ(calls.back().Input.params_size(), c.in.params_size());
        EXPECT_EQ(calls.back().Authority, backend.Address());
    }
    EXPECT_EQ(backend.Calls()[2].Input.ByteSizeLong(), 0U);
}

TEST(Exec, EmptyResultIsAnOkEmptyOutput) {
    FakeBackend backend;
    auto r = exec(*clientFor(backend.Address()), makeInput("a", "b", {}));
    ASSERT_TRUE(r.Status.ok());
    EXPECT_EQ(r.Output.result(), "");
}

TEST(Exec, BackendStatusComesBackUnchanged) {
    StatusInfo withDetails{
        5,
        "no such target",
        {{"type.googleapis.com/x.Y", std::string("\0\1", 2)}, {"type.googleapis.com/x.Z", ""}}};

    struct Case {
        const char* name;
        ::grpc::Status sent;
        std::vector<StatusDetail> details;
    };

    const std::vector<Case> cases = {
        {"not found", {::grpc::StatusCode::NOT_FOUND, "no such target"}, {}},
        {"with details",
         {::grpc::StatusCode::NOT_FOUND, "no such target", EncodeStatusDetails(withDetails)},
         withDetails.Details},
        {"empty message", {::grpc::StatusCode::INTERNAL, ""}, {}},
        // The backend may word its statuses as the client's own: they stay the backend's.
        {"14 in the client's words",
         {::grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses; last error: x"},
         {}},
        {"14 socket closed", {::grpc::StatusCode::UNAVAILABLE, "Socket closed"}, {}},
        {"8 received too large",
         {::grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Received message larger than max (5242885 vs. 4194304)"},
         {}},
        {"8 sent too large",
         {::grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Sent message larger than max (5242885 vs. 4194304)"},
         {}},
    };
    FakeBackend backend;
    auto client = clientFor(backend.Address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.Set({.Status = c.sent});
        auto r = exec(*client, makeInput("a", "b", {}));
        EXPECT_EQ(r.Status.Code, static_cast<int>(c.sent.error_code()));
        EXPECT_EQ(r.Status.Message, c.sent.error_message());
        EXPECT_EQ(r.Status.Details, c.sent.error_details());
        auto info = DescribeStatus(r.Status);
        EXPECT_EQ(info.Code, static_cast<int>(c.sent.error_code()));
        EXPECT_EQ(info.Message, c.sent.error_message());
        EXPECT_EQ(info.Details, c.details);
        EXPECT_EQ(r.Output.result(), "");
    }
}

TEST(Exec, NothingListeningGivesUnavailableEveryTime) {
    auto client = clientFor("127.0.0.1:" + std::to_string(freePort()));
    for (int i = 0; i < 3; ++i) {
        auto r = exec(*client, makeInput("a", "b", {}));
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(r.Status.Message, "grpc: the connection is unavailable");
    }
}

TEST(Exec, BackendStartedLaterIsReachedOnTheSameConnectionAfterItsRetry) {
    int port = freePort();
    auto client = clientFor("127.0.0.1:" + std::to_string(port));
    auto r = exec(*client, makeInput("a", "b", {}));
    ASSERT_EQ(r.Status.Message, "grpc: the connection is unavailable");

    FakeBackend backend(port);
    backend.Set({.Result = "up"});
    // The next attempt comes after the first backoff delay (1 s, +-20 %).
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!r.Status.ok() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        r = exec(*client, makeInput("a", "b", {}));
        if (!r.Status.ok()) {
            ASSERT_EQ(r.Status.Message, "grpc: the connection is unavailable");
        }
    }
    ASSERT_TRUE(r.Status.ok());
    EXPECT_EQ(r.Output.result(), "up");
}

TEST(Exec, BackendKilledDuringTheCallGivesInternal) {
    FakeBackend backend;
    backend.Set({.Result = "late", .Delay = 10s});
    test::TcpProxy proxy(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(proxy.Address());

    boost::asio::io_context io;
    std::optional<ExecResult> r;
    boost::asio::co_spawn(io, client->Exec(makeInput("a", "b", {})),
                          [&](std::exception_ptr, ExecResult v) {
                              r = std::move(v);
                              io.stop();
                          });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (backend.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(5ms);
    }
    ASSERT_EQ(backend.Calls().size(), 1U);
    proxy.Kill();
    io.run_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status.Code, ::grpc::StatusCode::INTERNAL);
    EXPECT_FALSE(r->Status.Message.empty());
    EXPECT_NE(r->Status.Message, ErrConnectionUnavailable);
}

TEST(Exec, ReplyOverTheLimitGivesResourceExhaustedWithTheSizes) {
    FakeBackend backend;
    auto client = clientFor(backend.Address());

    struct Case {
        std::size_t resultSize;
        bool fits;
    };

    // Encoded reply: 1 tag byte, 4 length bytes, the text.
    for (auto c :
         {Case{MaxMessageSize - 5, true}, Case{MaxMessageSize - 4, false}, Case{5 << 20, false}}) {
        SCOPED_TRACE(c.resultSize);
        backend.Set({.ReplySize = c.resultSize});
        auto r = exec(*client, makeInput("a", "b", {}));
        if (c.fits) {
            ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
            EXPECT_EQ(r.Output.result().size(), c.resultSize);
            continue;
        }
        ServerOutput reply;
        reply.set_result(std::string(c.resultSize, 'x'));
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(r.Status.Message, "grpc: received message larger than max (" +
                                        std::to_string(reply.ByteSizeLong()) + " vs. 4194304)");
    }
}

TEST(Exec, RequestOverTheLimitIsNotSent) {
    FakeBackend backend;
    auto client = clientFor(backend.Address());
    // Encoded request: "a" and "b" take 3 bytes each, the param 1 tag byte and 4 length bytes.
    const std::size_t exact = MaxMessageSize - 11;
    for (std::size_t paramSize : {exact, exact + 1, std::size_t{5} << 20}) {
        SCOPED_TRACE(paramSize);
        auto in = makeInput("a", "b", {std::string(paramSize, 'p')});
        auto before = backend.Calls().size();
        auto r = exec(*client, in);
        if (in.ByteSizeLong() <= static_cast<std::size_t>(MaxMessageSize)) {
            EXPECT_TRUE(r.Status.ok()) << r.Status.Message;
            EXPECT_EQ(backend.Calls().size(), before + 1);
            continue;
        }
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(r.Status.Message, "grpc: trying to send message larger than max (" +
                                        std::to_string(in.ByteSizeLong()) + " vs. 4194304)");
        EXPECT_EQ(backend.Calls().size(), before);
    }
}

TEST(Exec, ResumesOnTheCallersStrandWithoutBlockingIt) {
    FakeBackend backend;
    backend.Set({.Result = "slow", .Delay = 200ms});
    auto client = clientFor(backend.Address());
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    bool onStrand = false;
    int ticks = 0;  // work the strand did while the call was out
    std::optional<ExecResult> r;
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
            auto result = co_await client->Exec(makeInput("a", "b", {}));
            onStrand = strand.running_in_this_thread();
            r = std::move(result);
            io.stop();
        },
        boost::asio::detached);
    std::function<void()> tick = [&] {
        if (!r) {
            ++ticks;
            boost::asio::post(strand, tick);
        }
    };
    boost::asio::post(strand, tick);
    io.run_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Status.ok());
    EXPECT_TRUE(onStrand);
    EXPECT_GT(ticks, 0);
}

// The caller's context may end as soon as its coroutine has finished: by then
// gRPC's thread must hold nothing of it (a strand released there after the
// context has gone touches freed memory; the sanitizer builds report it).
TEST(Exec, CallersContextMayEndRightAfterTheCall) {
    FakeBackend backend;
    backend.Set({.Result = "r"});
    auto client = clientFor(backend.Address());
    for (int i = 0; i < 300; ++i) {
        auto io = std::make_unique<boost::asio::io_context>();
        std::optional<ExecResult> r;
        boost::asio::co_spawn(boost::asio::make_strand(*io), client->Exec(makeInput("a", "b", {})),
                              [&](std::exception_ptr, ExecResult v) {
                                  r = std::move(v);
                                  io->stop();
                              });
        // Busy while the call is out, so that the caller resumes (and ends)
        // at once, before gRPC's thread has left the hand-off.
        std::function<void()> spin = [&] {
            if (!r) {
                boost::asio::post(*io, spin);
            }
        };
        boost::asio::post(*io, spin);
        io->run_for(5s);
        if (!r) {
            io.release();  // NOLINT(bugprone-unused-return-value): the call may still complete
            FAIL() << "call " << i << " did not finish in time";
        }
        ASSERT_TRUE(r->Status.ok()) << r->Status.Message;
        io.reset();
    }
}

}  // namespace
}  // namespace gw::server_grpc
