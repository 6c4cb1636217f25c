// What one call costs the HTTP/2 connection, sockets aside: the request
// submitted and written, the server's reply (headers, one message, trailers)
// read, the outcome made and the completion run, on one thread. The session
// runs detached: the server's bytes are fed in, the client's dropped. The
// argument is how many metadata entries of 100 bytes each (name and value)
// the call carries, made for each call as the bridge makes them: 0, and the
// five forwarded headers the goal of at most 10 % more CPU per call names.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "server_grpc/h2_connection.hpp"
#include "support/h2_frames.hpp"

namespace {

using namespace gw::server_grpc;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    return gw::test::H2Frame(type, flags, stream, payload);
}

std::string literal(const std::string& name, const std::string& value) {
    return gw::test::HpackLiteral(name, value);
}

void setStream(std::string& bytes, std::size_t at, std::uint32_t id) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + 5 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xffU);
    }
}

void BM_CallOverDetachedSession(benchmark::State& state) {
    boost::asio::io_context io;
    auto c = std::make_shared<H2Connection>(io.get_executor(), "backend:1", nullptr);
    c->StartDetachedForTest();
    // The server's SETTINGS, and a connection window that no run exhausts.
    std::string window(4, '\0');
    std::uint32_t inc = 0x7fffffffU - 65535U;
    for (int i = 0; i < 4; ++i) {
        window[i] = static_cast<char>((inc >> (24 - 8 * i)) & 0xffU);
    }
    std::string hello = frame(4, 0, 0, "") + frame(8, 0, 0, window);
    c->FeedForTest(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
    io.poll();

    const std::string h = frame(1, 4, 1, "\x88" + literal("content-type", "application/grpc"));
    const std::string d =
        frame(0, 0, 1, std::string("\0\0\0\0\x14", 5) + "\x0a\x12" + std::string(18, 'r'));
    const std::string t = frame(1, 5, 1, literal("grpc-status", "0"));
    std::string reply = h + d + t;
    // Echo.say("p"), framed.
    const std::string request = std::string("\0\0\0\0\x0e", 5) + "\x0a\x04" + "Echo" + "\x12\x03" +
                                "say" + "\x1a\x01" + "p";
    gw::Metadata meta;
    for (int i = 0; i < state.range(0); ++i) {
        std::string name = "x-forwarded-" + std::to_string(i);
        meta.emplace_back(name, std::string(100 - name.size(), static_cast<char>('a' + i)));
    }
    std::uint32_t id = 1;
    int ok = 0;
    for (auto _ : state) {
        auto call = std::make_unique<Call>();
        call->Request = request;
        call->Meta = meta;
        call->Executor = io.get_executor();
        auto record = [&ok](CallReply r) { ok += r.Status.ok() ? 1 : 0; };
        call->Handler = std::make_unique<CompletionOf<decltype(record)>>(record);
        c->Start(std::move(call));
        io.restart();
        io.poll();
        setStream(reply, 0, id);
        setStream(reply, h.size(), id);
        setStream(reply, h.size() + d.size(), id);
        c->FeedForTest(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        io.restart();
        io.poll();
        id += 2;
    }
    if (ok != static_cast<int>(state.iterations())) {
        state.SkipWithError("a call failed");
    }
    c->Abandon();
}

BENCHMARK(BM_CallOverDetachedSession)
    ->ArgName("meta")
    ->Arg(0)
    ->Arg(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
