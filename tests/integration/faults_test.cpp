// Faults and load against the real gateway binary: a thousand clients while
// the backend is killed and restarted, and clients that come and go every
// way they can while the gateway's descriptors and memory are watched.
// Clients are Asio coroutines on a few threads, each on its own strand.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "integration/faults_support.hpp"

namespace gw::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::tcp_stream>;

// Awaited operations hand back their error code in a tuple instead of throwing. The coroutines are
// spawned with `detached`, which drops an exception, so a thrown network error would end a client
// without a trace in `failures`.
constexpr auto asTuple = net::as_tuple(net::use_awaitable);
constexpr auto replyLimit = std::chrono::seconds(20);  // a call without reply by then is lost

// Runs `threads` threads on an io_context until the work is done or the limit passes.
class ClientPool {
  public:
    explicit ClientPool(unsigned threads) : threads(threads) {}

    // Blocks the caller. `run_for` returns as soon as the context has no work, so the coroutines
    // must be spawned before this is called; with nothing spawned the threads would end at once.
    void Run(std::chrono::seconds limit) {
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back([this, limit] { ioc.run_for(limit); });
        }
        for (auto& t : pool) {
            t.join();
        }
    }

    // Coroutines still suspended at the limit are destroyed with this context. State they hold by
    // reference must therefore outlive the pool, for instance by being declared before it.
    net::io_context ioc;

  private:
    unsigned threads;
};

// The first failures of a run, for the report.
class Failures {
  public:
    // Called from several pool threads at once. The count goes on after the list is full: 1000
    // lost clients give "1000 failures" and ten lines of text.
    void Add(std::string what) {
        std::lock_guard lock(mtx);
        ++count;
        if (first.size() < 10) {
            first.push_back(std::move(what));
        }
    }

    [[nodiscard]] std::string Text() const {
        std::lock_guard lock(mtx);
        std::string out = std::to_string(count) + " failures";
        for (const auto& f : first) {
            out += "\n  " + f;
        }
        return out;
    }

    [[nodiscard]] int Count() const {
        std::lock_guard lock(mtx);
        return count;
    }

  private:
    // Mutable so that the const readers can lock it; the test thread reads while clients are still
    // adding.
    mutable std::mutex mtx;
    std::vector<std::string> first;
    int count = 0;
};

// The deadline is set once and covers the TCP connect and the upgrade together. It is still armed
// on return, so the caller has to set its own before the next operation.
net::awaitable<beast::error_code> connectWs(WsStream& ws, unsigned short port,
                                            std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto& tcpStream = beast::get_lowest_layer(ws);
    tcpStream.expires_after(limit);
    auto [ec] = co_await tcpStream.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), asTuple);
    if (ec) {
        co_return ec;
    }
    std::tie(ec) = co_await ws.async_handshake("127.0.0.1", "/rpc", asTuple);
    co_return ec;
}

// A `backendError` is a well-formed reply and leaves the connection usable; a `failure` has
// already been recorded in `failures` when it is returned.
enum class Outcome { result, backendError, failure };

// One call: its reply must come in time, carry its id and be the echo or a -32000 error.
net::awaitable<Outcome> echoCallOnce(WsStream& ws, const std::string& tag, Failures& failures) {
    // The id is a JSON string, so its quotes are part of it: tag 7-3 is sent as "7-3" with quotes.
    // Tags differ from call to call on a connection, so a late or mixed-up reply cannot match.
    const std::string id = "\"" + tag + "\"";
    const std::string call = echoCall(id, tag);
    auto& tcpStream = beast::get_lowest_layer(ws);
    // One deadline for the write and the read together, not 20 seconds for either.
    tcpStream.expires_after(replyLimit);
    auto [wec, wn] = co_await ws.async_write(net::buffer(call), asTuple);
    if (wec) {
        failures.Add(tag + ": send: " + wec.message());
        co_return Outcome::failure;
    }
    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws.async_read(buf, asTuple);
    // Disarms the deadline so that it does not run on into the caller's pause. Later operations
    // arm their own, or run without one as the `unreadReply` write does.
    tcpStream.expires_never();
    if (rec) {
        failures.Add(tag + ": read: " + rec.message());
        co_return Outcome::failure;
    }
    const std::string reply = beast::buffers_to_string(buf.data());
    // Compared byte for byte, so the order of the members and the spacing of the reply count too.
    if (reply == echoReply(id, tag)) {
        co_return Outcome::result;
    }
    const std::string errorStart =
        R"({"protocol":"jsonrpc","id":)" + id + R"(,"error":{"code":-32000,"message":"rpc error: )";
    // Only the two ends are fixed; the error text between them may vary with how the backend was
    // lost.
    if (reply.starts_with(errorStart) && reply.ends_with(R"(},"body":null})")) {
        co_return Outcome::backendError;
    }
    failures.Add(tag + ": reply " + reply);
    co_return Outcome::failure;
}

// ---- backend restarts ----------------------------------------------------------

struct LoadState {
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::atomic<int> finished{0};
    std::atomic<long> results{0};
    std::atomic<long> backendErrors{0};
    // Atomics can be neither copied nor moved, so the vector gets its full size in the constructor
    // and cannot grow later. A client writes only the slot of its own index.
    std::vector<std::atomic<long>> lastResult;  // per client: ns since the epoch of Clock
    Failures failures;

    explicit LoadState(int clients) : lastResult(static_cast<std::size_t>(clients)) {}
};

// From the steady clock, so that a change of the system time cannot reorder the stamps compared in
// `allSucceededSince`.
long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// One client for the whole run, on one connection and without reconnecting. Each way out adds one
// to `finished`, which lets the test tell clients that ended from those cut off by the time limit.
net::awaitable<void> callingClient(int index, unsigned short port, LoadState& st) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer pause(ex);
    // Arrivals spread over two seconds; a sanitizer build takes its time.
    pause.expires_after(std::chrono::milliseconds(index * 2));
    co_await pause.async_wait(asTuple);
    WsStream ws(ex);
    if (auto ec = co_await connectWs(ws, port, std::chrono::seconds(30))) {
        st.failures.Add("client " + std::to_string(index) + ": connect: " + ec.message());
        st.finished.fetch_add(1);
        co_return;
    }
    st.connected.fetch_add(1);
    // Seeded with the index, so a client's pauses repeat from run to run. The engine turns seed 0
    // into 1, so clients 0 and 1 draw the same sequence.
    std::minstd_rand rng(static_cast<unsigned>(index));
    for (long n = 0; !st.stop.load(); ++n) {
        auto outcome =
            co_await echoCallOnce(ws, std::to_string(index) + "-" + std::to_string(n), st.failures);
        if (outcome == Outcome::failure) {
            st.finished.fetch_add(1);
            co_return;  // the client is lost: counted, and the test fails
        }
        if (outcome == Outcome::result) {
            st.results.fetch_add(1);
            // Stored for real echoes only. An error reply leaves the stamp alone, so a client does
            // not count as served again while the backend is down.
            st.lastResult[static_cast<std::size_t>(index)].store(nowNs());
        } else {
            st.backendErrors.fetch_add(1);
        }
        // A pause of 100 to 399 ms. `stop` is looked at between calls, so a client notices it
        // after the current call and pause.
        pause.expires_after(std::chrono::milliseconds(100 + rng() % 300));
        co_await pause.async_wait(asTuple);
    }
    // The close waits for the gateway's answering close frame, so it needs a deadline of its own.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asTuple);
    if (ec) {
        st.failures.Add("client " + std::to_string(index) + ": close: " + ec.message());
    }
    st.finished.fetch_add(1);
}

// Every client has had a result since `since`, within `limit`.
bool allSucceededSince(const LoadState& st, long since, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        bool all = true;
        for (const auto& t : st.lastResult) {
            if (t.load() < since) {
                all = false;
                break;
            }
        }
        if (all) {
            return true;
        }
        // A failure ends the wait early: a lost client stores no more results, so waiting out the
        // limit could not help.
        if (Clock::now() > until || st.failures.Count() > 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(Faults, ThousandClientsThroughBackendRestarts) {
    constexpr int clients = 1000;
    constexpr int restarts = 3;
    // Must come before the gateway is started, because a child inherits the limit at its start.
    // This process alone holds 1000 client sockets.
    ASSERT_GE(raiseFileLimit(), static_cast<rlim_t>(4 * clients)) << "descriptor limit too low";
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();

    // Declared before the pool and so destroyed after it: coroutines left over at the limit still
    // refer to it.
    LoadState st(clients);
    ClientPool pool(4);
    for (int i = 0; i < clients; ++i) {
        // Four threads run the context and a Beast stream is not thread-safe. The strand keeps a
        // client's operations and its deadline timer from running at the same time.
        net::co_spawn(net::make_strand(pool.ioc), callingClient(i, stack.port, st), net::detached);
    }
    // `Run` blocks, so it gets a thread of its own. The bounded waits below come to 60 + 3 * (2 +
    // 1.5 + 10 + 30) = 190.5 seconds at most, within the 240.
    std::thread runner([&] { pool.Run(std::chrono::seconds(240)); });

    // Everyone is connected and served before the first fault.
    bool upFirst = allSucceededSince(st, 0, std::chrono::milliseconds(60000));
    EXPECT_TRUE(upFirst) << st.failures.Text();
    for (int round = 0; upFirst && round < restarts; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        stack.KillBackend();
        // Several times the longest pause of 399 ms, so clients call while the backend is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long downErrors = st.backendErrors.load();
        ASSERT_TRUE(stack.StartBackend());
        // Taken once the new backend listens, so results from before the kill are too old to
        // count.
        const long restarted = nowNs();
        // The reconnect backoff of the backend connections allows for a few seconds.
        EXPECT_TRUE(allSucceededSince(st, restarted, std::chrono::milliseconds(30000)))
            << st.failures.Text();
        std::printf("restart %d: every client served again after %ld ms\n", round + 1,
                    (nowNs() - restarted) / 1000000);
        EXPECT_GT(downErrors, 0) << "no call saw the backend down";
        // The counter only grows: it shows that all clients got through the upgrade, not that they
        // are still there.
        EXPECT_EQ(st.connected.load(), clients);
    }
    st.stop = true;
    // The final counters are read after the join, when no pool thread can change them any more.
    runner.join();
    std::printf("backend restarts: %ld results, %ld backend errors, %zu backend clients made\n",
                st.results.load(), st.backendErrors.load(),
                countOf(stack.Log(), "Client of GRPC is created\n"));
    EXPECT_EQ(st.failures.Count(), 0) << st.failures.Text()
                                      << "the gateway's log, less the "
                                         "lines of every client:\n"
                                      << stack.UnusualLog();
    EXPECT_EQ(st.finished.load(), clients) << "clients still running at the time limit";
    EXPECT_TRUE(stack.GatewayAlive());
    // Clients do not reconnect, so the gateway must have logged exactly one connection for each.
    EXPECT_EQ(stack.Connected(), static_cast<std::size_t>(clients));
    EXPECT_TRUE(stack.AllDisconnected(std::chrono::milliseconds(10000)));
}

// ---- churn ------------------------------------------------------------------------

enum class Leave { closeFrame, reset, midMessageReset, midMessageEnd, unreadReply, midHandshake };
// Must equal the number of enumerators in `Leave`: `churnWorker` casts a remainder of this number
// to the enum. A smaller one would leave out the last kinds, a larger one would give values
// without a case.
constexpr int leaveKinds = 6;

// `sessions` counts visits begun and `upgraded` those whose handshake succeeded, so `midHandshake`
// visits appear only in the first. `running` returns to 0 only if all workers left their loop.
struct ChurnState {
    std::atomic<bool> stop{false};
    std::atomic<long> sessions{0};
    std::atomic<long> upgraded{0};
    std::atomic<int> running{0};
    Failures failures;
};

void resetOnClose(tcp::socket& s) {
    beast::error_code ignored;
    // With a linger time of zero, closing sends a reset instead of an orderly end. The option has
    // to be set before the close.
    s.set_option(net::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

// One visit: connect, call, leave in the given way.
net::awaitable<void> visit(int worker, long n, unsigned short port, Leave leave, ChurnState& st) {
    auto ex = co_await net::this_coro::executor;
    const std::string tag = std::to_string(worker) + "-" + std::to_string(n);
    if (leave == Leave::midHandshake) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port), asTuple);
        if (!ec) {
            // The view points into a global string, so the bytes stay valid while the write is
            // suspended.
            co_await net::async_write(s, net::buffer(upgradeRequest.substr(0, 50)), asTuple);
        }
        resetOnClose(s);
        co_return;
    }
    WsStream ws(ex);
    if (auto ec = co_await connectWs(ws, port)) {
        st.failures.Add(tag + ": connect: " + ec.message());
        co_return;
    }
    st.upgraded.fetch_add(1);
    // One to three calls: n = 0, 1, 2 give 1, 2, 3, and n = 3 gives 1 again.
    const int calls = 1 + static_cast<int>(n % 3);
    for (int i = 0; i < calls; ++i) {
        if (co_await echoCallOnce(ws, tag + "." + std::to_string(i), st.failures) !=
            Outcome::result) {
            co_return;
        }
    }
    // The socket beneath the WebSocket layer, for leaving without a close frame. No stream
    // operation is pending here, as the last reply has been read in full.
    auto& socket = beast::get_lowest_layer(ws).socket();
    switch (leave) {
        case Leave::closeFrame: {
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, asTuple);
            if (ec) {
                st.failures.Add(tag + ": close: " + ec.message());
            }
            break;
        }
        case Leave::reset:
            resetOnClose(socket);
            break;
        case Leave::midMessageReset:
        case Leave::midMessageEnd: {
            // A frame that announces 200 bytes and brings 20.
            std::string part = clientFrame(1, std::string(200, 'm')).substr(0, 28);
            // The length 200 needs the two-byte form, so the frame head takes 2 + 2 + 4 mask bytes
            // = 8, and 28 - 8 leaves 20 bytes of payload.
            co_await net::async_write(socket, net::buffer(part), asTuple);
            if (leave == Leave::midMessageReset) {
                resetOnClose(socket);
            } else {
                beast::error_code ignored;
                // Ends the sending side in order, so the gateway meets an end of stream inside a
                // frame rather than a reset.
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                socket.close(ignored);
            }
            break;
        }
        case Leave::unreadReply: {
            const std::string call = echoCall("0", tag);
            co_await ws.async_write(net::buffer(call), asTuple);
            beast::error_code ignored;
            // Closed without reading, so the gateway may still be working on the call or sending
            // its reply when the client is gone.
            socket.close(ignored);
            break;
        }
        // Dealt with by the early return above; listed so that the switch names all kinds.
        case Leave::midHandshake:
            break;
    }
}

net::awaitable<void> churnWorker(int worker, unsigned short port, ChurnState& st) {
    for (long n = 0; !st.stop.load(); ++n) {
        st.sessions.fetch_add(1);
        // Workers 0 to 5 begin with six different kinds and each moves on by one per visit, so all
        // kinds of leaving overlap in time.
        co_await visit(worker, n, port, static_cast<Leave>((worker + n) % leaveKinds), st);
    }
    st.running.fetch_sub(1);
}

void churn(unsigned short port, int workers, std::chrono::seconds length, ChurnState& st) {
    ClientPool pool(4);
    // Set before any worker is spawned, since a worker tests it before its first visit.
    st.stop = false;
    for (int w = 0; w < workers; ++w) {
        st.running.fetch_add(1);
        net::co_spawn(net::make_strand(pool.ioc), churnWorker(w, port, st), net::detached);
    }
    // Visits under way when `stop` is set get up to 60 seconds to finish. Workers cut off after
    // that are destroyed with the pool and leave `running` above 0.
    std::thread runner([&] { pool.Run(length + std::chrono::seconds(60)); });
    std::this_thread::sleep_for(length);
    st.stop = true;
    runner.join();
}

struct Usage {
    std::size_t fds;
    std::size_t rssKiB;
};

// Waits for the gateway to settle within the margins of `base`; gives what it saw last.
Usage settle(pid_t pid, Usage base, std::size_t fdMargin, std::size_t rssMarginKiB,
             std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        Usage now{openFds(pid), rssKiB(pid)};
        // Only growth matters; falling below the base is fine. On a timeout the last reading is
        // returned all the same, so the caller has to check the margins itself.
        if ((now.fds <= base.fds + fdMargin && now.rssKiB <= base.rssKiB + rssMarginKiB) ||
            Clock::now() > until) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(Faults, ChurnLeavesNoDescriptorsMemoryOrClientsBehind) {
    constexpr int workers = 200;
    raiseFileLimit();
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    const pid_t pid = stack.Pid();

    // Under a sanitizer the gateway's memory is not checked (below) and every session costs
    // several times more: a shorter churn covers the same kinds of leaving.
    const bool sanitized = std::getenv("GW_SANITIZED") != nullptr;
    // Warm-up: the same churn, so that allocator arenas and pools reach their size.
    ChurnState warm;
    churn(stack.port, workers, std::chrono::seconds(sanitized ? 5 : 20), warm);
    // Fatal, unlike the checks after the second churn: a base measured after a failed warm-up
    // would be no measure.
    ASSERT_EQ(warm.failures.Count(), 0) << warm.failures.Text();
    ASSERT_TRUE(stack.AllDisconnected(std::chrono::milliseconds(10000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Read after all warm-up clients are gone, so their descriptors do not raise the base and hide
    // a leak.
    const Usage base{openFds(pid), rssKiB(pid)};

    ChurnState st;
    churn(stack.port, workers, std::chrono::seconds(sanitized ? 15 : 30), st);
    EXPECT_EQ(st.failures.Count(), 0) << st.failures.Text();
    EXPECT_EQ(st.running.load(), 0);
    EXPECT_TRUE(stack.GatewayAlive());
    // Every client that was connected has been disconnected.
    EXPECT_TRUE(stack.AllDisconnected(std::chrono::milliseconds(10000)))
        << stack.Connected() << " connected, " << stack.Disconnected() << " disconnected";
    EXPECT_GE(stack.Connected(), static_cast<std::size_t>(warm.upgraded + st.upgraded));

    constexpr std::size_t fdMargin = 4;
    // The larger of 8 MiB and a fifth of the base: 30000 KiB gives 8192, 100000 KiB gives 20000.
    const std::size_t rssMargin = std::max<std::size_t>(8 * 1024, base.rssKiB / 5);
    Usage after = settle(pid, base, fdMargin, rssMargin, std::chrono::milliseconds(15000));
    std::printf("churn: %ld sessions (%ld upgraded); fds %zu -> %zu, RSS %zu -> %zu KiB\n",
                st.sessions.load(), st.upgraded.load(), base.fds, after.fds, base.rssKiB,
                after.rssKiB);
    EXPECT_LE(after.fds, base.fds + fdMargin);
    // Only the plain gateway's resident size says anything: under AddressSanitizer freed
    // memory waits in its quarantine, and ThreadSanitizer's allocator and shadow keep what
    // each new heap address cost, by design (GW_SANITIZED, set by the sanitizer suites).
    if (!sanitized) {
        EXPECT_LE(after.rssKiB, base.rssKiB + rssMargin);
    }
}

}  // namespace
}  // namespace gw::test
