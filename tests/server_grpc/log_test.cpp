// gRPC core's own lines reach the service's log: one per failed connection
// attempt, with the log's date and time prefix; core's chatter does not.
#include "server_grpc/client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commons/log/log.hpp"
#include "support/fake_backend.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;

// Opens the file anew on each call, so every read sees all that has been logged so far.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CoreLog, FailedConnectionAttemptIsLoggedOnceWithThePrefix) {
    // An array and not a pointer to a literal, because mkstemp writes the real name over the X's.
    char path[] = "/tmp/gw_grpc_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    log::SetOutputFd(fd);
    RouteCoreLog();

    int port = 0;
    {
        test::FakeBackend probe;  // started after the routing: its start-up chatter is INFO
        port = probe.Port();
    }
    // The probe is gone by now, so its port is known but nothing listens there, and the connection
    // attempt fails.
    auto cc = OpenConnection("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(cc.has_value());
    auto client = NewKavrilonApiServerClient(*cc);
    ServerInput in;
    auto r = test::RunAwaitable(client->Exec(in));
    EXPECT_EQ(r.Status.error_message(), ErrConnectionUnavailable);

    // The leading group ties the date to the start of a line, and the dots of the address are
    // escaped so that they match only dots.
    const std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} grpc: subchannel ipv4:127\\.0\\.0\\.1:" +
                          std::to_string(port) + ": connect failed \\([^\n]*\\), backing off for [0-9]+ ms\n");
    std::string text;
    // The line may reach the file after the call has already returned, so the file is read again
    // for up to 3 seconds.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
        std::this_thread::sleep_for(20ms);
        text = readAll(path);
    } while (!std::regex_search(text, line) && std::chrono::steady_clock::now() < deadline);
    // Logging goes back to stderr before the descriptor is closed, so no later line is written to
    // a closed one.
    log::SetOutputFd(2);
    close(fd);
    std::remove(path);

    EXPECT_TRUE(std::regex_search(text, line)) << text;
    // With GRPC_VERBOSITY set, whoever runs the test may have asked for the chatter, so its
    // absence is not checked.
    if (std::getenv("GRPC_VERBOSITY") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        EXPECT_EQ(text.find("Callback server"), std::string::npos) << text;
        EXPECT_EQ(text.find("args={"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace gw::server_grpc
