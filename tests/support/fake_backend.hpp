// A backend for tests: an in-process gRPC server of KavrilonApiServer on
// 127.0.0.1 whose answer to each call a test sets, and a helper that runs
// one coroutine to its end.
//
//   gw::test::FakeBackend backend;                 // any free port
//   backend.Set({.Result = "21.5"});                  // every call answers 21.5
//   backend.Set({.Status = {::grpc::StatusCode::NOT_FOUND, "no such target"}});
//   backend.Set({.Result = "late", .Delay = 200ms});  // answer after 200 ms
//   backend.Set({.ReplySize = 5 << 20});              // a result text of 5 MiB of 'x'
//   backend.SetHandler([](const ServerInput& in) { return Behaviour{.Result = in.target()}; });
//   backend.Calls();                                  // what arrived, in order
//   backend.Cancelled();                              // delayed calls the client cancelled
//
// Delayed answers wait on a thread of their own, never on gRPC's threads.
// Stop() (and the destructor) answers them at once with CANCELLED and then
// shuts the server down. Link gw_server_grpc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>

#include "server_grpc.grpc.pb.h"

namespace gw::test {

/// What the fake backend does with one call.
struct Behaviour {
    std::string Result{};  // the reply's result text
    ::grpc::Status Status =
        ::grpc::Status::OK;              // not OK: sent instead of a reply, details included
    std::chrono::milliseconds Delay{0};  // wait this long before answering
    std::size_t ReplySize = 0;           // not 0: the result is this many 'x' instead
};

/// One call as the backend received it.
struct Received {
    ServerInput Input;
    std::string Authority;  // the call's ":authority"
    std::string UserAgent;  // the call's "user-agent"
    // The custom metadata (neither pseudo-headers nor the call's own fields)
    // as gRPC gives it: by name, repeated names in arrival order.
    std::vector<std::pair<std::string, std::string>> Metadata;
    // What the call's grpc-timeout left when it arrived; none without one.
    std::optional<std::chrono::milliseconds> Timeout;
};

class FakeBackend final : public KavrilonApiServer::CallbackService {
  public:
    /// Starts listening on 127.0.0.1:port; 0 lets the system choose; configure,
    /// when given, sets more of the server's options (channel arguments). Throws
    /// when the port cannot be bound.
    explicit FakeBackend(int port = 0,
                         const std::function<void(::grpc::ServerBuilder&)>& configure = {}) {
        // gRPC core stays up for the whole test process: torn down with the
        // last server, it joins its executor threads, which can take seconds.
        static const bool coreKept = (grpc_init(), true);
        (void)coreKept;
        ::grpc::ServerBuilder builder;
        // Without this, two servers can silently share one port.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                                 ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        if (configure) {
            configure(builder);
        }
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) {
            throw std::runtime_error("fake backend: can not listen on port " +
                                     std::to_string(port));
        }
    }

    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    ~FakeBackend() override { Stop(); }

    [[nodiscard]] int Port() const { return port_; }

    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    /// The behaviour for every following call.
    void Set(Behaviour behaviour) {
        SetHandler([behaviour](const ServerInput&) { return behaviour; });
    }

    /// A behaviour chosen per call. Runs on a gRPC thread.
    void SetHandler(std::function<Behaviour(const ServerInput&)> handler) {
        std::lock_guard lock(mtx_);
        handler_ = std::move(handler);
    }

    /// Every call received so far, in order of arrival.
    [[nodiscard]] std::vector<Received> Calls() const {
        std::lock_guard lock(mtx_);
        return calls_;
    }

    /// How many delayed calls the client cancelled (reset) before their answer.
    [[nodiscard]] int Cancelled() const {
        std::lock_guard lock(mtx_);
        return cancelled_;
    }

    /// Answers delayed calls with CANCELLED, then shuts the server down. Idempotent.
    void Stop() {
        {
            std::lock_guard lock(mtx_);
            if (!server_ || stopping_) {
                return;
            }
            stopping_ = true;
        }
        wakeup_.notify_all();
        // Calls still open after a second (a reply the client stopped reading) are cancelled.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        server_->Wait();
        std::vector<std::thread> waiters;
        {
            std::lock_guard lock(mtx_);
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
    }

  private:
    ::grpc::ServerUnaryReactor* exec(::grpc::CallbackServerContext* ctx, const ServerInput* in,
                                     ServerOutput* out) override {
        auto* reactor = ctx->DefaultReactor();
        std::function<Behaviour(const ServerInput&)> handler;
        {
            std::lock_guard lock(mtx_);
            auto authority = ctx->ExperimentalGetAuthority();
            const auto& metadata = ctx->client_metadata();
            auto agent = metadata.find("user-agent");
            Received got{*in,
                         std::string(authority.data(), authority.size()),
                         agent == metadata.end()
                             ? std::string()
                             : std::string(agent->second.data(), agent->second.size()),
                         {},
                         {}};
            for (const auto& [name, value] : metadata) {
                std::string n(name.data(), name.size());
                if (n != "user-agent") {
                    got.Metadata.emplace_back(std::move(n),
                                              std::string(value.data(), value.size()));
                }
            }
            if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
                got.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                    ctx->deadline() - std::chrono::system_clock::now());
            }
            calls_.push_back(std::move(got));
            handler = handler_;
        }
        Behaviour behaviour = handler ? handler(*in) : Behaviour{};
        auto answer = [reactor, out, behaviour](bool cancelled) {
            if (cancelled) {
                reactor->Finish({::grpc::StatusCode::CANCELLED, "fake backend stopped"});
                return;
            }
            if (!behaviour.Status.ok()) {
                reactor->Finish(behaviour.Status);
                return;
            }
            out->set_result(behaviour.ReplySize > 0 ? std::string(behaviour.ReplySize, 'x')
                                                    : behaviour.Result);
            reactor->Finish(::grpc::Status::OK);
        };
        if (behaviour.Delay.count() == 0) {
            answer(false);
            return reactor;
        }
        std::lock_guard lock(mtx_);
        waiters_.emplace_back([this, ctx, answer, delay = behaviour.Delay] {
            // Woken every few milliseconds to see whether the client cancelled.
            auto until = std::chrono::steady_clock::now() + delay;
            std::unique_lock lock(mtx_);
            bool stopped = false;
            while (!stopped && std::chrono::steady_clock::now() < until) {
                stopped = wakeup_.wait_for(lock, std::chrono::milliseconds(5),
                                           [this] { return stopping_; });
                if (!stopped && ctx->IsCancelled()) {
                    cancelled_++;
                    stopped = true;
                }
            }
            lock.unlock();
            answer(stopped);
        });
        return reactor;
    }

    mutable std::mutex mtx_;          // guards handler_, calls_, waiters_, stopping_ and cancelled_
    std::condition_variable wakeup_;  // wakes delayed answers when stopping_ is set
    bool stopping_ = false;           // once set, every answer is CANCELLED at once
    int cancelled_ = 0;
    std::function<Behaviour(const ServerInput&)> handler_;
    std::vector<Received> calls_;
    std::vector<std::thread> waiters_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
};

/// Runs aw on a fresh io_context until it ends or limit passes, and returns
/// its value; throws what it throws, or std::runtime_error on the time limit.
template <class T>
T RunAwaitable(boost::asio::awaitable<T> aw,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    auto io = std::make_unique<boost::asio::io_context>();
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(*io, std::move(aw), [&](std::exception_ptr e, T v) {
        // Backend connections keep the context busy: stop it once done.
        io->stop();
        failure = e;
        if (!e) {
            value.emplace(std::move(v));
        }
    });
    io->run_for(limit);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!value) {
        // Work still pending may complete later on another thread: keep its
        // io_context alive rather than let it complete into freed memory.
        io.release();  // NOLINT(bugprone-unused-return-value): leaked on purpose
        throw std::runtime_error("coroutine did not finish in time");
    }
    return std::move(*value);
}

}  // namespace gw::test
