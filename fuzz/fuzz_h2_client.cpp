// Bytes from a backend into the client's HTTP/2 session with two calls in
// flight, the second with metadata and a deadline and, for odd sizes,
// cancelled halfway: whatever arrives, each call ends at most once, nothing crashes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server_grpc/h2_connection.hpp"

using gw::server_grpc::Call;
using gw::server_grpc::CallReply;
using gw::server_grpc::Completion;
using gw::server_grpc::H2Connection;

namespace {

// Counts its runs, and says when its call is gone (ended or dropped).
class recorder final : public Completion {
  public:
    recorder(int& r, bool& l) : runs(r), live(l) { live = true; }

    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    ~recorder() override { live = false; }

    void Run(CallReply /*reply*/) override { ++runs; }

  private:
    int& runs;
    bool& live;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    auto connection = std::make_shared<H2Connection>(io.get_executor(), "backend:1", nullptr);
    connection->StartDetachedForTest();
    int ended[2] = {0, 0};
    bool live[2] = {false, false};
    Call* second = nullptr;
    for (int i = 0; i < 2; ++i) {
        auto call = std::make_unique<Call>();
        call->Request = std::string("\0\0\0\0\2\x0a\0", 7);
        call->Executor = io.get_executor();
        call->Handler = std::make_unique<recorder>(ended[i], live[i]);
        if (i == 1) {
            call->Meta = {{"x-request-id", "r-1"}, {"authorization", "Bearer t"}};
            call->Deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
            second = call.get();
        }
        connection->Start(std::move(call));
    }
    io.restart();
    io.poll();
    // Fed in pieces, as reads would bring it: the first byte picks the piece size.
    std::size_t piece = size > 0 ? 1 + data[0] * 64 : 1;
    for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
        std::size_t n = size - at < piece ? size - at : piece;
        connection->FeedForTest(data + at, n);
        io.restart();
        io.poll();
        if (size % 2 == 1 && at >= size / 2 && live[1]) {
            connection->Cancel(*second, gw::server_grpc::Canceled());
            io.restart();
            io.poll();
        }
    }
    connection->Abandon();
    io.restart();
    io.poll();
    if (ended[0] > 1 || ended[1] > 1) {
        std::abort();
    }
    return 0;
}
