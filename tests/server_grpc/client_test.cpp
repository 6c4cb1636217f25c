// Backend calls against a real gRPC server: requests, statuses, limits, lost connections, strands,
// a call's metadata, deadline and cancellation.
#include "server_grpc/client.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server_grpc/status_details.hpp"
#include "server_grpc/tcp_proxy.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/free_port.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::FakeBackend;
using test::freePort;
using test::RunAwaitable;

// Takes everything by value so that the texts can be moved in. Params are appended one by one, so
// their order and any empty entries survive: {"", "a", ""} gives three params.
ServerInput makeInput(std::string target, std::string method, std::vector<std::string> params) {
    ServerInput in;
    in.set_target(std::move(target));
    in.set_method(std::move(method));
    for (auto& p : params) {
        in.add_params(std::move(p));
    }
    return in;
}

// Opens a connection of its own for the returned client. It also takes an address where nothing
// listens yet: the failure then shows in the calls, not as a null connection here. The user agent
// set here is the one that MetadataAndTimeoutReachTheBackendAsSent looks for.
KavrilonApiServerClientPtr clientFor(const std::string& addr) {
    auto cc = OpenConnection(addr);
    EXPECT_TRUE(cc != nullptr);
    return NewKavrilonApiServerClient(cc, {.UserAgent = "kavrilon-gateway-test"});
}

// Blocks the test's thread until the call has ended and passes no call options, so there is no
// deadline, metadata or cancellation. Tests that need those, or must act while a call is out,
// spawn Exec themselves or go through execOn.
ExecResult exec(KavrilonApiServerClient& client, ServerInput in) {
    return RunAwaitable(client.Exec(std::move(in)));
}

// Sends each input through one client and compares what the backend recorded with what was sent.
// The order of the cases matters: the last check picks the "all empty" case by its index.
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
    // The result is built from the request, so a reply belonging to another case would not match.
    backend.SetHandler([](const ServerInput& in) {
        return Behaviour{.Result = "result of " + in.target() + "." + in.method()};
    });
    auto client = clientFor(backend.Address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend's record grows over the whole loop. Counting before and after shows that one
        // Exec made exactly one call, neither lost nor repeated.
        auto before = backend.Calls().size();
        auto r = exec(*client, c.in);
        ASSERT_TRUE(r.Status.ok()) << r.Status.Message;
        EXPECT_EQ(r.Output.result(), "result of " + c.in.target() + "." + c.in.method());
        auto calls = backend.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        // Comparing the encoded bytes covers each field at once, including the embedded zero byte
        // and the non-ASCII texts, which a comparison as C strings would cut short.
        EXPECT_EQ(calls.back().Input.SerializeAsString(), c.in.SerializeAsString());
        EXPECT_EQ(calls.back().Input.params_size(), c.in.params_size());
        EXPECT_EQ(calls.back().Authority, backend.Address());
    }
    // Index 2 is the third case, "all empty": a target and method set to "" take no bytes, so the
    // whole request encodes to nothing and must still arrive as a call.
    EXPECT_EQ(backend.Calls()[2].Input.ByteSizeLong(), 0U);
}

// With no behaviour set the backend answers OK with an empty result, which must not be taken for a
// reply that is missing its message.
TEST(Exec, EmptyResultIsAnOkEmptyOutput) {
    FakeBackend backend;
    auto r = exec(*clientFor(backend.Address()), makeInput("a", "b", {}));
    ASSERT_TRUE(r.Status.ok());
    EXPECT_EQ(r.Output.result(), "");
}

// Each status is checked in two forms: as Exec returns it, with the details still encoded, and as
// DescribeStatus unpacks it into a list.
TEST(Exec, BackendStatusComesBackUnchanged) {
    // The first detail holds a zero byte, hence the explicit length of 2, and the second an empty
    // value. Both must come through the encoding and back.
    StatusInfo withDetails{
        5,
        "no such target",
        {{"type.googleapis.com/x.Y", std::string("\0\1", 2)}, {"type.googleapis.com/x.Z", ""}}};

    struct Case {
        const char* name;
        ::grpc::Status sent;
        // The decoded form expected from DescribeStatus; the encoded form is compared with the
        // sent status itself.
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
        // Changes the answer of a running backend, so all the cases go over the one client and a
        // failed call must leave it usable for the next.
        backend.Set({.Status = c.sent});
        auto r = exec(*client, makeInput("a", "b", {}));
        EXPECT_EQ(r.Status.Code, static_cast<int>(c.sent.error_code()));
        EXPECT_EQ(r.Status.Message, c.sent.error_message());
        // Details are compared here as raw bytes, so the client may not decode and re-encode them
        // on the way.
        EXPECT_EQ(r.Status.Details, c.sent.error_details());
        auto info = DescribeStatus(r.Status);
        EXPECT_EQ(info.Code, static_cast<int>(c.sent.error_code()));
        EXPECT_EQ(info.Message, c.sent.error_message());
        EXPECT_EQ(info.Details, c.details);
        EXPECT_EQ(r.Output.result(), "");
    }
}

// Three calls on one client, so the later ones also meet a connection that has already failed.
// They must end with the same status rather than wait for the next attempt, as they carry no
// deadline that would end them.
TEST(Exec, NothingListeningGivesUnavailableEveryTime) {
    auto client = clientFor("127.0.0.1:" + std::to_string(freePort()));
    for (int i = 0; i < 3; ++i) {
        auto r = exec(*client, makeInput("a", "b", {}));
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(r.Status.Message, "grpc: the connection is unavailable");
    }
}

// The first call is made before the backend exists, so the connection is already in its backoff
// when the server appears. The client is not recreated: it has to find the server by its own
// retry.
TEST(Exec, BackendStartedLaterIsReachedOnTheSameConnectionAfterItsRetry) {
    int port = freePort();
    auto client = clientFor("127.0.0.1:" + std::to_string(port));
    auto r = exec(*client, makeInput("a", "b", {}));
    ASSERT_EQ(r.Status.Message, "grpc: the connection is unavailable");

    // Listens on the very port the client has been dialling.
    FakeBackend backend(port);
    backend.Set({.Result = "up"});
    // The next attempt comes after the first backoff delay (1 s, +-20 %).
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls about every 50 ms. With a first delay of at most 1.2 s, the 5 s limit leaves ample
    // room for a slow machine.
    while (!r.Status.ok() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        r = exec(*client, makeInput("a", "b", {}));
        if (!r.Status.ok()) {
            // While waiting, the one failure allowed is the connection still being down; a
            // different message would mean a call was sent and then broke.
            ASSERT_EQ(r.Status.Message, "grpc: the connection is unavailable");
        }
    }
    ASSERT_TRUE(r.Status.ok());
    EXPECT_EQ(r.Output.result(), "up");
}

// The connection is cut once the backend has the call, so the outcome must differ from a call that
// found no connection: INTERNAL, not UNAVAILABLE.
TEST(Exec, BackendKilledDuringTheCallGivesInternal) {
    FakeBackend backend;
    backend.Set({.Result = "late", .Delay = 10s});
    // The client dials the proxy, which lets the test cut the connection abruptly while the
    // backend object itself stays alive and can still be asked for its calls.
    test::TcpProxy proxy(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(proxy.Address());

    boost::asio::io_context io;
    std::optional<ExecResult> r;
    // Spawned by hand rather than through exec, because the test has to act between the sending
    // and the end of the call. Stopping io in the handler lets the later run_for return early.
    boost::asio::co_spawn(io, client->Exec(makeInput("a", "b", {})),
                          [&](std::exception_ptr, ExecResult v) {
                              r = std::move(v);
                              io.stop();
                          });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Runs the client's side in 5 ms slices and looks at the backend in between. Nothing else
    // drives io, so a plain wait here would hold up the call.
    while (backend.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(5ms);
    }
    // Without this check a call that had not yet arrived would be cut too, and the test would
    // examine the wrong failure.
    ASSERT_EQ(backend.Calls().size(), 1U);
    proxy.Kill();
    io.run_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status.Code, ::grpc::StatusCode::INTERNAL);
    EXPECT_FALSE(r->Status.Message.empty());
    // The text for a connection that is down stands for calls that were not sent; this one had
    // reached the backend.
    EXPECT_NE(r->Status.Message, ErrConnectionUnavailable);
}

// Tries the limit from both sides. A text of 4194299 bytes encodes to 4194304 and fits; 4194300
// encodes to 4194305 and fails; 5 << 20 gives 5242885. The limit is on the encoded message, not on
// the text.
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
        // The same reply is built locally just to learn its encoded size, which is the first
        // number in the client's message.
        ServerOutput reply;
        reply.set_result(std::string(c.resultSize, 'x'));
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(r.Status.Message, "grpc: received message larger than max (" +
                                        std::to_string(reply.ByteSizeLong()) + " vs. 4194304)");
    }
}

// The client has to measure the request before sending. The largest param that fits is 4194293
// bytes: 3 + 3 + 5 + 4194293 = 4194304. One more byte is too much, as is 5 << 20, which encodes to
// 5242891.
TEST(Exec, RequestOverTheLimitIsNotSent) {
    FakeBackend backend;
    auto client = clientFor(backend.Address());
    // Encoded request: "a" and "b" take 3 bytes each, the param 1 tag byte and 4 length bytes.
    const std::size_t exact = MaxMessageSize - 11;
    for (std::size_t paramSize : {exact, exact + 1, std::size_t{5} << 20}) {
        SCOPED_TRACE(paramSize);
        auto in = makeInput("a", "b", {std::string(paramSize, 'p')});
        auto before = backend.Calls().size();
        // Passes a copy, as the size of the input is still needed for the checks below.
        auto r = exec(*client, in);
        if (in.ByteSizeLong() <= static_cast<std::size_t>(MaxMessageSize)) {
            EXPECT_TRUE(r.Status.ok()) << r.Status.Message;
            EXPECT_EQ(backend.Calls().size(), before + 1);
            continue;
        }
        EXPECT_EQ(r.Status.Code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(r.Status.Message, "grpc: trying to send message larger than max (" +
                                        std::to_string(in.ByteSizeLong()) + " vs. 4194304)");
        // An unchanged count shows that the refusal came from the client and not from the server's
        // own limit.
        EXPECT_EQ(backend.Calls().size(), before);
    }
}

// Two things share the strand: the call and a task that keeps reposting itself. The task can
// advance only if Exec gives the strand up while it waits, and the flag read after co_await shows
// where the coroutine came back.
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
            // Read straight after the resumption, before anything else could move the coroutine to
            // another executor.
            onStrand = strand.running_in_this_thread();
            r = std::move(result);
            io.stop();
        },
        boost::asio::detached);
    // Reposts itself until the result is there. Both r and ticks are touched only on the strand
    // while io runs, so they need no lock. It is a std::function because a lambda cannot name
    // itself.
    std::function<void()> tick = [&] {
        if (!r) {
            ++ticks;
            boost::asio::post(strand, tick);
        }
    };
    // Queued behind the coroutine's start. Had Exec blocked for its 200 ms, the first tick would
    // find r already set and the count would stay 0.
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
    // The overlap with gRPC's thread is a matter of timing, so one pass proves little; many fast
    // calls give it many chances to show.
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
        // A call that is still out may yet use the context, so the context is left allocated on
        // purpose before the test fails.
        if (!r) {
            io.release();  // NOLINT(bugprone-unused-return-value): the call may still complete
            FAIL() << "call " << i << " did not finish in time";
        }
        ASSERT_TRUE(r->Status.ok()) << r->Status.Message;
        // This is the moment under test: the context goes as soon as the result is in. r and spin
        // are still alive, so handlers left in the queue are destroyed while what they refer to
        // exists.
        io.reset();
    }
}

// ---- A call's context: metadata, deadline, cancellation ----

namespace net = boost::asio;

// A listener that accepts and never speaks: a dial to it waits for the
// server's SETTINGS until the attempt's own time limit.
class SilentListener {
  public:
    // Port 0 lets the system choose a free port. The accept is started before the thread, since
    // io.run() returns at once when there is no work. One connection is accepted and kept in held:
    // dropping the socket would close it and end the dial early.
    SilentListener() : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {
        acceptor.async_accept(
            [this](boost::system::error_code, net::ip::tcp::socket s) { held = std::move(s); });
        thread = std::thread([this] { io.run(); });
    }

    // The accept handler and the thread hold this, so the object must stay where it was built.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // The closing is posted so that it happens on the thread that runs io, where the accept may be
    // pending; closing cancels it and run() returns. If a connection was accepted, run() has
    // already returned for lack of work, the posted handler does not run, and the sockets close
    // with their members after the join.
    ~SilentListener() {
        net::post(io, [this] {
            boost::system::error_code ec;
            acceptor.close(ec);
            held.close(ec);
        });
        thread.join();
    }

    [[nodiscard]] std::string Address() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }

  private:
    // Declared first, so it is built before and destroyed after the acceptor and the socket that
    // use it.
    net::io_context io;
    net::ip::tcp::acceptor acceptor;
    net::ip::tcp::socket held{io};
    std::thread thread;
};

// One call run on its own io_context, cancellable through signal, with the
// time it took to end.
struct Timed {
    // Stays empty if the call did not end within the limit, so tests assert on it before reading
    // the status.
    std::optional<ExecResult> Result;
    std::chrono::milliseconds Took{0};
};

// Spawns the call, lets during act on it, then runs io until the call ends or the limit passes.
// The caller owns io and may pass it again, so consecutive calls can share one context.
Timed execOn(net::io_context& io, KavrilonApiServerClient& client, ServerInput in, CallOptions opts,
             const std::function<void(net::io_context&, net::cancellation_signal&)>& during = {},
             std::chrono::milliseconds limit = 10s) {
    net::cancellation_signal signal;
    Timed t;
    // Taken after the caller has worked out its deadline, so a call can seem to end slightly
    // before its full timeout.
    auto start = std::chrono::steady_clock::now();
    // The slot is tied to the completion handler, which is how co_spawn passes a signal on to the
    // coroutine. The time is taken inside the handler, so it does not include what run_for does
    // afterwards.
    net::co_spawn(io, client.Exec(std::move(in), std::move(opts)),
                  net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, ExecResult v) {
                      t.Took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start);
                      t.Result = std::move(v);
                      io.stop();
                  }));
    if (during) {
        // The hook has to run io itself if it wants the call to progress before it emits the
        // signal.
        during(io, signal);
    }
    // The call may have ended inside during; running again would then just wait for nothing.
    // Otherwise io may be stopped or out of work from the slices run there, and without a restart
    // run_for would return at once.
    if (!t.Result) {
        io.restart();
        io.run_for(limit);
    }
    // The handler's stop() leaves io stopped; this makes it usable for the next call.
    io.restart();
    return t;
}

// For calls that need no shared context: io is created here and gone on return, together with
// whatever the call left in it.
Timed execWith(KavrilonApiServerClient& client, ServerInput in, CallOptions opts,
               const std::function<void(net::io_context&, net::cancellation_signal&)>& during = {},
               std::chrono::milliseconds limit = 10s) {
    net::io_context io;
    return execOn(io, client, std::move(in), std::move(opts), during, limit);
}

// Runs io in small steps until done() or the limit.
void runUntil(net::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.run_for(2ms);
        // run_for leaves io stopped if it ran out of work or a handler called stop(), and later
        // slices would then do nothing. done() is called between slices on the thread that runs
        // the handlers, so it may read their results without a lock.
        io.restart();
    }
}

// Looks at what the client sent, not the server. The code matters: a stream reset for a reason
// other than CANCEL does not count.
bool sawClientCancel(const test::TcpProxy& proxy) {
    auto frames = proxy.ClientFrames();
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        return f.Type == test::TcpProxy::RstStream && f.Code == 0x8;  // CANCEL
    });
}

// Compares the metadata the backend saw with the list sent, and checks that a timeout arrives when
// a deadline was set and is absent otherwise.
TEST(ExecContext, MetadataAndTimeoutReachTheBackendAsSent) {
    struct Case {
        const char* name;
        Metadata meta;
        std::optional<std::chrono::milliseconds> timeout;
        // What the backend sees: gRPC groups by name, repeats keep their order.
        std::vector<std::pair<std::string, std::string>> seen;
    };

    const std::vector<Case> cases = {
        {"nothing set: no metadata, no grpc-timeout", {}, std::nullopt, {}},
        {"one entry", {{"x-request-id", "r-17"}}, std::nullopt, {{"x-request-id", "r-17"}}},
        {"several, with a timeout",
         {{"authorization", "Bearer abc"}, {"cookie", "a=1; b=2"}, {"x-forwarded-for", "1.2.3.4"}},
         30s,
         {{"authorization", "Bearer abc"}, {"cookie", "a=1; b=2"}, {"x-forwarded-for", "1.2.3.4"}}},
        {"repeated name in order",
         {{"x-a", "1"}, {"x-a", "2"}, {"x-a", "3"}},
         std::nullopt,
         {{"x-a", "1"}, {"x-a", "2"}, {"x-a", "3"}}},
        {"empty value and punctuation",
         {{"x-e", ""}, {"x.b_c", "v!~ ok"}},
         5s,
         {{"x-e", ""}, {"x.b_c", "v!~ ok"}}},
        {"timeout only", {}, 1500ms, {}},
    };
    FakeBackend backend;
    backend.Set({.Result = "ok"});
    auto client = clientFor(backend.Address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallOptions opts{c.meta, std::nullopt};
        if (c.timeout) {
            // Worked out just before the call, so the time spent on earlier cases does not eat
            // into it.
            opts.Deadline = std::chrono::steady_clock::now() + *c.timeout;
        }
        auto before = backend.Calls().size();
        auto t = execWith(*client, makeInput("t", "m", {}), opts);
        ASSERT_TRUE(t.Result.has_value());
        EXPECT_TRUE(t.Result->Status.ok()) << t.Result->Status.Message;
        auto calls = backend.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& got = calls.back();
        auto sorted = c.seen;
        // Stable, because entries of the same name must keep their order: x-a stays 1, 2, 3. A
        // plain sort could swap them.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        EXPECT_EQ(got.Metadata, sorted);
        // rfind with position 0 tests for a prefix; more text may follow the configured name.
        EXPECT_EQ(got.UserAgent.rfind("kavrilon-gateway-test", 0), 0U) << got.UserAgent;
        if (c.timeout) {
            ASSERT_TRUE(got.Timeout.has_value());
            // The backend sees the time left, not the time set, so it can be a little less. For 30
            // s it must lie above 28 s and at most 30 s; for 1500 ms the lower bound is negative
            // and just the upper one tells.
            EXPECT_LE(*got.Timeout, *c.timeout);
            EXPECT_GT(*got.Timeout, *c.timeout - 2s);
        } else {
            EXPECT_FALSE(got.Timeout.has_value()) << "a grpc-timeout was sent";
        }
    }
}

// The backend answers after 1500 ms, the deadline is at 300 ms. The proxy records the frames of
// both sides, which shows how the stream ended and that the connection outlived it.
TEST(ExecContext, DeadlineResetsTheCallAndTheLateReplyIsDropped) {
    FakeBackend backend;
    backend.Set({.Result = "late", .Delay = 1500ms});
    test::TcpProxy proxy(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(proxy.Address());
    net::io_context io;
    constexpr auto timeout = 300ms;
    auto t = execOn(io, *client, makeInput("a", "b", {}),
                    {{}, std::chrono::steady_clock::now() + timeout});
    ASSERT_TRUE(t.Result.has_value());
    EXPECT_EQ(t.Result->Status.Code, CodeDeadlineExceeded);
    EXPECT_EQ(t.Result->Status.Message, "deadline exceeded");
    EXPECT_EQ(t.Result->Output.result(), "");
    // The 5 ms allow for the deadline being fixed before the clock starts and for rounding down to
    // whole milliseconds.
    EXPECT_GE(t.Took, timeout - 5ms);
    EXPECT_LT(t.Took, timeout + 1s);  // about 100 ms on a quiet machine; generous here
    // The server learns of the end on its own threads, so the count may lag. The wait's result is
    // ignored because the comparison below reports the actual number if it is wrong.
    test::Eventually([&] { return backend.Cancelled() == 1; }, 3s);
    EXPECT_EQ(backend.Cancelled(), 1);
    // The client resets the stream at its deadline, unless the server, which got
    // the same deadline as grpc-timeout, ended the stream a moment before.
    EXPECT_TRUE(test::Eventually(
        [&] {
            auto fromServer = proxy.Frames();
            return sawClientCancel(proxy) ||
                   std::any_of(fromServer.begin(), fromServer.end(),
                               [](const auto& f) { return f.Type == test::TcpProxy::RstStream; });
        },
        3s));

    // The same connection goes on: a late frame for the reset stream changes nothing.
    backend.Set({.Result = "next"});
    for (int i = 0; i < 3; ++i) {
        // Uses the same io and client, with default options: the earlier deadline must not carry
        // over.
        auto next = execOn(io, *client, makeInput("a", "b", {}), {});
        ASSERT_TRUE(next.Result.has_value());
        EXPECT_TRUE(next.Result->Status.ok()) << next.Result->Status.Message;
        EXPECT_EQ(next.Result->Output.result(), "next");
    }
    // A GOAWAY from the client would mean that it gave up the connection over a frame for the
    // stream it had reset.
    auto frames = proxy.ClientFrames();
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                             [](const auto& f) { return f.Type == test::TcpProxy::Goaway; }));
}

// Four calls are out together on one client. A later call has an earlier deadline than the first
// (200 ms against 400 ms), so the timers must not depend on the order of the calls, and a call
// that expires must not disturb its neighbours.
TEST(ExecContext, DeadlinesOfSeveralCallsEachEndTheirOwn) {
    FakeBackend backend;
    backend.SetHandler([](const ServerInput& in) {
        return Behaviour{.Result = in.target(), .Delay = in.target() == "slow" ? 2s : 0ms};
    });
    auto client = clientFor(backend.Address());
    net::io_context io;
    // Sized up front so that each handler can write to its own element without the vector moving.
    std::vector<std::optional<ExecResult>> results(4);
    // Target and timeout; 0 ms stands for no deadline at all. The slow calls need 2 s and so
    // outlast both of their deadlines.
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> calls = {
        {"slow", 400ms}, {"fast", 400ms}, {"slow", 200ms}, {"fast", 0ms}};
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        CallOptions opts;
        if (calls[i].second.count() > 0) {
            opts.Deadline = now + calls[i].second;
        }
        // The index is captured by value, since the handlers run after the loop has moved on. They
        // do not stop io, because the other calls still need it.
        net::co_spawn(io, client->Exec(makeInput(calls[i].first, "m", {}), opts),
                      [&, i](std::exception_ptr, ExecResult v) { results[i] = std::move(v); });
    }
    runUntil(io, [&] {
        return std::all_of(results.begin(), results.end(),
                           [](const auto& r) { return r.has_value(); });
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].has_value());
        if (calls[i].first == "slow") {
            EXPECT_EQ(results[i]->Status.Code, CodeDeadlineExceeded);
        } else {
            EXPECT_TRUE(results[i]->Status.ok());
            EXPECT_EQ(results[i]->Output.result(), "fast");
        }
    }
}

// The connection never becomes ready, so both calls end while still waiting for it and nothing has
// been sent. The status must be the call's own, not the one for an unavailable connection.
TEST(ExecContext, WaitingCallEndsAtItsDeadlineOrCancellationUnsent) {
    struct Case {
        const char* name;
        bool cancel;  // else the deadline
        int code;
        const char* message;
    };

    const std::vector<Case> cases = {
        {"deadline while connecting", false, CodeDeadlineExceeded, "deadline exceeded"},
        {"cancelled while connecting", true, CodeCancelled, "context canceled"},
    };
    // Declared before the client, so it outlives it and the dial stays pending for the whole test.
    SilentListener silent;
    auto client = clientFor(silent.Address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallOptions opts;
        if (!c.cancel) {
            opts.Deadline = std::chrono::steady_clock::now() + 150ms;
        }
        auto t = execWith(*client, makeInput("a", "b", {}), opts,
                          [&](net::io_context& io, net::cancellation_signal& signal) {
                              if (c.cancel) {
                                  // Gives the call about 100 ms to start and settle into its wait;
                                  // a signal sent before the coroutine runs would test something
                                  // else.
                                  io.run_for(100ms);
                                  io.restart();
                                  signal.emit(net::cancellation_type::terminal);
                              }
                          });
        ASSERT_TRUE(t.Result.has_value());
        EXPECT_EQ(t.Result->Status.Code, c.code);
        EXPECT_EQ(t.Result->Status.Message, c.message);
        // Well above the 100 to 150 ms expected, yet short enough to show that the call did not
        // sit on until its 10 s run limit.
        EXPECT_LT(t.Took, 1500ms);
    }
}

// The backend is up and reachable, so an empty record comes from the client refusing to send and
// not from a failed dial.
TEST(ExecContext, DeadlineAlreadyPassedIsNeverSent) {
    FakeBackend backend;
    auto client = clientFor(backend.Address());
    auto t =
        execWith(*client, makeInput("a", "b", {}), {{}, std::chrono::steady_clock::now() - 1ms});
    ASSERT_TRUE(t.Result.has_value());
    EXPECT_EQ(t.Result->Status.Code, CodeDeadlineExceeded);
    EXPECT_TRUE(backend.Calls().empty());
}

// Unlike the cancellation while connecting, this one comes after the backend has the call, so the
// client must also reset the stream and the server must notice.
TEST(ExecContext, CancellationResetsTheCallAndTheBackendSeesIt) {
    FakeBackend backend;
    backend.Set({.Result = "late", .Delay = 3s});
    test::TcpProxy proxy(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(proxy.Address());
    auto t = execWith(*client, makeInput("a", "b", {}), {},
                      [&](net::io_context& io, net::cancellation_signal& signal) {
                          runUntil(io, [&] { return !backend.Calls().empty(); });
                          // An ASSERT in a lambda leaves the lambda, not the test: execOn would go
                          // on and wait for the uncancelled call.
                          ASSERT_EQ(backend.Calls().size(), 1U);
                          signal.emit(net::cancellation_type::terminal);
                      });
    ASSERT_TRUE(t.Result.has_value());
    EXPECT_EQ(t.Result->Status.Code, CodeCancelled);
    EXPECT_EQ(t.Result->Status.Message, "context canceled");
    // Below the backend's 3 s delay, so the call cannot have ended through its reply.
    EXPECT_LT(t.Took, 2s);
    test::Eventually([&] { return backend.Cancelled() == 1; }, 3s);
    EXPECT_EQ(backend.Cancelled(), 1);
    EXPECT_TRUE(test::Eventually([&] { return sawClientCancel(proxy); }, 3s));

    // A cancellation after the call ended reaches nothing.
    backend.Set({.Result = "again"});
    // The same client on a new context and signal: the cancelled call must not have harmed the
    // connection.
    auto after = execWith(*client, makeInput("a", "b", {}), {});
    ASSERT_TRUE(after.Result.has_value());
    EXPECT_EQ(after.Result->Output.result(), "again");
}

// The signal outlives the call here, which execOn cannot offer because its signal is local, so the
// call is spawned by hand.
TEST(ExecContext, CancellationAfterTheEndTouchesNothing) {
    FakeBackend backend;
    backend.Set({.Result = "done"});
    auto client = clientFor(backend.Address());
    net::io_context io;
    net::cancellation_signal signal;
    std::optional<ExecResult> r;
    net::co_spawn(io, client->Exec(makeInput("a", "b", {}), {{{"x-k", "v"}}, std::nullopt}),
                  net::bind_cancellation_slot(
                      signal.slot(), [&](std::exception_ptr, ExecResult v) { r = std::move(v); }));
    runUntil(io, [&] { return r.has_value(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Status.ok());
    // The call left the slot when it ended: emitting reaches no finished call
    // (a sanitizer build would see it).
    signal.emit(net::cancellation_type::terminal);
    // Lets io run anything the signal might have queued, so that a leftover handler would act
    // within the test.
    io.restart();
    io.run_for(20ms);
}

// Three calls through one proxy: a small one, one with 2000 bytes of metadata against a limit of
// 1024, and a small one again. The big one must fail alone, on an unchanged connection.
TEST(ExecContext, MetadataBeyondTheServersHeaderLimitEndsTheCallNotTheConnection) {
    // The server says in SETTINGS how large a header list it takes.
    FakeBackend backend(0, [](::grpc::ServerBuilder& b) {
        b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 1024);
    });
    backend.Set({.Result = "ok"});
    test::TcpProxy proxy(static_cast<std::uint16_t>(backend.Port()));
    auto client = clientFor(proxy.Address());
    net::io_context io;
    // An answered call guarantees that the server's SETTINGS have arrived, so the big call is
    // measured against a known limit.
    auto first = execOn(io, *client, makeInput("a", "b", {}), {});
    ASSERT_TRUE(first.Result.has_value());
    ASSERT_TRUE(first.Result->Status.ok()) << first.Result->Status.Message;
    auto big = execOn(io, *client, makeInput("a", "b", {}),
                      {{{"x-big", std::string(2000, 'v')}}, std::nullopt});
    ASSERT_TRUE(big.Result.has_value());
    EXPECT_EQ(big.Result->Status.Code, CodeResourceExhausted);
    EXPECT_NE(big.Result->Status.Message.find("exceeds the backend's limit"), std::string::npos)
        << big.Result->Status.Message;
    // Still the first call alone: the oversized one did not reach the handler.
    EXPECT_EQ(backend.Calls().size(), 1U);
    auto after = execOn(io, *client, makeInput("a", "b", {}), {{{"x-small", "s"}}, std::nullopt});
    ASSERT_TRUE(after.Result.has_value());
    EXPECT_TRUE(after.Result->Status.ok()) << after.Result->Status.Message;
    EXPECT_EQ(backend.Calls().size(), 2U);
    auto frames = proxy.ClientFrames();
    // The proxy numbers its connections from 0, so a frame with another number would mean that the
    // client had dialled again.
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const auto& f) {
        return f.Connection != 0;
    })) << "the connection was replaced";
}

}  // namespace
}  // namespace gw::server_grpc
