// What recording costs the calling thread: the metrics' per-thread counters and
// the one record of a call (the call tracing's), from one thread and from
// several at once (where shared counters would contend), and what a scrape costs.
#include <chrono>

#include <benchmark/benchmark.h>

#include "metrics/figures.hpp"
#include "metrics/page.hpp"
#include "trace/recorder.hpp"

namespace {

void BM_MetricsMessageReadAndWritten(benchmark::State& state) {
    for (auto _ : state) {
        gw::metrics::MessageRead();
        gw::metrics::MessageWritten();
    }
}

BENCHMARK(BM_MetricsMessageReadAndWritten)->Threads(1)->Threads(8);

void BM_TraceRecordCall(benchmark::State& state) {
    const auto now = std::chrono::system_clock::now();
    const auto took = std::chrono::microseconds(420);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gw::trace::RecordCall("Sensor", "read", now, took, 0));
    }
}

BENCHMARK(BM_TraceRecordCall)->Threads(1)->Threads(8);

void BM_MetricsPage(benchmark::State& state) {
    gw::metrics::PageSources sources;
    sources.version = "1.0.0";
    for (auto _ : state) {
        benchmark::DoNotOptimize(gw::metrics::Page(sources));
    }
}

BENCHMARK(BM_MetricsPage);

}  // namespace
