// Test that header file is self-contained.
#include "commons/http/time_limit.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace gw::http {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback sockets on one io_context.
struct Pair {
    // Declared before the sockets because members are built in order and destroyed in reverse, so
    // the context outlives both sockets that use it.
    net::io_context ioc;
    tcp::socket server{ioc};
    tcp::socket client{ioc};

    // Port 0 lets the system pick a free port. The blocking connect returns before accept is
    // called because the listening socket queues the connection, so one thread can do both.
    Pair() {
        tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

TEST(TimeLimit, RunningOutCancelsTheWaitAndStopSaysSo) {
    struct Row {
        const char* name;
        bool peerSends;  // before the limit runs out
        bool expired;
    };

    const Row rows[] = {{"nothing arrives", false, true}, {"input arrives in time", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        TimeLimit limit(p.server);
        // Ten seconds cannot run out before the byte arrives, while 50ms must, as nothing is sent.
        limit.Start(row.peerSends ? 10s : 50ms);
        std::optional<boost::system::error_code> waited;
        p.server.async_wait(tcp::socket::wait_read,
                            [&](boost::system::error_code ec) { waited = ec; });
        if (row.peerSends) {
            net::write(p.client, net::buffer("x", 1));
        }
        // The timer's handler and the wait's handler may run in separate turns, so the loop goes
        // on until the wait itself has reported.
        while (!waited) {
            p.ioc.run_one();
        }
        EXPECT_EQ(limit.Stop(), row.expired);
        EXPECT_EQ(*waited == net::error::operation_aborted, row.expired) << waited->message();
        EXPECT_FALSE(limit.Stop()) << "a second stop has no limit left";
    }
}

TEST(TimeLimit, AStoppedLimitLeavesTheSocketAlone) {
    Pair p;
    TimeLimit limit(p.server);
    limit.Start(1ms);
    EXPECT_FALSE(limit.Stop());
    std::optional<boost::system::error_code> waited;
    p.server.async_wait(tcp::socket::wait_read, [&](boost::system::error_code ec) { waited = ec; });
    p.ioc.run_for(50ms);  // the timer's handler runs, disarmed
    EXPECT_FALSE(waited) << "the wait was cancelled";
    // A wait that is still pending completes without an error once this byte arrives, which shows
    // that the expired timer did not touch it.
    net::write(p.client, net::buffer("x", 1));
    while (!waited) {
        p.ioc.run_one();
    }
    EXPECT_FALSE(*waited) << waited->message();
}

}  // namespace
}  // namespace gw::http
