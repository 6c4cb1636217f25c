// A backend for tests that answers every call, whatever its method, with reply
// bytes a test sets exactly, not a message of the schema: a real gRPC server
// with a generic service, for replies no well-behaved backend would send.
//
//   gw::test::RawBackend backend;
//   backend.Set({.Reply = std::string("\x0a\xff\xff\xff\x0f", 5)});
//   backend.Set({.Status = {::grpc::StatusCode::NOT_FOUND, "x"}, .Trailers = {{"k", "v"}}});
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace gw::test {

/// What the raw backend answers.
struct RawAnswer {
    std::optional<std::string> Reply;            // the reply message's bytes; none: no message
    ::grpc::Status Status = ::grpc::Status::OK;  // the status it finishes with
    std::vector<std::pair<std::string, std::string>> Trailers{};  // extra trailing metadata
};

class RawBackend final : public ::grpc::CallbackGenericService {
  public:
    /// maxStreams: the server's SETTINGS_MAX_CONCURRENT_STREAMS; 0 leaves gRPC's default.
    explicit RawBackend(int maxStreams = 0) {
        // gRPC core stays up for the whole test process: torn down with the
        // last server, it joins its executor threads, which can take seconds.
        static const bool coreKept = (grpc_init(), true);
        (void)coreKept;
        ::grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        if (maxStreams > 0) {
            builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, maxStreams);
        }
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterCallbackGenericService(this);
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) {
            throw std::runtime_error("raw backend: can not listen");
        }
    }

    RawBackend(const RawBackend&) = delete;
    RawBackend& operator=(const RawBackend&) = delete;

    ~RawBackend() override {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        server_->Wait();
    }

    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    void Set(RawAnswer answer) {
        std::lock_guard lock(mtx_);
        answer_ = std::move(answer);
    }

    /// The number of calls that reached the backend.
    [[nodiscard]] int Calls() const {
        std::lock_guard lock(mtx_);
        return calls_;
    }

    /// What the last call carried: its method, its client metadata, and
    /// whether it came without a deadline (no grpc-timeout).
    struct Seen {
        std::string Method;
        std::string UserAgent;
        bool NoDeadline = false;
    };

    [[nodiscard]] Seen Last() const {
        std::lock_guard lock(mtx_);
        return last_;
    }

    ::grpc::ServerGenericBidiReactor* CreateReactor(
        ::grpc::GenericCallbackServerContext* ctx) override {
        RawAnswer answer;
        {
            std::lock_guard lock(mtx_);
            ++calls_;
            answer = answer_;
            last_.Method = ctx->method();
            last_.UserAgent.clear();
            for (const auto& [key, value] : ctx->client_metadata()) {
                if (key == "user-agent") {
                    last_.UserAgent.assign(value.data(), value.size());
                }
            }
            last_.NoDeadline = ctx->deadline() == std::chrono::system_clock::time_point::max();
        }
        return new reactor(ctx, std::move(answer));
    }

  private:
    class reactor final : public ::grpc::ServerGenericBidiReactor {
      public:
        reactor(::grpc::GenericCallbackServerContext* ctx, RawAnswer a) : answer(std::move(a)) {
            for (const auto& [key, value] : answer.Trailers) {
                ctx->AddTrailingMetadata(key, value);
            }
            StartRead(&request);
        }

        void OnReadDone(bool ok) override {
            if (ok && answer.Reply) {
                ::grpc::Slice slice(*answer.Reply);
                reply = ::grpc::ByteBuffer(&slice, 1);
                StartWriteAndFinish(&reply, ::grpc::WriteOptions(), answer.Status);
                return;
            }
            Finish(answer.Status);
        }

        void OnDone() override { delete this; }

      private:
        RawAnswer answer;
        ::grpc::ByteBuffer request;
        ::grpc::ByteBuffer reply;
    };

    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
    mutable std::mutex mtx_;
    RawAnswer answer_;
    int calls_ = 0;
    Seen last_;
};

}  // namespace gw::test
