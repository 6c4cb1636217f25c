// The JSON-RPC bridge's own work per call, its backend client a fake that answers at once:
// a plain call, one with five forwarded headers, one with per-call meta and a timeout.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/jsonrpc/rpc.hpp"
#include "server_grpc/client.hpp"

namespace {

namespace rpc = gw::protocol::jsonrpc;

// Stands in for the backend: Exec does no I/O and never suspends, so its result is ready as soon
// as it is awaited.
class answeringClient final : public gw::server_grpc::KavrilonApiServerClient {
  public:
    boost::asio::awaitable<gw::server_grpc::ExecResult> Exec(
        ServerInput in, gw::server_grpc::CallOptions opts) override {
        // Marks both arguments as used, so the compiler cannot drop the work that built them.
        benchmark::DoNotOptimize(in);
        benchmark::DoNotOptimize(opts);
        gw::server_grpc::ExecResult r;
        r.Output.set_result("21.5");
        co_return r;
    }
};

class onePool final : public gw::pool::Pool {
  public:
    int Available() override { return 1; }

    int Capacity() override { return 1; }

    void Destroy() override {}

    // Each Get hands out the one shared client, so Put has nothing to take back and Available can
    // stay at 1.
    gw::Result<gw::pool::Client> Get() override { return gw::pool::Client(client); }

    void Put(gw::pool::Client /*c*/) override {}

    std::shared_ptr<answeringClient> client = std::make_shared<answeringClient>();
};

// The handler, its pool and the io_context are made once, before the loop, so their setup is not
// timed.
void runCalls(benchmark::State& state, const rpc::CallSettings& settings,
              const gw::protocol::CallContext& ctx, const std::string& body) {
    rpc::handler h(std::make_shared<onePool>(), settings);
    boost::asio::io_context io;
    for (auto _ : state) {
        boost::asio::co_spawn(io, h.Handle(body, ctx),
                              [](const std::exception_ptr&, const gw::protocol::Reply& r) {
                                  benchmark::DoNotOptimize(r);
                              });
        // The previous run() ended for lack of work and left the context stopped; without
        // restart() the next run() would return at once and leave the spawned call waiting.
        io.restart();
        io.run();
    }
}

const std::string kBody = R"({"method":"Sensor.read","params":["7","celsius"]})";

void BM_BridgeCall(benchmark::State& state) {
    runCalls(state, {}, {}, kBody);
}

BENCHMARK(BM_BridgeCall);

// Five forwarded headers of 100 bytes each (name and value).
void BM_BridgeCallFiveForwardedHeaders(benchmark::State& state) {
    auto meta = std::make_shared<gw::Metadata>();
    for (int i = 0; i < 5; ++i) {
        std::string name = "x-header-" + std::to_string(i);
        // The value fills up what the name leaves of 100 bytes: "x-header-0" has 10, so 90 follow.
        meta->emplace_back(name, std::string(100 - name.size(), 'v'));
    }
    runCalls(state, {}, {meta}, kBody);
}

BENCHMARK(BM_BridgeCallFiveForwardedHeaders);

void BM_BridgeCallMetaAndTimeout(benchmark::State& state) {
    // The two names in the settings match the two keys of the body's meta; the context stays
    // empty, so no forwarded headers are added.
    runCalls(state, {{"authorization", "x-request-id"}, std::chrono::seconds(15)}, {},
             R"({"method":"Sensor.read","params":["7","celsius"],"meta":{"authorization":)"
             R"("Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG_HACGpVUMN_a9IV7pAx_Zmeo",)"
             R"("x-request-id":"r-17"},"timeout":1500})");
}

BENCHMARK(BM_BridgeCallMetaAndTimeout);

}  // namespace
