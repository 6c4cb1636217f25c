// grpc-load: the same closed loop as ws-load, straight to the backend over gRPC, with
// nothing in between: the ceiling that any gateway in front of that backend can reach.
//
//   grpc-load --addr 127.0.0.1:50051 --conns 16 --secs 3 --warmup 0.5 --channels 1
//
// Each of the --conns callers makes one unary "/KavrilonApiServer/exec" call (target
// Echo, method say, one param) at a time through gRPC's callback API, and starts its
// next call from the completion of the last. --channels spreads the callers over that
// many channels, each with its own TCP connection. Output: one line of key=value pairs.
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "load_common.hpp"
#include "server_grpc.grpc.pb.h"

namespace {

using gw::bench::Clock;

/// One closed-loop caller. Its state is touched only from the completion of its own
/// call in flight, so it needs no lock.
class Caller {
  public:
    Caller(KavrilonApiServer::Stub* stub, const std::string& param, gw::bench::Window window,
           gw::bench::Tally* tally, std::latch* finished, boost::asio::io_context* hop)
        : stub(stub), param(param), window(window), tally(tally), finished(finished), hop(hop) {
        in.set_target("Echo");
        in.set_method("say");
        in.add_params(param);
    }

    void Next() {
        started = Clock::now();
        if (started >= window.End) {
            finished->count_down();
            return;
        }
        ctx = std::make_unique<::grpc::ClientContext>();
        out.Clear();
        stub->async()->exec(ctx.get(), &in, &out, [this](::grpc::Status st) {
            if (hop == nullptr) {
                done(st);
            } else {
                boost::asio::post(*hop, [this, st] { done(st); });
            }
        });
    }

  private:
    void done(const ::grpc::Status& st) {
        auto now = Clock::now();
        if (!st.ok()) {
            std::string what = "rpc error: code = ";
            what += std::to_string(st.error_code());
            what += " desc = ";
            what += st.error_message();
            tally->Fail(std::move(what));
        } else if (out.result() != param) {
            std::string what = "unexpected result: ";
            what.append(out.result(), 0, 200);
            tally->Fail(std::move(what));
        } else {
            tally->Record(started, now, window);
        }
        if (!st.ok() && st.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
            // A backend that is not there fails at once: do not spin on it.
            finished->count_down();
            return;
        }
        Next();
    }

    KavrilonApiServer::Stub* stub;
    const std::string& param;
    gw::bench::Window window;
    gw::bench::Tally* tally;
    std::latch* finished;
    ServerInput in;
    ServerOutput out;
    std::unique_ptr<::grpc::ClientContext> ctx;
    Clock::time_point started;
    boost::asio::io_context* hop;  // completions go through this context's thread first
};

}  // namespace

int main(int argc, char** argv) {
    gw::bench::Flags flags(argc, argv, 1);
    auto addr = flags.Text("addr", "127.0.0.1:50051");
    auto conns = flags.Int("conns", 16);
    auto channels = std::min(flags.Int("channels", 1), conns);
    auto secs = flags.Seconds("secs", 3);
    auto warmup = flags.Seconds("warmup", 0.5);
    auto param = gw::bench::Param(flags.Int("size", 32));
    // --hop N: each completion is handed to one of N io_context threads, which
    // starts the next call, as a gateway's connection strand does: the cost of
    // that thread hop alone, without any WebSocket.
    auto hops = flags.Int("hop", 0);
    if (conns < 1 || channels < 1) {
        std::fprintf(stderr,
                     "usage: grpc-load [--addr H:P] [--conns C] [--channels K] [--secs S] "
                     "[--warmup S] [--size BYTES]\n");
        return 2;
    }

    std::vector<std::unique_ptr<KavrilonApiServer::Stub>> stubs;
    for (std::int64_t i = 0; i < channels; ++i) {
        ::grpc::ChannelArguments args;
        // A channel of its own per stub: without this, channels to one address share
        // one connection.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
        if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
            std::fprintf(stderr, "grpc-load: cannot connect to %s\n", addr.c_str());
            return 1;
        }
        stubs.push_back(KavrilonApiServer::NewStub(ch));
    }

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::jthread> threads;
    for (std::int64_t i = 0; i < hops; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        work.push_back(boost::asio::make_work_guard(*contexts.back()));
        threads.emplace_back([ioc = contexts.back().get()] { ioc->run(); });
    }
    std::vector<gw::bench::Tally> tallies(static_cast<std::size_t>(conns));
    std::vector<std::unique_ptr<Caller>> callers;
    std::latch finished(conns);
    auto window = gw::bench::Window::Start(warmup, secs);
    for (std::int64_t i = 0; i < conns; ++i) {
        callers.push_back(std::make_unique<Caller>(
            stubs[static_cast<std::size_t>(i % channels)].get(), param, window,
            &tallies[static_cast<std::size_t>(i)], &finished,
            hops > 0 ? contexts[static_cast<std::size_t>(i % hops)].get() : nullptr));
    }
    for (auto& c : callers) {
        c->Next();
    }
    finished.wait();
    gw::bench::Report("grpc", conns, secs, tallies);
    work.clear();
    return 0;
}
