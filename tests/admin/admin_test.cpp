// The admin pages: readiness from the draining and backend state queries,
// health, the metrics page's format and the debug pages open to every peer.
#include "admin/admin.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_exchange.hpp"
#include "trace/recorder.hpp"

namespace gw::admin {
namespace {

using gw::BackendState;

// Serves one GET of `path` with the router; the reply.
http::Response get(const http::Router& router, const std::string& path) {
    // Beast writes an HTTP version as ten times the major number plus the minor, so 11 is
    // HTTP/1.1.
    http::Request req{boost::beast::http::verb::get, path, 11};
    test::FakeExchange ex(std::move(req), std::nullopt);
    const http::Handler* handler = router.find(path);
    // ASSERT_NE needs a function returning void, so the failure is only recorded here. The early
    // return below keeps the null handler from being called and gives the caller a default
    // response.
    EXPECT_NE(handler, nullptr) << path;
    if (handler == nullptr) {
        return {};
    }
    // co_spawn only queues the handler's coroutine; run() drives it on this thread and returns
    // when no work is left, so the response is read after the handler has finished. The detached
    // token drops an exception thrown by the handler, which then shows only in the response.
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, (*handler)(ex), boost::asio::detached);
    ioc.run();
    return ex.response();
}

TEST(Admin, Readiness) {
    struct Row {
        std::string what;
        std::optional<bool> draining;         // empty: no query set
        std::optional<BackendState> backend;  // empty: no query set
        unsigned status;
        std::string body;
    };

    // Draining is the stronger reason: with the backend down as well, the body is still
    // DrainingText. A backend that is merely connecting counts as ready.
    const Row rows[] = {
        {"nothing known", std::nullopt, std::nullopt, 200, ReadyText},
        {"backend ready", false, BackendState::Ready, 200, ReadyText},
        {"backend connecting", false, BackendState::Connecting, 200, ReadyText},
        {"backend down", false, BackendState::TransientFailure, 503, BackendDownText},
        {"draining, backend ready", true, BackendState::Ready, 503, DrainingText},
        {"draining, backend down", true, BackendState::TransientFailure, 503, DrainingText},
        {"draining only", true, std::nullopt, 503, DrainingText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Options o;
        // An empty optional leaves the callable unset, which is a different case from a query that
        // answers false.
        if (row.draining) {
            o.Draining = [d = *row.draining] { return d; };
        }
        if (row.backend) {
            o.BackendState = [b = *row.backend] { return b; };
        }
        const http::Response res = get(NewRouter(o), ReadyPath);
        EXPECT_EQ(res.result_int(), row.status);
        EXPECT_EQ(res.body(), row.body);
    }
}

TEST(Admin, ReadinessAsksEachTime) {
    bool draining = false;
    Options o;
    // The flag is captured by reference and the router is built once, so the 503 below can come
    // only from asking the query again at the second request.
    o.Draining = [&draining] { return draining; };
    const http::Router router = NewRouter(o);
    EXPECT_EQ(get(router, ReadyPath).result_int(), 200u);
    draining = true;
    EXPECT_EQ(get(router, ReadyPath).result_int(), 503u);
    // Health does not follow readiness: the process still serves.
    const http::Response health = get(router, HealthPath);
    EXPECT_EQ(health.result_int(), 200u);
    EXPECT_EQ(health.body(), "ok");
}

TEST(Admin, MetricsPage) {
    // The recorder's registry is shared by the whole process, so calls from other tests would
    // otherwise still be counted.
    trace::ResetForTest();
    Options o;
    o.Version = "9.8.7";
    o.IdleClients = [] { return 3; };
    o.BackendState = [] { return BackendState::Connecting; };
    const http::Response res = get(NewRouter(o), MetricsPath);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[boost::beast::http::field::content_type],
              "text/plain; version=0.0.4; charset=utf-8");
    const std::string& page = res.body();
    // Most entries end in a line break and so pin the whole line. The two bucket entries stop
    // before the count, so any count passes. Their bounds are the first and last of
    // LatencyBoundsUs in seconds: 100 µs is 0.0001 and 10000000 µs is 10.
    for (const char* line : {
             "kavrilon_build_info{version=\"9.8.7\"} 1\n",
             "kavrilon_backend_clients_idle 3\n",
             "kavrilon_backend_connection_state{state=\"connecting\"} 1\n",
             "kavrilon_backend_connection_state{state=\"ready\"} 0\n",
             "kavrilon_backend_connection_state{state=\"transient_failure\"} 0\n",
             "# TYPE kavrilon_call_duration_seconds histogram\n",
             "kavrilon_call_duration_seconds_bucket{le=\"0.0001\"} ",
             "kavrilon_call_duration_seconds_bucket{le=\"10\"} ",
             "# TYPE process_resident_memory_bytes gauge\n",
             "# TYPE process_open_fds gauge\n",
             "# TYPE process_cpu_seconds_total counter\n",
             "# TYPE process_start_time_seconds gauge\n",
         }) {
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
    // Without the queries their figures are left out.
    const std::string bare = get(NewRouter(Options{}), MetricsPath).body();
    EXPECT_EQ(bare.find("kavrilon_backend_clients_idle"), std::string::npos);
    EXPECT_EQ(bare.find("kavrilon_backend_connection_state"), std::string::npos);
}

TEST(Admin, DebugPagesServeEveryPeer) {
    const http::Router router = NewRouter(Options{});
    // The fake exchange's peer is the unspecified address, not loopback.
    for (const char* path : {RequestsPath, EventsPath}) {
        const http::Response res = get(router, path);
        EXPECT_EQ(res.result_int(), 200u) << path;
        EXPECT_NE(res.body().find("<html"), std::string::npos) << path;
    }
    // The same fake peer gets 401 here, so the 200s above come from how NewRouter mounts the pages
    // and not from the peer's address.
    http::Router main;
    MountDebugPages(main, /*loopbackOnly=*/true);
    EXPECT_EQ(get(main, RequestsPath).result_int(), 401u);
}

}  // namespace
}  // namespace gw::admin
