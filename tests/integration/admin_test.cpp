// The admin listener of the real binary: /metrics passes promtool and counts
// a known run exactly; /readyz follows the backend going away and coming back, and a drain;
// a real Prometheus server scrapes it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "integration/faults_support.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

// Runs the gateway and its backend as real processes and looks at them through the admin port.
// Small helpers fetch a page, poll until a status appears, and turn metrics text into a map from
// sample name to value. AdminStack writes a configuration with an admin address and waits until
// that port accepts connections. Each test then drives client traffic or stops a process and
// compares the pages with what it did. Waiting for connections to end before scraping matters,
// because the counts are compared exactly.
struct Reply {
    int status = 0;
    std::string body;
};

// One plain HTTP GET on 127.0.0.1:port, the connection closed after it.
Reply httpGet(unsigned short port, const std::string& path) {
    RawClient c;
    // A failed connect or send gives status 0, which no HTTP reply has, so a polling caller simply
    // tries again.
    if (!c.Connect(port) ||
        !c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        return {};
    }
    // The request asked for the connection to be closed, so its end marks the end of the reply. If
    // it stays open past 5 s, whatever has arrived is used.
    c.WaitClosed(5s);
    Reply r;
    // The prefix is nine characters long and the status takes the next three, hence the 12: in
    // "HTTP/1.1 200 OK" the characters from index 9 are 200.
    if (c.input.starts_with("HTTP/1.1 ") && c.input.size() >= 12) {
        r.status = std::atoi(c.input.substr(9, 3).c_str());
    }
    if (auto head = c.input.find("\r\n\r\n"); head != std::string::npos) {
        r.body = c.input.substr(head + 4);
    }
    return r;
}

// Polls path until `want` answers it or the limit passes; the last reply.
Reply waitFor(unsigned short port, const std::string& path, int want,
              std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Reply r = httpGet(port, path);
        // The deadline is looked at after a request, so at least one is made even with a limit of
        // zero. The last reply is returned even when it is not the wanted one, and callers check
        // it again for a useful failure message.
        if (r.status == want || std::chrono::steady_clock::now() > until) {
            return r;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// The samples of a page: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& page) {
    std::map<std::string, double> out;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        // The value follows the last space. Searching from the right keeps label values that
        // contain spaces whole within the name.
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// Waits until `client` holds `n` server frames; false at the limit.
bool waitFrames(RawClient& client, std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client.Frames().size() < n) {
        if (!client.ReadFor(50ms) || std::chrono::steady_clock::now() > until) {
            // Counts once more before giving up, since the last read may have brought the missing
            // frame together with the end of the connection.
            return client.Frames().size() >= n;
        }
    }
    return true;
}

// The exit status of a shell command.
int run(const std::string& command) {
    const int st = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): tests
    // A shell ended by a signal has no exit status, so 128 stands in and cannot pass for success.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The gateway and its backend with the admin listener on a port of its own.
class AdminStack : public Stack {
  public:
    // The base class is built first, so port and backendPort are already chosen when the text is
    // put together. The JSON argument is inserted as it is and must be a complete object; the
    // default {} leaves the websocket settings at their defaults.
    explicit AdminStack(const std::string& websocketJSON = "{}") : adminPort(freePort()) {
        gatewayDir.Write(
            "config.json",
            R"({"server":{"Addr":"127.0.0.1:)" + std::to_string(port) + R"("},"websocket":)" +
                websocketJSON + R"(,"gRpc":{"Addr":"127.0.0.1:)" + std::to_string(backendPort) +
                R"("},"admin":{"Addr":"127.0.0.1:)" + std::to_string(adminPort) + R"("}})");
    }

    bool Start() {
        // Evaluated from left to right: the processes start, then the log line shows that the
        // admin address was taken up, and then the port is tried. Tests can scrape at once after a
        // true result.
        return Stack::Start() && gateway->WaitForStderr("Admin address: ", upLimit) &&
               acceptsConnections(adminPort, upLimit);
    }

    unsigned short adminPort;
};

std::string call(std::string_view id, std::string_view method) {
    // The id goes in without quotes, so the caller passes it as JSON text: 1 gives a number.
    return std::string(R"({"protocol":"jsonrpc","id":)") + std::string(id) +
           R"(,"body":{"method":")" + std::string(method) + R"(","params":["x"]}})";
}

// Makes a fixed set of calls, bad clients and refused handshakes, then expects the counters to
// match it exactly. Each client has its own block, so it is gone before the next one starts.
TEST(AdminListener, MetricsPassPromtoolAndCountAKnownRun) {
    AdminStack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();

    constexpr int okCalls = 7;
    constexpr int notFoundCalls = 3;
    {
        RawClient caller;
        ASSERT_TRUE(caller.Handshake(stack.port));
        for (int i = 0; i < okCalls + notFoundCalls; ++i) {
            const std::string id = std::to_string(i + 1);
            // The first seven calls go to Echo.say and the other three to a method that is not
            // found, with ids 1 to 10.
            ASSERT_TRUE(
                caller.Send(clientFrame(1, call(id, i < okCalls ? "Echo.say" : "Nope.find"))));
            // Waiting for each reply keeps one call in flight at a time. This is why a single idle
            // backend client is expected further down.
            ASSERT_TRUE(waitFrames(caller, static_cast<std::size_t>(i + 1))) << stack.UnusualLog();
        }
        caller.Send(clientFrame(8, closePayload(1000)));
        caller.WaitClosed(3s);
    }
    {
        RawClient violator;  // reserved bits set: a protocol violation
        ASSERT_TRUE(violator.Handshake(stack.port));
        violator.Send(clientFrame(1, "x", true, 4));
        EXPECT_TRUE(violator.WaitClosed(5s));
    }
    {
        RawClient undecodable;  // not an envelope at all
        ASSERT_TRUE(undecodable.Handshake(stack.port));
        undecodable.Send(clientFrame(1, "not json"));
        EXPECT_TRUE(undecodable.WaitClosed(5s));
    }
    {
        RawClient oversized;  // above the default 1024 bytes
        ASSERT_TRUE(oversized.Handshake(stack.port));
        // The refusal is by size: 5000 bytes against the default limit of 1024.
        oversized.Send(clientFrame(1, std::string(5000, 'a')));
        EXPECT_TRUE(oversized.WaitClosed(5s));
    }
    // Neither request becomes a WebSocket connection, so they count as refused handshakes and not
    // among the four accepted connections. The second is complete except for its version, 8 where
    // the protocol requires 13.
    for (const std::string request :
         {"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n",  // no Connection: upgrade
          "GET /rpc HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"}) {
        RawClient refused;
        ASSERT_TRUE(refused.Connect(stack.port));
        refused.Send(request);
        EXPECT_TRUE(refused.ReadHead(3s).starts_with("HTTP/1.1 503 ")) << request;
    }
    // The gateway may notice a closed connection a little later than the client does. Scraping
    // before that could still show open connections or miss a drop.
    ASSERT_TRUE(stack.AllDisconnected(10s)) << stack.UnusualLog();

    const Reply metrics = httpGet(stack.adminPort, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    // promtool must be there (Debian's prometheus, installed by scripts/setup).
    ASSERT_EQ(run("command -v promtool >/dev/null"), 0) << "promtool is missing";
    stack.gatewayDir.Write("metrics.txt", metrics.body);
    const auto file = (stack.gatewayDir.path / "metrics.txt").string();
    const auto out = (stack.gatewayDir.path / "promtool.txt").string();
    EXPECT_EQ(run("promtool check metrics < '" + file + "' > '" + out + "' 2>&1"), 0)
        << readFile(out) << "\n"
        << metrics.body;

    auto s = samples(metrics.body);
    // Four connections were accepted: the caller and the three bad clients. Eleven messages were
    // read, 7 + 3 + 1, but ten were written, because the undecodable one ends its connection
    // without a reply. Causes that did not occur are listed with 0, so a drop counted under the
    // wrong cause fails too.
    const std::map<std::string, double> want = {
        {R"(kavrilon_calls_total{family="Echo.say",outcome="OK"})", okCalls},
        {R"(kavrilon_calls_total{family="Nope.find",outcome="NotFound"})", notFoundCalls},
        {"kavrilon_call_duration_seconds_count", okCalls + notFoundCalls},
        {R"(kavrilon_call_duration_seconds_bucket{le="+Inf"})", okCalls + notFoundCalls},
        {"kavrilon_connections_accepted_total", 4},
        {"kavrilon_connections_open", 0},
        // The calls and the undecodable message; neither the violation nor
        // the oversized message is ever read whole.
        {"kavrilon_messages_read_total", okCalls + notFoundCalls + 1},
        {"kavrilon_messages_written_total", okCalls + notFoundCalls},
        {R"(kavrilon_clients_dropped_total{cause="violation"})", 1},
        {R"(kavrilon_clients_dropped_total{cause="decode"})", 1},
        {R"(kavrilon_clients_dropped_total{cause="size"})", 1},
        {R"(kavrilon_clients_dropped_total{cause="read_time_limit"})", 0},
        {R"(kavrilon_clients_dropped_total{cause="pong"})", 0},
        {R"(kavrilon_clients_dropped_total{cause="write"})", 0},
        {R"(kavrilon_handshakes_refused_total{reason="connection_header"})", 1},
        {R"(kavrilon_handshakes_refused_total{reason="version"})", 1},
        {R"(kavrilon_handshakes_refused_total{reason="origin"})", 0},
        {R"(kavrilon_build_info{version="1.0.0"})", 1},
    };
    for (const auto& [name, value] : want) {
        // Checked first because indexing the map would insert a 0 for a missing sample, and the
        // rows that expect 0 would then pass.
        ASSERT_TRUE(s.contains(name)) << name << "\n" << metrics.body;
        EXPECT_EQ(s[name], value) << name;
    }
    // The backend connection's state is one of three; ready once it has connected.
    EXPECT_EQ(s[R"(kavrilon_backend_connection_state{state="connecting"})"] +
                  s[R"(kavrilon_backend_connection_state{state="ready"})"],
              1);
    EXPECT_EQ(s[R"(kavrilon_backend_connection_state{state="transient_failure"})"], 0);
    // The page above may have been taken while the connection was still being made, so new pages
    // are fetched until one shows it ready.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (samples(httpGet(stack.adminPort, "/metrics")
                       .body)[R"(kavrilon_backend_connection_state{state="ready"})"] != 1 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(samples(httpGet(stack.adminPort, "/metrics")
                          .body)[R"(kavrilon_backend_connection_state{state="ready"})"],
              1);

    // Every call had a backend client, made or reused; one is idle again.
    EXPECT_GE(s["kavrilon_backend_clients_created_total"], 1);
    EXPECT_EQ(s["kavrilon_backend_clients_idle"], 1);
    EXPECT_GT(s["process_resident_memory_bytes"], 1e6);
    EXPECT_GT(s["process_open_fds"], 3);
    // The start time is in seconds since the epoch. The allowance of 120 s covers the run so far,
    // and a value in another unit would be far outside it.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(s["process_start_time_seconds"], now, 120);

    // The debug pages are open to every peer here: the rule is the main listener's.
    EXPECT_EQ(httpGet(stack.adminPort, "/debug/requests").status, 200);
    EXPECT_EQ(httpGet(stack.adminPort, "/debug/events").status, 200);
    EXPECT_EQ(httpGet(stack.adminPort, "/rpc").status, 404);
    EXPECT_EQ(httpGet(stack.port, "/metrics").status, 404);  // not on the main listener
}

TEST(AdminListener, TimeLimitDropsAreToldApart) {
    // A read time limit of 1 s; a pong moves the deadline 1 s on.
    AdminStack stack(R"({"ReadTimeout":1,"PongTimeout":1})");
    ASSERT_TRUE(stack.Start()) << stack.Log();
    RawClient idle;
    ASSERT_TRUE(idle.Handshake(stack.port));
    RawClient ponged;  // its last deadline was set by its pong
    ASSERT_TRUE(ponged.Handshake(stack.port));
    // Opcode 10 is a pong, sent here without a ping before it. It moves this client's deadline, so
    // when that passes the drop is counted under pong, while the idle client's is counted under
    // read_time_limit.
    ASSERT_TRUE(ponged.Send(clientFrame(10, "")));
    EXPECT_TRUE(idle.WaitClosed(10s));
    EXPECT_TRUE(ponged.WaitClosed(10s));
    ASSERT_TRUE(stack.AllDisconnected(10s)) << stack.UnusualLog();
    auto s = samples(httpGet(stack.adminPort, "/metrics").body);
    EXPECT_EQ(s[R"(kavrilon_clients_dropped_total{cause="read_time_limit"})"], 1);
    EXPECT_EQ(s[R"(kavrilon_clients_dropped_total{cause="pong"})"], 1);
    EXPECT_EQ(s["kavrilon_connections_open"], 0);
}

TEST(AdminListener, ReadinessFollowsTheBackend) {
    AdminStack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    // Start does not wait for the backend connection, so readiness is polled and not asked just
    // once.
    Reply r = waitFor(stack.adminPort, "/readyz", 200, 10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");

    stack.KillBackend();
    // The gateway has to notice the loss and see its connection fail before the answer turns, so
    // this too is polled.
    r = waitFor(stack.adminPort, "/readyz", 503, 20s);
    EXPECT_EQ(r.status, 503) << stack.UnusualLog();
    EXPECT_EQ(r.body, "backend connection in transient failure");
    const Reply health = httpGet(stack.adminPort, "/healthz");
    EXPECT_EQ(health.status, 200);  // the process still serves
    EXPECT_EQ(health.body, "ok");
    const auto down = samples(httpGet(stack.adminPort, "/metrics").body);
    // at throws when the sample is missing, where indexing would return the expected 0 and hide
    // that.
    EXPECT_EQ(down.at(R"(kavrilon_backend_connection_state{state="ready"})"), 0);

    ASSERT_TRUE(stack.StartBackend());
    // The connection comes back with gRPC's backoff: a few seconds at most here.
    r = waitFor(stack.adminPort, "/readyz", 200, 30s);
    EXPECT_EQ(r.status, 200) << stack.UnusualLog();
    EXPECT_TRUE(stack.GatewayAlive());
}

// A backend list of two endpoints, one of which nothing answers: ready while the other
// is, every call answered by it, each endpoint's state and calls on /metrics.
TEST(AdminListener, ReadinessAndMetricsFollowEachBackendEndpoint) {
    AdminStack stack;
    const std::string live = "127.0.0.1:" + std::to_string(stack.backendPort);
    const std::string dead = "127.0.0.2:" + std::to_string(stack.backendPort);
    // Replaces the file written by the constructor and so has to come before Start. The two
    // endpoints share a port and differ in loopback address, and the backend answers at the first.
    stack.gatewayDir.Write("config.json", R"({"server":{"Addr":"127.0.0.1:)" +
                                              std::to_string(stack.port) +
                                              R"("},"gRpc":{"Addr":")" + live + "," + dead +
                                              R"("},"admin":{"Addr":"127.0.0.1:)" +
                                              std::to_string(stack.adminPort) + R"("}})");
    ASSERT_TRUE(stack.Start()) << stack.Log();
    Reply r = waitFor(stack.adminPort, "/readyz", 200, 10s);
    EXPECT_EQ(r.status, 200);
    constexpr int calls = 20;
    {
        RawClient caller;
        ASSERT_TRUE(caller.Handshake(stack.port));
        for (int i = 0; i < calls; ++i) {
            ASSERT_TRUE(caller.Send(clientFrame(1, call(std::to_string(i + 1), "Echo.say"))));
            ASSERT_TRUE(waitFrames(caller, static_cast<std::size_t>(i + 1))) << stack.UnusualLog();
        }
        for (const auto& [opcode, payload] : caller.Frames()) {
            // With one endpoint dead, a call sent to it would come back as an error, so each reply
            // is searched for one.
            EXPECT_EQ(payload.find("error"), std::string::npos) << payload;
        }
    }
    auto page = samples(httpGet(stack.adminPort, "/metrics").body);
    const auto state = [&](const std::string& endpoint, const std::string& s) {
        return page[R"(kavrilon_backend_endpoint_state{endpoint=")" + endpoint + R"(",state=")" +
                    s + R"("})"];
    };
    EXPECT_EQ(state(live, "ready"), 1);
    EXPECT_EQ(state(dead, "transient_failure"), 1);
    // The 20 calls must all be counted at the live endpoint. A missing sample would read as 0
    // here, which the non-zero count rules out for this one.
    EXPECT_EQ(page[R"(kavrilon_backend_endpoint_calls_total{endpoint=")" + live + R"("})"], calls);
    EXPECT_EQ(page[R"(kavrilon_backend_endpoint_calls_total{endpoint=")" + dead + R"("})"], 0);
    EXPECT_EQ(page[R"(kavrilon_backend_connection_state{state="ready"})"], 1);

    stack.KillBackend();
    // With the live endpoint gone as well, no endpoint is left to answer, and overall readiness
    // fails as it does with a single backend.
    r = waitFor(stack.adminPort, "/readyz", 503, 20s);
    EXPECT_EQ(r.status, 503) << stack.UnusualLog();
    EXPECT_EQ(r.body, "backend connection in transient failure");
}

TEST(AdminListener, ReadinessTurnsUnreadyWhileDraining) {
    AdminStack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    ASSERT_EQ(waitFor(stack.adminPort, "/readyz", 200, 10s).status, 200);
    // A slow call keeps the drain going while readiness is asked.
    WsClient c;
    // This client returns an error on failure, so false means success here, the opposite of
    // RawClient's Connect.
    ASSERT_FALSE(c.Connect(stack.port));
    ASSERT_FALSE(c.Send(
        R"({"protocol":"jsonrpc","id":1,"body":{"method":"Clock.sleep","params":["3000"]}})"));
    // Gives the call time to reach the backend before the signal. Of its 3000 ms about 2700 then
    // remain, which is the window in which draining can be seen.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(stack.Pid(), SIGTERM), 0);
    const Reply r = waitFor(stack.adminPort, "/readyz", 503, 5s);
    EXPECT_EQ(r.status, 503) << stack.Log();
    EXPECT_EQ(r.body, "draining");
    // Health and readiness part here: the process is still alive and says so, while /readyz
    // already turns new traffic away.
    EXPECT_EQ(httpGet(stack.adminPort, "/healthz").status, 200);
    // The call in flight still gets its reply.
    auto m = c.Read(10s);
    EXPECT_EQ(m.data, R"({"protocol":"jsonrpc","id":1,"body":{"result":"slept 3000 ms"}})");
}

TEST(AdminListener, APrometheusServerScrapesIt) {
    ASSERT_EQ(run("command -v prometheus >/dev/null"), 0) << "prometheus is missing";
    AdminStack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    TempDir promDir;
    const unsigned short promPort = freePort();
    // The one-second interval lets several scrapes fit into the wait below.
    promDir.Write("prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                  "scrape_configs:\n  - job_name: gateway\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(stack.adminPort) + "']\n");
    // Started in its own directory, which is why the configuration file and the data path can be
    // given as relative names.
    Process prom(promDir.path, {}, "/usr/bin/prometheus",
                 {"--config.file=prometheus.yml", "--storage.tsdb.path=data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
    ASSERT_TRUE(prom.Started());
    ASSERT_TRUE(acceptsConnections(promPort, 20s)) << prom.Stderr();
    // The target's health after a scrape: "up" and the build_info sample.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string body;
    for (;;) {
        body = httpGet(promPort, "/api/v1/query?query=kavrilon_build_info").body;
        // The build sample can appear in a query result only after a scrape has been stored, so
        // finding it shows the whole path from the admin page to the server's database.
        if (body.find(R"("version":"1.0.0")") != std::string::npos ||
            std::chrono::steady_clock::now() > until) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_NE(body.find(R"("version":"1.0.0")"), std::string::npos) << body << prom.Stderr();
    const std::string targets = httpGet(promPort, "/api/v1/targets").body;
    // Checks the server's own view of its target: the last scrape succeeded and left no error
    // text.
    EXPECT_NE(targets.find(R"("health":"up")"), std::string::npos) << targets;
    EXPECT_NE(targets.find(R"("lastError":"")"), std::string::npos) << targets;
}

}  // namespace
}  // namespace gw::test
