// JSON layer: decoding a 1 KiB request envelope into the server's Request, and
// writing a typical reply: its body as the JSON-RPC bridge encodes it, the
// envelope with the server's EncodeResponse.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "commons/json/reader.hpp"
#include "commons/json/writer.hpp"
#include "protocol/jsonrpc/rpc.hpp"
#include "server/message.hpp"

namespace {

// {"protocol":"jsonrpc","id":..,"body":{"method":"Sensor.read","params":[...]}} of 1024 bytes.
std::string envelope1KiB() {
    std::string params;
    int i = 0;
    std::string e;
    for (;;) {
        std::string next = params + (params.empty() ? "" : ",") + "\"param-" + std::to_string(i++) +
                           " with some text\"";
        std::string candidate =
            R"({"protocol":"jsonrpc","id":1234567,"body":{"method":"Sensor.read","params":[)" +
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
// A backend's result text, and the reply body that carries it.
const std::string kResult =
    R"({"temperature":21.5,"humidity":40,"unit":"C","sensor":"7","note":"a<b & c>d",)"
    R"("history":[21.1,21.3,21.4,21.5,21.6,21.5,21.4,21.2]})";
const std::string kBody =
    R"({"result":"{\"temperature\":21.5,\"humidity\":40,\"unit\":\"C\",\"sensor\":\"7\",)"
    R"(\"note\":\"a<b & c>d\",\"history\":[21.1,21.3,21.4,21.5,21.6,21.5,21.4,21.2]}"})";

void BM_EnvelopeDecode(benchmark::State& state) {
    for (auto _ : state) {
        gw::server::Request e;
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

// The reply as the message path writes it.
void BM_ReplyEncode(benchmark::State& state) {
    const gw::server::Response r{"jsonrpc", gw::json::Raw("1234567"), std::nullopt, kBody};
    std::size_t size = 0;
    for (auto _ : state) {
        auto out = gw::server::EncodeResponse(r);
        size = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_ReplyEncode);

// The reply body as the JSON-RPC bridge writes it, through the record encoder.
void BM_BodyEncodeRecord(benchmark::State& state) {
    const gw::protocol::jsonrpc::Response r{kResult};
    for (auto _ : state) {
        auto out = gw::json::Encode(r);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_BodyEncodeRecord);

void BM_AppendString(benchmark::State& state) {
    const std::string text =
        "temperature 21.5 C, humidity 40%, note: a<b & c>d \xc3\xa9\xe2\x82\xac";
    std::string out;
    for (auto _ : state) {
        out.clear();
        gw::json::AppendString(out, text);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_AppendString);

}  // namespace
