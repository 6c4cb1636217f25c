// The HTTP/1.1 server against real connections: routing, keep-alive, take-over, failures.
#include "commons/http/server.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "commons/http/address.hpp"
#include "commons/http/client.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"

namespace gw::http {
namespace {

using test::HttpClient;
using test::LogCapture;
namespace bhttp = boost::beast::http;

// A server on 127.0.0.1:0 run by two threads, as the service runs it.
class ServerTest : public ::testing::Test {
  protected:
    // Port 0 lets the system choose a free port, so a test reads the real one from Addr() after
    // this call. Handlers are added to router before it, as two threads serve from here on.
    void Start() {
        auto s = Listen(ioc, "127.0.0.1:0", router);
        ASSERT_TRUE(s) << s.error().Error();
        server = *s;
        threads.Run(ioc, 2);
    }

    tcp::endpoint Addr() const { return server->LocalAddr(); }

    static Handler Text(std::string body) {
        // The handler may run many times, so body is copied into each response, not moved. The
        // coroutine reads body through the closure object, which therefore has to outlive each
        // call.
        return [body = std::move(body)](Exchange& ex) -> net::awaitable<void> {
            ex.response().body() = body;
            co_return;
        };
    }

    // Members are destroyed in reverse order: threads goes first, then server, router and ioc, so
    // whatever a later member refers to is still there when it goes.
    net::io_context ioc;
    Router router;
    std::shared_ptr<Server> server;
    test::IoThreads threads;
};

TEST_F(ServerTest, UnknownPathsGet404) {
    router.Handle("/rpc", Text("rpc"));
    Start();
    // Each target is a near miss of the one registered path: a trailing slash, other letter case,
    // a longer path, or "rpc" only in the query.
    for (std::string target : {"/", "/rpc/", "/RPC", "/rpc/x", "/debug/requests", "/x?rpc"}) {
        HttpClient c;
        ASSERT_TRUE(c.Connect(Addr()));
        ASSERT_TRUE(c.Get(target));
        auto res = c.Read();
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->result_int(), 404) << target;
        EXPECT_EQ(res->body(), "404 page not found\n") << target;
        EXPECT_EQ((*res)[bhttp::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
        // "404 page not found" has 18 characters and the line break makes 19.
        EXPECT_EQ((*res)[bhttp::field::content_length], "19");
    }
    // The query is not part of the path; the absolute form names the same path.
    for (std::string target : {"/rpc?a=1", "http://localhost/rpc"}) {
        HttpClient c;
        ASSERT_TRUE(c.Connect(Addr()));
        ASSERT_TRUE(c.Get(target));
        auto res = c.Read();
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->result_int(), 200) << target;
        EXPECT_EQ(res->body(), "rpc");
    }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    router.Handle("/a", Text("A"));
    router.Handle("/b", Text("B"));
    Start();
    HttpClient c;
    ASSERT_TRUE(c.Connect(Addr()));
    // Two requests in one write (pipelined), then a third after the replies.
    ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The replies must come in the order of the requests. If one read brings in bytes of both, the
    // client's buffer member keeps the rest for the next Read.
    for (std::string_view want : {"A", "B"}) {
        auto res = c.Read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), want);
        EXPECT_TRUE(res->keep_alive());
        EXPECT_NE(res->find(bhttp::field::date), res->end());
    }
    // A 404 is an ordinary reply and must not end the connection: the next request goes out on the
    // same one.
    ASSERT_TRUE(c.Get("/nope"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 404);

    // "Connection: close" is honoured: the reply says so and the connection ends.
    ASSERT_TRUE(c.Get("/a", "Connection: close\r\n"));
    res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, CloseStopsAcceptingAndEndsKeptConnectionsAfterTheirReply) {
    router.Handle("/a", Text("A"));
    // Capturing starts before the server does, so the empty text checked at the end covers its
    // whole run.
    LogCapture logged;
    Start();
    HttpClient kept;
    ASSERT_TRUE(kept.Connect(Addr()));
    // A full exchange before Close proves that this connection is already accepted and kept. One
    // still waiting in the backlog would not test the same thing.
    ASSERT_TRUE(kept.Get("/a"));
    auto res = kept.Read();
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->keep_alive());

    server->Close();
    // The listener goes (soon after: it is closed on its own thread).
    bool refused = false;
    // A connect can still succeed until the listener is gone, so this polls: up to 100 tries with
    // 20 ms between them, about 2 seconds of waiting.
    for (int i = 0; i < 100 && !refused; ++i) {
        HttpClient late;
        refused = !late.Connect(Addr());
        if (!refused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(refused);
    // A kept connection is served once more, and told that it ends.
    ASSERT_TRUE(kept.Get("/a"));
    res = kept.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "A");
    // The request did not ask for a close, so this answer can only come from the server's own
    // closing state.
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(kept.Closed());
    EXPECT_EQ(logged.text(), "") << "closing is no serve error";
}

// One io_context per thread: the accepting one hands each connection to the
// io_context picked for it, where the connection is made and served.
TEST(Listen, PickedContextsServeTheirConnections) {
    net::io_context accepting;
    std::vector<std::unique_ptr<net::io_context>> serving;
    for (int i = 0; i < 3; ++i) {
        // The hint 1 says that one thread runs each context, which matches the single thread
        // started for each below.
        serving.push_back(std::make_unique<net::io_context>(1));
    }
    Router router;
    router.Handle("/where", [&](Exchange& ex) -> net::awaitable<void> {
        // This text stays if the handler runs on the accepting context's thread, so a connection
        // that was never handed over shows up in the result.
        std::string where = "elsewhere";
        for (std::size_t i = 0; i < serving.size(); ++i) {
            if (serving[i]->get_executor().running_in_this_thread()) {
                where = std::to_string(i);
            }
        }
        ex.response().body() = where;
        co_return;
    });
    std::size_t turn = 0;
    // The counter's old value picks the context: turns 0, 1 and 2 give contexts 0, 1 and 2, and
    // turn 3 gives 3 % 3 = 0 again.
    auto pick = [&]() -> net::io_context& { return *serving[turn++ % serving.size()]; };
    auto s = Listen(accepting, "127.0.0.1:0", router, {}, pick);
    ASSERT_TRUE(s) << s.error().Error();
    std::vector<std::thread> threads;
    // A context without work returns from run() at once. The serving contexts have none until a
    // connection arrives, so the guards keep their threads waiting for it.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (net::io_context* ioc :
         {&accepting, serving[0].get(), serving[1].get(), serving[2].get()}) {
        work.emplace_back(ioc->get_executor());
        threads.emplace_back([ioc] { ioc->run(); });
    }
    std::vector<std::string> got;
    // One client finishes before the next connects, so the order of the answers is fixed.
    for (int i = 0; i < 6; ++i) {
        HttpClient c;
        ASSERT_TRUE(c.Connect((*s)->LocalAddr()));
        ASSERT_TRUE(c.Get("/where"));
        auto res = c.Read();
        ASSERT_TRUE(res);
        got.push_back(res->body());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "0", "1", "2"}));
    (*s)->Close();
    work.clear();
    // Dropping the guards does not end operations still pending, so each context is also stopped.
    // This has to come before the joins, which wait for run() to return.
    accepting.stop();
    for (auto& ioc : serving) {
        ioc->stop();
    }
    for (auto& t : threads) {
        t.join();
    }
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    router.Handle("/a", Text("A"));
    Start();
    HttpClient c;
    ASSERT_TRUE(c.Connect(Addr()));
    // HTTP/1.0 closes by default, so only the header keeps this connection for the second request,
    // which leaves the header out.
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    // Beast writes a version as major times ten plus minor, so 10 is HTTP/1.0: the reply follows
    // the version of the request.
    EXPECT_EQ(res->version(), 10);
    EXPECT_TRUE(res->keep_alive());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\n\r\n"));
    res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "A");
    EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, LoopbackOnlyByPeerAddress) {
    router.HandleLoopbackOnly("/debug/requests", Text("<html>traces</html>"));
    Start();

    struct Row {
        const char* source;
        int status;
        std::string_view body;
    };

    // 127.0.0.2 is loopback, but not one of the hosts the rule allows. A
    // header naming localhost changes nothing.
    const Row rows[] = {
        {"127.0.0.1", 200, "<html>traces</html>"},
        {"127.0.0.2", 401, "not allowed"},
    };
    for (const Row& r : rows) {
        HttpClient c;
        // Binding the client's local end to the row's address makes it the peer address the server
        // sees. Both rows send the same header, so the address alone explains the different
        // replies.
        ASSERT_TRUE(c.Connect(Addr(), net::ip::make_address(r.source))) << r.source;
        ASSERT_TRUE(c.Get("/debug/requests", "X-Forwarded-For: 127.0.0.1\r\n"));
        auto res = c.Read();
        ASSERT_TRUE(res) << r.source;
        EXPECT_EQ(res->result_int(), r.status) << r.source;
        EXPECT_EQ(res->body(), r.body) << r.source;
    }
}

TEST_F(ServerTest, FailureInHandlerIsLoggedOnceAndHarmsNoOneElse) {
    LogCapture logs;
    router.Handle("/boom", [](Exchange&) -> net::awaitable<void> {
        throw std::runtime_error("no protocol \"x\"");
        // This is not reached, but it makes the lambda a coroutine, so the exception appears when
        // the handler is awaited and not when it is called.
        co_return;
    });
    router.Handle("/ok", Text("fine"));
    Start();

    HttpClient other;  // a connection open across the failure
    ASSERT_TRUE(other.Connect(Addr()));

    HttpClient c;
    ASSERT_TRUE(c.Connect(Addr()));
    ASSERT_TRUE(c.Get("/boom"));
    // Closed() reads one byte and is true only if the read fails other than by timeout, so even a
    // partial reply would fail this check.
    EXPECT_TRUE(c.Closed());  // no reply: the failing connection ends

    // The null entry stands for a connection made after the failure. The cast gives both entries
    // one type, which the braced list needs.
    for (HttpClient* client : {&other, static_cast<HttpClient*>(nullptr)}) {
        HttpClient fresh;
        if (client == nullptr) {
            ASSERT_TRUE(fresh.Connect(Addr()));
            client = &fresh;
        }
        ASSERT_TRUE(client->Get("/ok"));
        auto res = client->Read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), "fine");
    }

    const std::string text = logs.text();
    const std::string want = "http: panic serving 127.0.0.1:";
    std::size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    // The client's port follows this prefix and is not known here, so the search matches the text
    // before it and, below, the message after it.
    EXPECT_EQ(text.find(want, at + 1), std::string::npos) << text;  // one entry
    EXPECT_NE(text.find(": no protocol \"x\"\n", at), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(ServerTest, HijackHandsOverSocketAndBytesReadAhead) {
    // The handler fills this on a server thread and the test reads it on its own. A promise takes
    // one value, so the test sends one request only.
    std::promise<std::string> leftover;
    router.Handle("/rpc", [&](Exchange& ex) -> net::awaitable<void> {
        auto taken = ex.Hijack();
        // The first Hijack must give the socket, the exchange must then say so, and a second
        // Hijack must give nothing. A throw here ends the handler before it replies, so the
        // client's check fails.
        if (!taken || !ex.hijacked() || ex.Hijack()) {
            throw std::runtime_error("hijack misbehaved");
        }
        leftover.set_value(taken->leftover);
        // The connection is ours: the server writes nothing more on it.
        std::string reply = "raw:" + taken->leftover;
        co_await net::async_write(taken->socket, net::buffer(reply), net::use_awaitable);
        // ReadRaw is called without an ending text and reads until the stream ends, which this
        // shutdown brings about.
        taken->socket.shutdown(tcp::socket::shutdown_send);
    });
    Start();
    HttpClient c;
    ASSERT_TRUE(c.Connect(Addr()));
    // The seven bytes after the blank line travel in the same write as the request, so the server
    // can read them along with the headers and must pass them on.
    ASSERT_TRUE(c.Send("GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n\x81\x05hello"));
    EXPECT_EQ(c.ReadRaw(), "raw:\x81\x05hello");
    auto fut = leftover.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "\x81\x05hello");
}

TEST_F(ServerTest, UnreadableRequestsGetOneReplyAndClose) {
    // No path is registered, so a request that got as far as routing would be answered with 404.
    // The statuses below show that reading it failed first.
    Start();

    struct Row {
        std::string bytes;
        int status;
        std::string_view body;
    };

    // The header value is 1 << 20 = 1,048,576 bytes long. The last row announces 2,000,000 bytes
    // but sends none, so the announced length alone must bring the 413.
    const Row rows[] = {
        {"NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413, "413 Request Entity Too Large"},
    };
    for (const Row& r : rows) {
        HttpClient c;
        ASSERT_TRUE(c.Connect(Addr()));
        c.Send(r.bytes);  // the server may close before it has read all of it
        auto res = c.Read();
        ASSERT_TRUE(res) << r.status;
        EXPECT_EQ(res->result_int(), r.status);
        EXPECT_EQ(res->body(), r.body);
        EXPECT_FALSE(res->keep_alive());
    }
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
    router.Handle("/a", Text("four"));
    Start();
    HttpClient c;
    ASSERT_TRUE(c.Connect(Addr()));
    ASSERT_TRUE(c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Read() would wait for the 4 bytes the HEAD reply announces, so the raw bytes are read
    // instead. The GET sent behind it supplies the ending that stops the read.
    std::string raw = c.ReadRaw("\r\n\r\nfour");
    // The HEAD reply announces 4 bytes but sends none: the next reply follows at once.
    std::size_t second = raw.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    // The first reply must end with its blank line. A body sent by mistake would stand between
    // that and the second status line.
    EXPECT_TRUE(raw.substr(0, second).ends_with("\r\n\r\n")) << raw;
    EXPECT_NE(raw.find("Content-Length: 4"), std::string::npos);
}

TEST_F(ServerTest, OutOfDescriptorsIsWaitedOut) {
    LogCapture logs;
    router.Handle("/a", Text("A"));
    Start();
    HttpClient c;  // its socket and event descriptors exist before the limit drops
    c.Open();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    {
        // dup takes the lowest free number, and the limit is one above the highest number allowed.
        // If 12 is free, a limit of 12 allows 0 to 11, which are all in use.
        int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor fits
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    const bool connected = c.Connect(Addr());  // completes in the backlog
    bool sawRetry = false;
    // This waits up to 500 times 10 ms, 5 seconds, for the log to show that accepting has failed.
    for (int i = 0; i < 500 && !sawRetry; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sawRetry = logs.text().find("http: Accept error: ") != std::string::npos;
    }
    // The limit holds for the whole process, so it is put back before any check of the results can
    // end the test early.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(sawRetry) << logs.text();
    ASSERT_TRUE(c.Get("/a"));
    auto res = c.Read();  // accepted once descriptors are back
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "A");
}

TEST(Listen, Failures) {
    net::io_context ioc;
    // This acceptor holds its port for the whole test, which makes the first row's address truly
    // busy.
    tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    struct Row {
        std::string addr;
        std::string error;
    };

    const Row rows[] = {
        {busy, "listen tcp " + busy + ": bind: Address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"1.2.3.4.5:80", "listen tcp 1.2.3.4.5:80: lookup 1.2.3.4.5: "},
    };
    Router router;
    for (const Row& r : rows) {
        // Nothing runs ioc in this test, so each failure has to come back from Listen itself.
        auto s = Listen(ioc, r.addr, router);
        ASSERT_FALSE(s) << r.addr;
        // Only the start is compared, because the lookup row leaves out the resolver's own
        // message.
        EXPECT_TRUE(s.error().Error().starts_with(r.error)) << s.error().Error();
    }
}

TEST(Listen, Ipv6Loopback) {
    net::io_context ioc;
    Router router;
    router.Handle("/", [](Exchange& ex) -> net::awaitable<void> {
        ex.response().body() = AddrText(ex.RemoteAddr());
        co_return;
    });
    auto s = Listen(ioc, "[::1]:0", router);
    if (!s) {
        GTEST_SKIP() << "no IPv6 loopback here: " << s.error().Error();
    }
    // The time limit ends this thread even if nothing stops the context. Normally the stop below
    // ends it sooner, and the join then returns without waiting out the 10 seconds.
    std::thread t([&] { ioc.run_for(std::chrono::seconds(10)); });
    HttpClient c;
    ASSERT_TRUE(c.Connect((*s)->LocalAddr()));
    ASSERT_TRUE(c.Get("/"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    // The client's port is chosen by the system, so only the bracketed address and the colon are
    // fixed.
    EXPECT_TRUE(res->body().starts_with("[::1]:")) << res->body();
    ioc.stop();
    t.join();
}

}  // namespace
}  // namespace gw::http
