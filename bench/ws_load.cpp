// ws-load: WebSocket load generator for the gateway's "/rpc" endpoint.
//
//   ws-load run  --url ws://127.0.0.1:8080/rpc --conns 16 --secs 3 --warmup 0.5 --threads 4
//       Closed loop: each of the connections sends its next Echo.say call only after the
//       reply to its last one arrived, checks the reply's id and that its body is the echo
//       of the param (--any-body: any body will do), and the run prints calls/s, latency
//       percentiles and errors. With --calls K each connection keeps K calls in flight
//       (the gateway's websocket.MaxConcurrentCalls at K or more): a reply, whichever
//       id it carries, lets the next call go.
//   ws-load hold --url ws://127.0.0.1:8080/rpc --conns 10000 --sources 4 --hold 5 --pid PID
//       Opens idle connections spread over several 127.x source addresses (one source
//       address reaches a port through only ~28k ephemeral ports), reports handshakes/s,
//       reads the resident size of process PID before and after and its peak (VmHWM,
//       reset before the first connection where the kernel allows), and keeps the
//       connections open for the hold time, answering (and counting) the pings. It also
//       reports the CPU time the opening took, its own and process PID's: a tool whose
//       threads were all busy, not the gateway, was then the limit of handshakes/s; and
//       the mean time of a connect and of an upgrade (request sent to 101 read). With
//       --procs P the connections, threads and handshakes in flight are split between P
//       processes (forked), whose figures are summed: OpenSSL's threads contend for its
//       global locks, so over wss:// single-threaded processes keep the tool from being
//       the limit where threads would not.
//   ws-load cycle --url ws://127.0.0.1:8080/rpc --conns 10000 --cycles 5 --pid PID
//       The close storm, again and again: opens the idle connections, holds them, then
//       has every client close at once (--close frame: a close frame each, the
//       handshake of a clean close; drop: the TCP stream ends with no close frame, as
//       when the clients' process or network goes), waits until the gateway's
//       descriptors are back to their idle count and the settle time has passed, and
//       reads process PID's resident size held, its peak during the close (VmHWM, reset
//       before it) and its size after, each also per connection over the size before
//       the first cycle.
//
// Every mode also takes a wss:// URL: each connection then does a TLS handshake first
// (OpenSSL through Asio's SSL stream; ALPN http/1.1; the certificate is not verified, the
// gateway's being one the bench made a moment ago). No session is kept, so every TLS
// handshake is a full one, never a resumption; the time it took is reported (tls_us).
//
// Output is one line of key=value pairs, the form scripts/bench reads.
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "load_common.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<net::ssl::stream<tcp::socket>>;
using gw::bench::Clock;

constexpr auto tuple = net::as_tuple(net::use_awaitable);

struct Target {
    std::string Host;
    std::string Port;
    std::string Path;
    tcp::endpoint Endpoint;
    std::shared_ptr<net::ssl::context> Tls;  // wss://: the client context; ws://: none
};

template <class Ws>
constexpr bool overTls = std::is_same_v<Ws, TlsStream>;

// The client side of every wss:// connection. Sessions are neither cached nor offered
// again, so each handshake is a full one; the tickets the gateway sends are read and
// dropped. The tool's own buffers go back while a connection is idle, as the gateway's do,
// so that 10,000 held connections fit beside it.
std::shared_ptr<net::ssl::context> clientContext() {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX* h = ctx->native_handle();
    SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
    static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(h, alpn, sizeof alpn);
    // The key exchange browsers lead with, X25519, then P-256: what the gateway's clients
    // offer, whatever this machine's OpenSSL configuration puts first. A system default
    // of P-384 first, say, would have every handshake pay that curve's generic arithmetic
    // on both sides, several times the cost of the rest of the handshake.
    if (SSL_CTX_set1_groups_list(h, "X25519:P-256") != 1) {
        throw std::runtime_error("the client's key exchange groups were refused");
    }
    // Not verified, and no chain built either: OpenSSL builds and checks one even when
    // told not to verify (the self-signed certificate's own signature included), work
    // that would leave the tool, not the gateway, the limit of handshakes per second.
    ctx->set_verify_mode(net::ssl::verify_none);
    SSL_CTX_set_cert_verify_callback(
        h, [](X509_STORE_CTX* /*store*/, void* /*arg*/) { return 1; }, nullptr);
    return ctx;
}

// A connection not opened yet, on `where` (an io_context or an executor), of the kind `t`
// asks for.
template <class Ws, class Where>
std::unique_ptr<Ws> newStream(Where&& where, const Target& t) {
    if constexpr (overTls<Ws>) {
        return std::make_unique<Ws>(std::forward<Where>(where), *t.Tls);
    } else {
        return std::make_unique<Ws>(std::forward<Where>(where));
    }
}

Target parseURL(const std::string& url) {
    std::string_view rest = url;
    Target t;
    if (rest.starts_with("wss://")) {
        rest.remove_prefix(6);
        t.Tls = clientContext();
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        std::fprintf(stderr, "url must start with ws:// or wss://: %s\n", url.c_str());
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    }
    auto slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    t.Path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!gw::bench::SplitHostPort(hostPort, t.Host, t.Port)) {
        std::fprintf(stderr, "url needs host:port: %s\n", url.c_str());
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    }
    boost::system::error_code ec;
    auto address = net::ip::make_address(t.Host, ec);
    if (ec) {
        std::fprintf(stderr, "host must be an IP address (loopback only): %s\n", t.Host.c_str());
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    }
    t.Endpoint = tcp::endpoint(address, static_cast<unsigned short>(std::stoi(t.Port)));
    return t;
}

/// One io_context per thread, each run by its own thread: connections never move
/// between threads, so they need no strand.
class Loops {
  public:
    explicit Loops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(contexts.back()->get_executor());
        }
    }

    net::io_context& At(std::size_t i) { return *contexts[i % contexts.size()]; }

    std::size_t Size() const { return contexts.size(); }

    void Start() {
        for (auto& c : contexts) {
            threads.emplace_back([&c] { c->run(); });
        }
    }

    void Stop() {
        guards.clear();
        for (auto& c : contexts) {
            c->stop();
        }
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
    }

  private:
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
};

template <class Ws>
void tune(Ws& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.auto_fragment(false);
    ws.secure_prng(false);  // mask keys need not be unpredictable to the gateway here
    ws.text(true);
}

/// Time spent in the two steps of opening, summed over the connections opened.
struct Phases {
    std::atomic<std::int64_t> ConnectNs{0};  // the TCP handshake (connect)
    std::atomic<std::int64_t> TlsNs{0};      // the TLS handshake (wss:// only)
    std::atomic<std::int64_t> UpgradeNs{0};  // the WebSocket handshake (request to 101)

    static void add(std::atomic<std::int64_t>& sum, Clock::time_point since) {
        sum.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count(),
            std::memory_order_relaxed);
    }
};

/// Opens one connection from `source` (any address when unspecified) and does the TLS
/// handshake (wss://) and the WebSocket handshake. Returns an empty text on success, else
/// what failed. With `phases`, adds the time each step took.
template <class Ws>
net::awaitable<std::string> open(Ws& ws, const Target& t, net::ip::address source,
                                 Phases* phases = nullptr) {
    auto& sock = beast::get_lowest_layer(ws);
    boost::system::error_code ec;
    sock.open(t.Endpoint.protocol(), ec);
    if (ec) {
        co_return "socket: " + ec.message();
    }
    if (!source.is_unspecified()) {
        // Pick the port at connect time, from the four-tuple, not at bind time:
        // otherwise every bound socket reserves a port of its own.
        int one = 1;
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sock.bind(tcp::endpoint(source, 0), ec);
        if (ec) {
            co_return "bind " + source.to_string() + ": " + ec.message();
        }
    }
    auto started = Clock::now();
    std::tie(ec) = co_await sock.async_connect(t.Endpoint, tuple);
    if (ec) {
        co_return "connect: " + ec.message();
    }
    if (phases != nullptr) {
        Phases::add(phases->ConnectNs, started);
        started = Clock::now();
    }
    sock.set_option(tcp::no_delay(true), ec);
    if constexpr (overTls<Ws>) {
        std::tie(ec) =
            co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, tuple);
        if (ec) {
            co_return "TLS handshake: " + ec.message();
        }
        if (phases != nullptr) {
            Phases::add(phases->TlsNs, started);
            started = Clock::now();
        }
    }
    tune(ws);
    std::tie(ec) = co_await ws.async_handshake(t.Host + ":" + t.Port, t.Path, tuple);
    if (ec) {
        co_return "handshake: " + ec.message();
    }
    if (phases != nullptr) {
        Phases::add(phases->UpgradeNs, started);
    }
    co_return std::string();
}

// ---- run: closed loop -------------------------------------------------------------

// The closing handshake at the end of a run, bounded: a peer that never answers it must
// not stall the end.
template <class Ws>
net::awaitable<void> closeBounded(Ws& ws) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(2);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_await ws.async_close(websocket::close_code::normal, tuple);
}

template <class Ws>
net::awaitable<void> connectOne(Ws* ws, const Target* t, gw::bench::Tally* tally) {
    auto failed = co_await open(*ws, *t, net::ip::address());
    if (!failed.empty()) {
        tally->Fail(failed);
    }
}

template <class Ws>
net::awaitable<void> callLoop(Ws* ws, std::string param, std::string body, gw::bench::Window w,
                              gw::bench::Tally* tally) {
    std::string out;
    beast::flat_buffer in;
    for (std::uint64_t id = 1;; ++id) {
        auto started = Clock::now();
        if (started >= w.End) {
            break;
        }
        gw::bench::Envelope(out, id, param);
        auto [wec, wn] = co_await ws->async_write(net::buffer(out), tuple);
        if (wec) {
            tally->Fail("write: " + wec.message());
            co_return;
        }
        in.clear();
        auto [rec, rn] = co_await ws->async_read(in, tuple);
        auto finished = Clock::now();
        if (rec) {
            tally->Fail("read: " + rec.message());
            co_return;
        }
        auto data = in.cdata();
        auto bad = gw::bench::CheckReply(
            std::string_view(static_cast<const char*>(data.data()), data.size()), id, body);
        if (!bad.empty()) {
            tally->Fail(bad);
            continue;
        }
        tally->Record(started, finished, w);
    }
    co_await closeBounded(*ws);
}

// K calls in flight on one connection: replies may come in any order; each is
// matched to its call by id, and each lets the next call go.
template <class Ws>
net::awaitable<void> pipelineLoop(Ws* ws, std::string param, std::string body, gw::bench::Window w,
                                  gw::bench::Tally* tally, std::int64_t calls) {
    constexpr std::string_view head = R"({"protocol":"jsonrpc","id":)";
    std::string out;
    beast::flat_buffer in;
    std::unordered_map<std::uint64_t, Clock::time_point> pending;
    std::uint64_t nextID = 1;
    auto send = [&]() -> net::awaitable<bool> {
        const std::uint64_t id = nextID++;
        gw::bench::Envelope(out, id, param);
        pending.emplace(id, Clock::now());
        auto [wec, wn] = co_await ws->async_write(net::buffer(out), tuple);
        if (wec) {
            tally->Fail("write: " + wec.message());
            co_return false;
        }
        co_return true;
    };
    for (std::int64_t i = 0; i < calls; ++i) {
        if (!co_await send()) {
            co_return;
        }
    }
    while (!pending.empty()) {
        in.clear();
        auto [rec, rn] = co_await ws->async_read(in, tuple);
        auto finished = Clock::now();
        if (rec) {
            tally->Fail("read: " + rec.message());
            co_return;
        }
        auto data = in.cdata();
        const std::string_view reply(static_cast<const char*>(data.data()), data.size());
        std::uint64_t id = 0;
        if (reply.starts_with(head)) {
            std::from_chars(reply.data() + head.size(), reply.data() + reply.size(), id);
        }
        auto it = pending.find(id);
        if (it == pending.end()) {
            tally->Fail("reply to no call in flight: " + std::string(reply.substr(0, 200)));
            co_return;
        }
        const auto started = it->second;
        pending.erase(it);
        if (auto bad = gw::bench::CheckReply(reply, id, body); !bad.empty()) {
            tally->Fail(bad);
        } else {
            tally->Record(started, finished, w);
        }
        if (finished < w.End && !co_await send()) {
            co_return;
        }
    }
    co_await closeBounded(*ws);
}

template <class Ws>
int runOver(const gw::bench::Flags& flags, const Target& target) {
    auto conns = flags.Int("conns", 16);
    auto threads = std::min<std::int64_t>(flags.Int("threads", 4), conns);
    auto secs = flags.Seconds("secs", 3);
    auto warmup = flags.Seconds("warmup", 0.5);
    auto param = gw::bench::Param(flags.Int("size", 32));
    // The backend's echo of the param, unless told that the backend answers otherwise.
    auto body = flags.Int("any-body", 0) != 0 ? std::string() : gw::bench::EchoBody(param);
    auto calls = flags.Int("calls", 1);
    if (conns < 1 || threads < 1 || calls < 1) {
        std::fprintf(stderr, "--conns, --threads and --calls must be at least 1\n");
        return 2;
    }

    Loops loops(static_cast<std::size_t>(threads));
    std::vector<std::unique_ptr<Ws>> streams;
    std::vector<gw::bench::Tally> tallies(static_cast<std::size_t>(conns));
    for (std::int64_t i = 0; i < conns; ++i) {
        streams.push_back(newStream<Ws>(loops.At(static_cast<std::size_t>(i)), target));
    }
    loops.Start();

    // Every connection is open before the clock starts.
    {
        std::latch connected(conns);
        for (std::size_t i = 0; i < streams.size(); ++i) {
            net::co_spawn(streams[i]->get_executor(),
                          connectOne(streams[i].get(), &target, &tallies[i]),
                          [&connected](std::exception_ptr) { connected.count_down(); });
        }
        connected.wait();
    }

    auto window = gw::bench::Window::Start(warmup, secs);
    std::latch finished(conns);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (tallies[i].Errors != 0) {
            finished.count_down();
            continue;
        }
        auto loop = calls > 1
                        ? pipelineLoop(streams[i].get(), param, body, window, &tallies[i], calls)
                        : callLoop(streams[i].get(), param, body, window, &tallies[i]);
        net::co_spawn(streams[i]->get_executor(), std::move(loop),
                      [&finished, t = &tallies[i]](std::exception_ptr e) {
                          if (e) {
                              t->Fail("call loop ended by an exception");
                          }
                          finished.count_down();
                      });
    }
    finished.wait();
    loops.Stop();
    gw::bench::Report("ws", conns, secs, tallies);
    return 0;
}

int run(const gw::bench::Flags& flags) {
    const auto target = parseURL(flags.Text("url", "ws://127.0.0.1:8080/rpc"));
    return target.Tls ? runOver<TlsStream>(flags, target) : runOver<PlainStream>(flags, target);
}

// ---- hold: idle connections ---------------------------------------------------------

/// Reads the CPU time (user and system) of a process from /proc/<pid>/stat, opened
/// once up front like ResidentReader.
class CpuReader {
  public:
    explicit CpuReader(std::int64_t pid) {
        if (pid > 0) {
            in.open("/proc/" + std::to_string(pid) + "/stat");
        }
    }

    /// In microseconds; -1 when the process is gone or was never named.
    long long Micros() {
        if (!in.is_open()) {
            return -1;
        }
        in.clear();
        in.seekg(0);
        std::string line;
        if (!std::getline(in, line)) {
            return -1;
        }
        // The fields after the command name, which is in parentheses and may hold blanks.
        auto close = line.rfind(") ");
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) {  // state (field 3) .. cmajflt (field 13)
            rest >> skip;
        }
        long long utime = 0;
        long long stime = 0;
        rest >> utime >> stime;
        if (!rest) {
            return -1;
        }
        static const long tick = ::sysconf(_SC_CLK_TCK);
        return (utime + stime) * 1000000 / tick;
    }

  private:
    std::ifstream in;
};

struct HoldState {
    Target T;
    std::vector<net::ip::address> Sources;
    std::int64_t Conns = 0;
    std::atomic<std::int64_t> next{0};    // index of the next connection to open
    std::atomic<std::int64_t> opened{0};  // handshakes completed
    std::atomic<std::int64_t> failed{0};  // connections that could not be opened
    std::atomic<std::int64_t> lost{0};    // open connections that ended during the hold
    std::atomic<std::int64_t> pings{0};   // pings received (and answered) while held
    std::atomic<bool> holding{true};
    Phases phases;
    std::mutex errMTX;  // guards firstError
    std::string firstError;
    std::latch allTried;

    explicit HoldState(std::int64_t conns) : Conns(conns), allTried(conns) {}

    void fail(const std::string& what) {
        failed.fetch_add(1);
        std::lock_guard lock(errMTX);
        if (firstError.empty()) {
            firstError = what;
        }
    }
};

/// Keeps one connection open: a read stays pending, so pings are answered.
template <class Ws>
net::awaitable<void> idle(std::unique_ptr<Ws> ws, HoldState* st) {
    ws->control_callback([st](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::ping) {
            st->pings.fetch_add(1, std::memory_order_relaxed);
        }
    });
    beast::flat_buffer in;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(in, tuple);
        if (ec) {
            if (st->holding.load()) {
                st->lost.fetch_add(1);
            }
            co_return;
        }
        in.clear();  // the gateway sends nothing unasked; drop whatever came
    }
}

/// Opens connections one after another until all have been tried.
template <class Ws>
net::awaitable<void> opener(HoldState* st) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        auto i = st->next.fetch_add(1);
        if (i >= st->Conns) {
            co_return;
        }
        auto ws = newStream<Ws>(ex, st->T);
        auto source = st->Sources[static_cast<std::size_t>(i) % st->Sources.size()];
        auto failed = co_await open(*ws, st->T, source, &st->phases);
        if (failed.empty()) {
            st->opened.fetch_add(1);
            net::co_spawn(ex, idle(std::move(ws), st), net::detached);
        } else {
            st->fail(failed);
        }
        st->allTried.count_down();
    }
}

/// What one process of the tool tells the first: once its connections have all been
/// tried, and again when the hold is over.
struct ShareReport {
    std::int64_t Opened = 0;
    std::int64_t Failed = 0;
    std::int64_t Lost = 0;
    std::int64_t Pings = 0;
    std::int64_t CpuUs = 0;  // the process's CPU time since its share began
    std::int64_t ConnectNs = 0;
    std::int64_t TlsNs = 0;
    std::int64_t UpgradeNs = 0;
    std::array<char, 256> FirstError{};

    ShareReport& operator+=(const ShareReport& o) {
        Opened += o.Opened;
        Failed += o.Failed;
        Lost += o.Lost;
        Pings += o.Pings;
        CpuUs += o.CpuUs;
        ConnectNs += o.ConnectNs;
        TlsNs += o.TlsNs;
        UpgradeNs += o.UpgradeNs;
        if (FirstError[0] == 0) {
            FirstError = o.FirstError;
        }
        return *this;
    }
};

/// One process's part of the idle connections: its own loops, opening `conns` of them
/// with `inflight` handshakes at a time, then holding them.
template <class Ws>
class HoldShare {
  public:
    HoldShare(const Target& t, const std::vector<net::ip::address>& sources, std::int64_t conns,
              std::int64_t threads)
        : st(conns), loops(static_cast<std::size_t>(threads)) {
        st.T = t;
        st.Sources = sources;
    }

    /// Opens every connection of the share; returns once all have been tried.
    void Open(std::int64_t inflight) {
        cpuBefore = gw::bench::CpuMicros();
        loops.Start();
        for (std::int64_t i = 0; i < std::min(inflight, st.Conns); ++i) {
            net::co_spawn(loops.At(static_cast<std::size_t>(i)), opener<Ws>(&st), net::detached);
        }
        st.allTried.wait();
    }

    /// The hold is over: connections ending from now on are not counted as lost.
    void EndHold() { st.holding.store(false); }

    ShareReport Report() {
        ShareReport r;
        r.Opened = st.opened.load();
        r.Failed = st.failed.load();
        r.Lost = st.lost.load();
        r.Pings = st.pings.load();
        r.CpuUs = gw::bench::CpuMicros() - cpuBefore;
        r.ConnectNs = st.phases.ConnectNs.load();
        r.TlsNs = st.phases.TlsNs.load();
        r.UpgradeNs = st.phases.UpgradeNs.load();
        std::lock_guard lock(st.errMTX);
        st.firstError.copy(r.FirstError.data(), r.FirstError.size() - 1);
        return r;
    }

  private:
    HoldState st;
    Loops loops;
    long long cpuBefore = 0;
};

/// The n-th of `parts` nearly equal parts of `total`.
std::int64_t part(std::int64_t total, std::int64_t parts, std::int64_t n) {
    return total / parts + (n < total % parts ? 1 : 0);
}

/// Another process of the tool, forked to open a share of the connections: OpenSSL's
/// threads contend for its global locks (each certificate's decoding takes several), so
/// single-threaded processes make handshakes far cheaper for the tool than threads do.
struct Helper {
    pid_t Pid = -1;
    int Reports = -1;  // the helper's reports, read here
    int Done = -1;     // one byte written here ends the helper's hold
};

// A report goes in one write and comes in one read: a pipe keeps a write of up to
// PIPE_BUF bytes whole.
static_assert(sizeof(ShareReport) <= PIPE_BUF);

bool sendReport(int fd, const ShareReport& r) {
    return ::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

bool receiveReport(int fd, ShareReport& r) {
    return ::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

/// Runs in a forked helper: its share, a report, the hold until the first process says
/// it is over, the last report. Never returns.
template <class Ws>
[[noreturn]] void helperMain(HoldShare<Ws>& share, std::int64_t inflight, int reports, int done) {
    share.Open(inflight);
    sendReport(reports, share.Report());
    char word = 0;
    (void)::read(done, &word, 1);  // the word, or the first process gone
    share.EndHold();
    sendReport(reports, share.Report());
    std::_Exit(0);
}

template <class Ws>
int holdOver(const gw::bench::Flags& flags, Target target) {
    auto conns = flags.Int("conns", 10000);
    auto sources = flags.Int("sources", 4);
    auto inflight = flags.Int("inflight", 256);
    auto threads = flags.Int("threads", 4);
    auto procs = flags.Int("procs", 1);
    auto holdSecs = flags.Seconds("hold", 5);
    auto settle = flags.Seconds("settle", 1);
    auto pid = flags.Int("pid", 0);
    if (conns < 1 || sources < 1 || sources > 250 || inflight < 1 || threads < 1 || procs < 1 ||
        procs > std::min({threads, inflight, conns})) {
        std::fprintf(stderr,
                     "bad --conns, --sources (1..250), --inflight, --threads or --procs (1..the "
                     "least of the other three)\n");
        return 2;
    }

    std::vector<net::ip::address> sourceAddresses;
    for (std::int64_t i = 0; i < sources; ++i) {
        // 127.0.0.1, 127.0.0.2, ...: all of 127/8 reaches the loopback interface.
        sourceAddresses.emplace_back(
            net::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(i)));
    }

    gw::bench::ResidentReader rss(pid);
    CpuReader pidCpu(pid);
    std::int64_t rssBefore = rss.Bytes();
    const bool peakReset = rss.ResetPeak();
    std::int64_t peakBefore = rss.Peak();
    const long long pidCpuBefore = pidCpu.Micros();
    auto started = Clock::now();
    // The helpers are forked before this process starts a thread of its own.
    std::vector<Helper> helpers;
    for (std::int64_t p = 1; p < procs; ++p) {
        std::array<int, 2> reports{};
        std::array<int, 2> done{};
        if (::pipe(reports.data()) != 0 || ::pipe(done.data()) != 0) {
            std::perror("ws-load: pipe");
            return 1;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("ws-load: fork");
            return 1;
        }
        if (child == 0) {
            for (const auto& h : helpers) {
                ::close(h.Reports);
                ::close(h.Done);
            }
            ::close(reports[0]);
            ::close(done[1]);
            HoldShare<Ws> share(target, sourceAddresses, part(conns, procs, p),
                                part(threads, procs, p));
            helperMain(share, part(inflight, procs, p), reports[1], done[0]);
        }
        ::close(reports[1]);
        ::close(done[0]);
        helpers.push_back({child, reports[0], done[1]});
    }
    HoldShare<Ws> own(target, sourceAddresses, part(conns, procs, 0), part(threads, procs, 0));
    own.Open(part(inflight, procs, 0));
    ShareReport total = own.Report();
    for (const auto& h : helpers) {
        ShareReport r;
        if (!receiveReport(h.Reports, r)) {
            std::fprintf(stderr, "ws-load: a helper process ended before its report\n");
            return 1;
        }
        total += r;
    }
    double openSecs = std::chrono::duration<double>(Clock::now() - started).count();
    const long long toolCpu = total.CpuUs;
    const long long pidCpuAfter = pidCpu.Micros();
    const long long pidCpuUsed =
        pidCpuBefore >= 0 && pidCpuAfter >= 0 ? pidCpuAfter - pidCpuBefore : -1;

    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    std::int64_t rssAfter = rss.Bytes();
    auto remaining = holdSecs - openSecs - settle;
    if (remaining > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(remaining));
    }
    // The peak over the whole run, the pings of the hold included, the connections
    // still open.
    std::int64_t peak = rss.Peak();
    own.EndHold();
    total = own.Report();
    for (const auto& h : helpers) {
        const char word = 1;
        ShareReport r;
        if (::write(h.Done, &word, 1) != 1 || !receiveReport(h.Reports, r)) {
            std::fprintf(stderr, "ws-load: a helper process ended before its last report\n");
            return 1;
        }
        total += r;
        ::waitpid(h.Pid, nullptr, 0);
    }

    auto opened = total.Opened;
    auto meanUs = [opened](std::int64_t ns) {
        return opened > 0 ? static_cast<double>(ns) / 1000.0 / static_cast<double>(opened) : 0.0;
    };
    long long perConn = 0;
    long long peakPerConn = 0;
    if (rssBefore >= 0 && rssAfter >= 0 && opened > 0) {
        perConn = static_cast<long long>((rssAfter - rssBefore) / opened);
    }
    if (rssBefore >= 0 && peak >= 0 && opened > 0) {
        peakPerConn = static_cast<long long>((peak - rssBefore) / opened);
    }
    std::printf(
        "mode=hold conns=%lld opened=%lld failed=%lld lost=%lld pings=%lld open_secs=%.3f "
        "handshakes_per_s=%.0f rss_before=%lld rss_after=%lld bytes_per_conn=%lld "
        "peak_reset=%d peak_before=%lld peak=%lld peak_bytes_per_conn=%lld threads=%lld "
        "procs=%lld inflight=%lld open_cpu_us=%lld pid_open_cpu_us=%lld connect_us=%.1f "
        "tls_us=%.1f upgrade_us=%.1f\n",
        static_cast<long long>(conns), static_cast<long long>(opened),
        static_cast<long long>(total.Failed), static_cast<long long>(total.Lost),
        static_cast<long long>(total.Pings), openSecs,
        openSecs > 0 ? static_cast<double>(opened) / openSecs : 0.0,
        static_cast<long long>(rssBefore), static_cast<long long>(rssAfter), perConn,
        peakReset ? 1 : 0, static_cast<long long>(peakBefore), static_cast<long long>(peak),
        peakPerConn, static_cast<long long>(threads), static_cast<long long>(procs),
        static_cast<long long>(inflight), toolCpu, pidCpuUsed, meanUs(total.ConnectNs),
        meanUs(total.TlsNs), meanUs(total.UpgradeNs));
    if (total.FirstError[0] != 0) {
        std::printf("first_error=%s\n", total.FirstError.data());
    }
    std::fflush(stdout);
    // Tens of thousands of sockets: let the kernel close them at exit rather than
    // tearing every coroutine down one by one.
    std::_Exit(0);
}

int hold(const gw::bench::Flags& flags) {
    auto target = parseURL(flags.Text("url", "ws://127.0.0.1:8080/rpc"));
    return target.Tls ? holdOver<TlsStream>(flags, std::move(target))
                      : holdOver<PlainStream>(flags, std::move(target));
}

// ---- cycle: open all, hold, close all at once, again ----------------------------------

/// The descriptors process PID has open; -1 when it cannot be read.
std::int64_t openDescriptors(std::int64_t pid) {
    if (pid <= 0) {
        return -1;
    }
    std::error_code ec;
    std::int64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

/// The connections of one cycle, each kept in the list of the loop it runs on and
/// touched only there.
template <class Ws>
struct CycleState {
    HoldState Hold;
    bool Frame = true;  // close with a close frame, else end the TCP stream at once
    std::vector<std::vector<Ws*>> Open;  // per loop
    std::atomic<std::int64_t> Ended{0};  // connections whose coroutine has ended

    CycleState(std::int64_t conns, std::size_t loops) : Hold(conns), Open(loops) {}
};

/// Keeps one connection open until it is closed; ends once the close is done.
template <class Ws>
net::awaitable<void> held(std::unique_ptr<Ws> ws, CycleState<Ws>* st, std::size_t loop) {
    auto& open = st->Open[loop];
    open.push_back(ws.get());
    beast::flat_buffer in;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(in, tuple);
        if (ec) {
            if (st->Hold.holding.load()) {
                st->Hold.lost.fetch_add(1);
            }
            break;
        }
        in.clear();
    }
    std::erase(open, ws.get());
    st->Ended.fetch_add(1);
}

template <class Ws>
net::awaitable<void> cycleOpener(CycleState<Ws>* st, std::size_t loop) {
    auto ex = co_await net::this_coro::executor;
    HoldState& h = st->Hold;
    for (;;) {
        auto i = h.next.fetch_add(1);
        if (i >= h.Conns) {
            co_return;
        }
        auto ws = newStream<Ws>(ex, h.T);
        auto source = h.Sources[static_cast<std::size_t>(i) % h.Sources.size()];
        auto failed = co_await open(*ws, h.T, source, &h.phases);
        if (failed.empty()) {
            h.opened.fetch_add(1);
            net::co_spawn(ex, held(std::move(ws), st, loop), net::detached);
        } else {
            h.fail(failed);
            st->Ended.fetch_add(1);
        }
        h.allTried.count_down();
    }
}

/// Closes every connection of one loop, all in one go.
template <class Ws>
void closeAll(CycleState<Ws>* st, std::size_t loop) {
    // A copy: a close may complete and take its connection off the list at once.
    const std::vector<Ws*> open = st->Open[loop];
    for (Ws* ws : open) {
        if (st->Frame) {
            ws->async_close(websocket::close_code::normal, [](boost::system::error_code) {});
        } else {
            boost::system::error_code ec;
            beast::get_lowest_layer(*ws).close(ec);  // the pending read ends with it
        }
    }
}

/// Waits, up to `limit` seconds, until `done` holds; false when it never did.
template <typename Done>
bool waitFor(Done done, double limit) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

template <class Ws>
int cycleOver(const gw::bench::Flags& flags, const Target& target) {
    auto conns = flags.Int("conns", 10000);
    auto sources = flags.Int("sources", 4);
    auto inflight = flags.Int("inflight", 1024);
    auto threads = flags.Int("threads", 8);
    auto cycles = flags.Int("cycles", 5);
    auto holdSecs = flags.Seconds("hold", 1);
    auto settle = flags.Seconds("settle", 2);
    auto limit = flags.Seconds("limit", 30);
    auto closing = flags.Text("close", "frame");
    auto pid = flags.Int("pid", 0);
    if (conns < 1 || sources < 1 || sources > 250 || inflight < 1 || threads < 1 || cycles < 1 ||
        pid <= 0 || (closing != "frame" && closing != "drop")) {
        std::fprintf(stderr,
                     "bad --conns, --sources (1..250), --inflight, --threads, --cycles, "
                     "--close (frame or drop) or --pid (needed)\n");
        return 2;
    }

    gw::bench::ResidentReader rss(pid);
    Loops loops(static_cast<std::size_t>(threads));
    loops.Start();
    const std::int64_t idleRSS = rss.Bytes();
    const std::int64_t idleFDs = openDescriptors(pid);
    std::string opened;
    std::string held;
    std::string peak;
    std::string after;
    std::string heldPer;
    std::string peakPer;
    std::string afterPer;
    std::string closeSecs;
    std::int64_t failed = 0;
    std::int64_t lost = 0;
    std::int64_t stuck = 0;  // cycles whose connections the gateway did not all close in time
    std::string firstError;
    auto add = [](std::string& list, auto value) {
        list += (list.empty() ? "" : ",") + std::to_string(value);
    };
    auto per = [](std::int64_t bytes, std::int64_t base, std::int64_t n) -> long long {
        return n > 0 ? static_cast<long long>((bytes - base) / n) : 0;
    };
    for (std::int64_t c = 0; c < cycles; ++c) {
        CycleState<Ws> st(conns, loops.Size());
        st.Frame = closing == "frame";
        st.Hold.T = target;
        for (std::int64_t i = 0; i < sources; ++i) {
            st.Hold.Sources.emplace_back(
                net::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(i)));
        }
        for (std::int64_t i = 0; i < std::min(inflight, conns); ++i) {
            const auto loop = static_cast<std::size_t>(i) % loops.Size();
            net::co_spawn(loops.At(loop), cycleOpener<Ws>(&st, loop), net::detached);
        }
        st.Hold.allTried.wait();
        std::this_thread::sleep_for(std::chrono::duration<double>(holdSecs));
        const std::int64_t heldRSS = rss.Bytes();
        const std::int64_t n = st.Hold.opened.load();
        (void)rss.ResetPeak();  // the peak from here on is that of the close

        st.Hold.holding.store(false);
        const auto closeStarted = Clock::now();
        for (std::size_t l = 0; l < loops.Size(); ++l) {
            net::post(loops.At(l), [&st, l] { closeAll(&st, l); });
        }
        // Done when every client has seen its connection end and the gateway's
        // descriptors are back to what it had idle.
        const bool gone = waitFor(
            [&] {
                return st.Ended.load() == conns && (idleFDs < 0 || openDescriptors(pid) <= idleFDs);
            },
            limit);
        const double took = std::chrono::duration<double>(Clock::now() - closeStarted).count();
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        const std::int64_t peakRSS = rss.Peak();
        const std::int64_t afterRSS = rss.Bytes();
        if (!gone) {
            ++stuck;
        }
        add(opened, n);
        add(held, heldRSS);
        add(peak, peakRSS);
        add(after, afterRSS);
        add(heldPer, per(heldRSS, idleRSS, n));
        add(peakPer, per(peakRSS, idleRSS, n));
        add(afterPer, per(afterRSS, idleRSS, n));
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f", took);
        closeSecs += (closeSecs.empty() ? "" : ",") + std::string(secs);
        failed += st.Hold.failed.load();
        lost += st.Hold.lost.load();
        std::lock_guard lock(st.Hold.errMTX);
        if (firstError.empty()) {
            firstError = st.Hold.firstError;
        }
    }
    loops.Stop();
    std::printf(
        "mode=cycle conns=%lld cycles=%lld close=%s inflight=%lld threads=%lld failed=%lld "
        "lost=%lld stuck=%lld rss_idle=%lld opened=%s rss_held=%s rss_peak=%s rss_after=%s "
        "held_bytes_per_conn=%s peak_bytes_per_conn=%s after_bytes_per_conn=%s close_secs=%s\n",
        static_cast<long long>(conns), static_cast<long long>(cycles), closing.c_str(),
        static_cast<long long>(inflight), static_cast<long long>(threads),
        static_cast<long long>(failed), static_cast<long long>(lost), static_cast<long long>(stuck),
        static_cast<long long>(idleRSS), opened.c_str(), held.c_str(), peak.c_str(), after.c_str(),
        heldPer.c_str(), peakPer.c_str(), afterPer.c_str(), closeSecs.c_str());
    if (!firstError.empty()) {
        std::printf("first_error=%s\n", firstError.c_str());
    }
    std::fflush(stdout);
    return 0;
}

int cycle(const gw::bench::Flags& flags) {
    const auto target = parseURL(flags.Text("url", "ws://127.0.0.1:8080/rpc"));
    return target.Tls ? cycleOver<TlsStream>(flags, target) : cycleOver<PlainStream>(flags, target);
}

void usage() {
    std::fprintf(stderr,
                 "usage: ws-load run  [--url ws://H:P/rpc] [--conns C] [--secs S] [--warmup S]\n"
                 "       (every mode: --url wss://H:P/rpc for TLS)\n"
                 "                    [--threads T] [--size BYTES] [--any-body] [--calls K]\n"
                 "       ws-load hold [--url ws://H:P/rpc] [--conns N] [--sources K]\n"
                 "                    [--inflight M] [--threads T] [--hold S] [--settle S]\n"
                 "                    [--procs P] [--pid PID]\n"
                 "       ws-load cycle --pid PID [--url ws://H:P/rpc] [--conns N] [--sources K]\n"
                 "                    [--inflight M] [--threads T] [--cycles C] [--hold S]\n"
                 "                    [--settle S] [--limit S] [--close frame|drop]\n");
}

int loadMain(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string_view mode = argv[1];
    gw::bench::Flags flags(argc, argv, 2);
    if (mode == "run") {
        return run(flags);
    }
    if (mode == "hold") {
        return hold(flags);
    }
    if (mode == "cycle") {
        return cycle(flags);
    }
    usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Each thread's malloc arena grows by the page otherwise, each step an mprotect
    // call: thousands while tens of thousands of connections open.
    ::mallopt(M_TOP_PAD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    try {
        return loadMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws-load: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ws-load: unknown exception\n");
    }
    return 1;
}
