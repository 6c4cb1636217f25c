// JSON layer: decoding a 1 KiB request envelope and writing a typical reply.
#include <benchmark/benchmark.h>

#include <string>

#include "commons/json/reader.hpp"
#include "commons/json/writer.hpp"

namespace {

struct Envelope {
    std::string Protocol;
    gw::json::Raw ID;
    gw::json::Raw Body;
};
GW_RECORD(Envelope, GW_FIELD(Envelope, Protocol, R"(json:"protocol")"),
          GW_FIELD(Envelope, ID, R"(json:"id")"), GW_FIELD(Envelope, Body, R"(json:"body")"))

struct Reply {
    std::string Protocol;
    gw::json::Raw ID;
    gw::json::Raw Body;
};
GW_RECORD(Reply, GW_FIELD(Reply, Protocol, R"(json:"protocol")"),
          GW_FIELD(Reply, ID, R"(json:"id")"), GW_FIELD(Reply, Body, R"(json:"body")"))

// {"protocol":"jsonrpc","id":..,"body":{"method":"Sensor.read","params":[...]}} of 1024 bytes.
std::string envelope1KiB() {
    std::string params;
    int i = 0;
    std::string e;
    for (;;) {
        std::string next = params + (params.empty() ? "" : ",") + "\"param-" + std::to_string(i++) +
                           " with some text\"";
        std::string candidate = R"({"protocol":"jsonrpc","id":1234567,"body":{"method":"Sensor.read","params":[)" +
                                next + "]}}";
        if (candidate.size() > 1024) {
            break;
        }
        params = next;
        e = candidate;
    }
    e.insert(e.size() - 2, std::string(1024 - e.size(), ' '));
    return e;
}

const std::string kEnvelope = envelope1KiB();
const std::string kBody =
    R"({"result":"{\"temperature\":21.5,\"humidity\":40,\"unit\":\"C\",\"sensor\":\"7\",)"
    R"(\"note\":\"a<b & c>d\",\"history\":[21.1,21.3,21.4,21.5,21.6,21.5,21.4,21.2]}"})";

void BM_EnvelopeDecode(benchmark::State& state) {
    for (auto _ : state) {
        Envelope e;
        auto err = gw::json::DecodeFirst(kEnvelope, e);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelope.size()));
}
BENCHMARK(BM_EnvelopeDecode);

void BM_ScanFirst(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(gw::json::ScanFirst(kEnvelope));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelope.size()));
}
BENCHMARK(BM_ScanFirst);

// The reply as the message path writes it, into a reused buffer.
void BM_ReplyEncode(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        out += R"({"protocol":)";
        gw::json::AppendString(out, "jsonrpc");
        out += R"(,"id":)";
        auto e1 = gw::json::AppendCompact(out, "1234567");
        out += R"(,"body":)";
        auto e2 = gw::json::AppendCompact(out, kBody);
        out += '}';
        benchmark::DoNotOptimize(e1);
        benchmark::DoNotOptimize(e2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ReplyEncode);

// The same reply through the record encoder (a fresh string each time).
void BM_ReplyEncodeRecord(benchmark::State& state) {
    const Reply r{"jsonrpc", gw::json::Raw("1234567"), gw::json::Raw(kBody)};
    for (auto _ : state) {
        auto out = gw::json::Encode(r);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ReplyEncodeRecord);

void BM_AppendString(benchmark::State& state) {
    const std::string text = "temperature 21.5 C, humidity 40%, note: a<b & c>d \xc3\xa9\xe2\x82\xac";
    std::string out;
    for (auto _ : state) {
        out.clear();
        gw::json::AppendString(out, text);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AppendString);

}  // namespace
