#include "server_grpc/client.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <absl/synchronization/mutex.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpc/support/log.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "commons/log/log.hpp"

namespace gw::server_grpc {

namespace {

namespace net = boost::asio;

constexpr auto stateSettleTime = std::chrono::milliseconds(100);
constexpr auto stateSettlePoll = std::chrono::milliseconds(2);

// Everything one call needs until gRPC has completed it.
struct Call {
    ::grpc::ClientContext ctx;
    ServerInput in;
    ServerOutput out;
};

class kavrilonApiServerClient final : public KavrilonApiServerClient {
public:
    explicit kavrilonApiServerClient(Connection connection)
        : cc(std::move(connection)), stub(KavrilonApiServer::NewStub(cc)) {}

    net::awaitable<ExecResult> Exec(ServerInput in) override {
        auto size = in.ByteSizeLong();
        if (size > static_cast<std::size_t>(MaxMessageSize)) {
            ExecResult refused;
            refused.Status = SendTooLarge(size);
            co_return refused;
        }
        auto call = std::make_shared<Call>();
        call->in = std::move(in);
        // The initiation captures only trivially destructible values: g++ 12
        // may destroy temporaries of a co_await expression twice.
        const std::shared_ptr<Call>* held = &call;
        ::grpc::Status status = co_await net::async_initiate<decltype(net::use_awaitable),
                                                             void(::grpc::Status)>(
            [this, held](auto handler) { start(*held, std::move(handler)); }, net::use_awaitable);
        // Built in place: g++ 12 mishandles a braced temporary in co_return.
        ExecResult result;
        if (status.ok()) {
            result.Output.Swap(&call->out);
        } else {
            CallEnd end{call->ctx.debug_error_string(), call->ctx.peer(), cc->GetState(false)};
            if (AwaitsChannelState(status, end)) {
                end.State = co_await settledState();
            }
            result.Status = MapClientStatus(status, end);
        }
        co_return result;
    }

private:
    // The channel's state once a transport fault has had time to show: READY
    // for as long as stateSettleTime, or the first other state seen. Only a
    // status 14 on a READY channel waits, on a timer, never blocking a thread.
    net::awaitable<grpc_connectivity_state> settledState() {
        net::steady_timer timer(co_await net::this_coro::executor);
        auto deadline = std::chrono::steady_clock::now() + stateSettleTime;
        auto state = cc->GetState(false);
        while (state == GRPC_CHANNEL_READY && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(stateSettlePoll);
            co_await timer.async_wait(net::use_awaitable);
            state = cc->GetState(false);
        }
        co_return state;
    }

    template <class Handler>
    void start(std::shared_ptr<Call> call, Handler handler) {
        // The caller's executor, counted as outstanding work: its context
        // cannot end (its run() return, its strand and itself be destroyed)
        // while the gRPC thread still holds a copy of it. Every copy made on
        // the gRPC thread derives from this one, and the callback holding it
        // is destroyed by gRPC only after the hand-off has returned.
        auto work = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.tracked);
        // The handler, parked where gRPC's copyable callback can reach it.
        auto pending = std::make_shared<Handler>(std::move(handler));
        // Runs on a gRPC thread: hand the status to the caller's executor and
        // return. The handler and the call state move along with it, so that
        // the gRPC thread never drops the last reference to the call's
        // context: the context holds the channel, and a channel released on
        // one of gRPC's callback threads can end gRPC's callback queue from
        // that very thread, which then tries to join itself and frees the
        // queue under its own feet.
        Call* const state = call.get();  // before `call` moves into the callback
        stub->async()->exec(
            &state->ctx, &state->in, &state->out,
            [pending, call = std::move(call), work](::grpc::Status status) mutable {
                net::dispatch(work, [pending = std::move(pending), call = std::move(call),
                                     s = std::move(status)]() mutable {
                    auto handler = std::move(*pending);
                    pending.reset();
                    call.reset();  // the awaiting coroutine holds the call too
                    std::move(handler)(std::move(s));
                });
            });
    }

    Connection cc;  // shared, never opened or closed here
    std::unique_ptr<KavrilonApiServer::Stub> stub;
};

bool everyCoreLine = false;  // GRPC_VERBOSITY was set: the operator asked for core's lines

// Core writes one INFO line per failed connection attempt, naming the
// subchannel with its whole argument list; keep the address and the outcome.
//   subchannel 0x.. {address=ipv4:127.0.0.1:1, args={...}}: connect failed (...), backing off for 999 ms
std::string connectFailure(std::string_view message) {
    constexpr std::string_view marker = ": connect failed (";
    auto failed = message.find(marker);
    if (!message.starts_with("subchannel ") || failed == std::string_view::npos) {
        return {};
    }
    std::string_view address = "?";
    constexpr std::string_view addressKey = "{address=";
    auto at = message.find(addressKey);
    if (at != std::string_view::npos && at < failed) {
        auto rest = message.substr(at + addressKey.size());
        address = rest.substr(0, rest.find_first_of(", }"));
    }
    return "grpc: subchannel " + std::string(address) + std::string(message.substr(failed));
}

void logCoreLine(gpr_log_func_args* args) {
    // No exception may leave a gRPC thread.
    try {
        std::string_view message = args->message != nullptr ? args->message : "";
        if (everyCoreLine || args->severity == GPR_LOG_SEVERITY_ERROR) {
            log::Print("grpc: " + std::string(message));
        } else if (auto line = connectFailure(message); !line.empty()) {
            log::Print(line);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): a lost log line is all that can go wrong
    }
}

std::shared_ptr<::grpc::Channel> newChannel(const std::string& addr) {
    ::grpc::ChannelArguments args;
    // A subchannel pool of its own: with gRPC's global pool, channels to one
    // address would share one TCP connection and its backoff, and a new
    // channel's first call would wait for the shared connection's next retry.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, addr);
    // The send side is unlimited by default.
    args.SetMaxSendMessageSize(MaxMessageSize);
    args.SetMaxReceiveMessageSize(MaxMessageSize);
    // Reconnect backoff: gRPC's defaults are the wanted ones (1 s first delay,
    // 1.6x, 20 % jitter, 120 s at most, 20 s minimum connect time).
    return ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
}

// The channels of one address, shared by every connection opened to it.
//
// A backend client is made for nearly every call when calls overlap and the
// pool keeps only one idle client; a channel of its own per client would mean
// a TCP connect, an HTTP/2 handshake and a teardown per call. Instead a fixed
// set of channels, each with its own TCP connection and backoff, is made the
// first time the address is opened, and a connection is a shared handle on
// one of them, handed out in turn. A new backend client is then just a stub on
// a channel that is already connected. A channel in transient failure fails a
// new client's call at once, as it does the old clients' calls: fail-fast is
// kept. The set lives as long as any handle on it: closing the last one ends
// every channel of the address, background retries included.
class channelSet {
public:
    explicit channelSet(const std::string& addr) {
        for (auto& ch : channels) {
            ch = newChannel(addr);
        }
    }

    // Lock-free: the channels never change after construction.
    ::grpc::Channel* next() {
        return channels[turn.fetch_add(1, std::memory_order_relaxed) % channels.size()].get();
    }

private:
    std::array<std::shared_ptr<::grpc::Channel>, ChannelsPerAddress> channels;
    std::atomic<std::size_t> turn{0};
};

// gRPC's locks are abseil Mutexes, and Debian's abseil is built to track the
// order in which every thread takes them, to report lock-order cycles: a
// graph update on every contended lock, a few per cent of the gateway's time
// under load. Nothing of this service uses abseil's locks for itself.
void skipLockOrderTracking() {
    static std::once_flag once;
    std::call_once(once,
                   [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

// The live sets by address; taken only while a connection is opened.
std::mutex setsMtx;
std::unordered_map<std::string, std::weak_ptr<channelSet>> channelSets;  // guarded by setsMtx

}  // namespace

void RouteCoreLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Read once, before the first channel exists.
        everyCoreLine = std::getenv("GRPC_VERBOSITY") != nullptr;  // NOLINT(concurrency-mt-unsafe)
        gpr_set_log_function(logCoreLine);
        if (!everyCoreLine) {
            // The connection-failure lines are INFO; the rest of INFO is filtered above.
            gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
        }
    });
}

KavrilonApiServerClientPtr NewKavrilonApiServerClient(Connection cc) {
    return std::make_shared<kavrilonApiServerClient>(std::move(cc));
}

Result<Connection> OpenConnection(const std::string& addr) {
    RouteCoreLog();
    skipLockOrderTracking();
    std::shared_ptr<channelSet> set;
    {
        std::lock_guard lock(setsMtx);
        auto& slot = channelSets[addr];
        set = slot.lock();
        if (!set) {
            set = std::make_shared<channelSet>(addr);
            slot = set;
        }
    }
    ::grpc::Channel* channel = set->next();
    if (channel == nullptr) {
        return Err("grpc: can not open a connection to " + addr);
    }
    // Shares the set's ownership: the last connection dropped ends every channel of the set.
    return Connection(std::move(set), channel);
}

}  // namespace gw::server_grpc
