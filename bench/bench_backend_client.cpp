// What one backend client costs with the default pool (one idle client): a call
// that overlaps another makes a client and destroys it afterwards. Each
// iteration takes two clients from the pool, so that the second is made, and
// gives both back, so that one is destroyed: the cycle behind every "Client of
// GRPC is created" line. With several threads, as the io threads do it at once.
// The backend address is not listened on: making a client connects nothing.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "commons/log/log.hpp"
#include "pool/grpc/service.hpp"
#include "protocol/jsonrpc/rpc.hpp"

namespace {

namespace jsonrpc = gw::protocol::jsonrpc;

gw::pool::PoolPtr& sharedPool() {
    static gw::pool::PoolPtr pool = [] {
        // The log lines go nowhere: their cost is the write, measured as it is.
        gw::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        auto p = gw::pool::grpcpool::New(
            1, 1, jsonrpc::NewClientCreator({.UserAgent = "kavrilon-gateway-bench"}),
            jsonrpc::NewConnectionCreator("127.0.0.1:1"));
        return p ? *p : nullptr;
    }();
    return pool;
}

void BM_BackendClientMadeAndDestroyed(benchmark::State& state) {
    auto& pool = sharedPool();
    if (!pool) {
        state.SkipWithError("no pool");
        return;
    }
    for (auto _ : state) {
        auto first = pool->Get();
        auto second = pool->Get();
        if (!first || !second) {
            state.SkipWithError("Get failed");
            return;
        }
        pool->Put(std::move(*first));
        pool->Put(std::move(*second));
    }
}

BENCHMARK(BM_BackendClientMadeAndDestroyed)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
