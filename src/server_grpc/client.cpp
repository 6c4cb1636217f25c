// The backend client: Exec on the calling thread's channel, and the handles by address.
#include "server_grpc/client.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server_grpc/channel.hpp"
#include "server_grpc/codec.hpp"

namespace gw::server_grpc {

namespace {

namespace net = boost::asio;

// The live handles by address; taken only while one is opened or ends.
std::mutex endpointsMtx;
std::unordered_map<std::string, std::weak_ptr<const Endpoint>>
    endpoints;  // guarded by endpointsMtx

// The io_context behind a coroutine's executor: the context's own, or a strand on it.
net::io_context* ioContextOf(const net::any_io_executor& ex) {
    if (const auto* e = ex.target<net::io_context::executor_type>()) {
        return &e->context();
    }
    if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>()) {
        return &s->get_inner_executor().context();
    }
    return nullptr;
}

// io's fleet of cc's address, made on first use.
Fleet& fleetOn(net::io_context& io, const Endpoint& cc) {
    auto& service = net::use_service<ChannelService>(io);
    if (Fleet* f = service.FindFleet(cc.Addr); f != nullptr && f->RosterId() == cc.Names->Id()) {
        return *f;
    }
    service.ForgetFleet(cc.Addr);  // a closed handle's, not yet forgotten
    auto fleet = std::make_shared<Fleet>(io, service, cc.Names, cc.Tls);
    return service.AddFleet(cc.Addr, std::move(fleet));
}

// The calling thread's fleet of cc's address. The last one found is remembered,
// so that a call takes no lock: use_service takes the registry lock of the
// io_context. The fleet lives in the io_context's service until the last
// handle on its address is gone, which cannot happen during a call.
std::shared_ptr<Fleet> fleetFor(net::io_context& io, const Endpoint& cc) {
    struct Last {
        net::io_context* io = nullptr;
        std::uint64_t roster = 0;
        std::weak_ptr<Fleet> fleet;
    };

    thread_local Last last;
    if (last.io == &io && last.roster == cc.Names->Id()) {
        if (auto fleet = last.fleet.lock()) {
            return fleet;
        }
    }
    auto fleet = fleetOn(io, cc).shared_from_this();
    last = {&io, cc.Names->Id(), fleet};
    return fleet;
}

class kavrilonApiServerClient final : public KavrilonApiServerClient {
  public:
    kavrilonApiServerClient(Connection c, ClientOptions o) : cc(std::move(c)), opts(o) {}

    net::awaitable<ExecResult> Exec(ServerInput in, CallOptions callOpts) override {
        ExecResult result;
        auto size = in.ByteSizeLong();
        if (size > static_cast<std::size_t>(MaxMessageSize)) {
            result.Status = SendTooLarge(size);
            co_return result;
        }
        auto ex = co_await net::this_coro::executor;
        net::io_context* io = ioContextOf(ex);
        if (io == nullptr) {
            result.Status = {CodeInternal, "grpc: backend calls must run on an io_context", {}};
            co_return result;
        }
        auto call = std::make_unique<Call>();
        FrameRequest(in, size, call->Request);
        call->UserAgent = opts.UserAgent;
        call->Meta = std::move(callOpts.Meta);
        call->Deadline = callOpts.Deadline;
        std::shared_ptr<Fleet> fleet = fleetFor(*io, *cc);
        CallTrail trail;
        call->Trail = &trail;
        Fleet* sendTo = fleet.get();
        // The initiation captures only trivially destructible values: g++ 12
        // may destroy temporaries of a co_await expression twice.
        CallPtr* held = &call;
        CallReply reply =
            co_await net::async_initiate<decltype(net::use_awaitable), void(CallReply)>(
                [sendTo, held](auto handler) {
                    Call* c = held->get();
                    c->Executor = net::get_associated_executor(handler);
                    auto slot = net::get_associated_cancellation_slot(handler);
                    c->Handler =
                        std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
                    if (slot.is_connected()) {
                        // Cleared by the call's end (~Call), so never left
                        // pointing at a finished call.
                        c->Slot = slot;
                        // Owner: the channel the call is on now.
                        slot.assign([c](net::cancellation_type /*type*/) {
                            if (c->Owner != nullptr) {
                                c->Owner->Cancel(*c, Canceled());
                            }
                        });
                    }
                    sendTo->Submit(std::move(*held));
                },
                net::use_awaitable);
        fleet->Outcome(trail, reply.Status.Code);
        result.Status = std::move(reply.Status);
        if (result.Status.ok() && !DecodeReply(reply.Message, result.Output)) {
            result.Output.Clear();
            result.Status = {CodeInternal, std::string(ErrReplyUndecodable), {}};
        }
        co_return result;
    }

  private:
    Connection cc;
    ClientOptions opts;
};

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
Endpoint::~Endpoint() {
    {
        std::lock_guard lock(endpointsMtx);
        auto it = endpoints.find(Addr);
        if (it != endpoints.end() && it->second.expired()) {
            endpoints.erase(it);
        }
    }
    ChannelService::ForEach([addr = Addr, id = Names->Id()](ChannelService& s) {
        // A handle opened again meanwhile keeps its own fleet.
        if (Fleet* f = s.FindFleet(addr); f != nullptr && f->RosterId() == id) {
            s.ForgetFleet(addr);
        }
    });
}

KavrilonApiServerClientPtr NewKavrilonApiServerClient(Connection cc, ClientOptions options) {
    return std::make_shared<kavrilonApiServerClient>(std::move(cc), options);
}

Connection OpenConnection(const std::string& addr, FleetSettings settings, const DialTls& tls) {
    std::shared_ptr<const Endpoint> endpoint;
    {
        std::lock_guard lock(endpointsMtx);
        auto& slot = endpoints[addr];
        endpoint = slot.lock();
        if (endpoint) {
            return endpoint;
        }
        endpoint = std::make_shared<const Endpoint>(addr, settings, tls);
        slot = endpoint;
    }
    // Threads that have made calls start connecting now.
    ChannelService::ForEach([weak = std::weak_ptr<const Endpoint>(endpoint)](ChannelService& s) {
        if (auto cc = weak.lock()) {
            fleetOn(s.Context(), *cc).ConnectNow();
        }
    });
    return endpoint;
}

BackendState StateOn(boost::asio::io_context& io, const Connection& cc) {
    const BackendState state = fleetOn(io, *cc).State();
    return state == BackendState::Idle ? BackendState::Connecting : state;
}

std::vector<EndpointFigure> EndpointsOn(boost::asio::io_context& io, const Connection& cc) {
    return fleetOn(io, *cc).Figures();
}

}  // namespace gw::server_grpc
