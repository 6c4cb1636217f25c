// The channels of one io_context thread: connection state, backoff, waiting calls.
#include "server_grpc/channel.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "commons/log/log.hpp"
#include "server_grpc/fleet.hpp"

namespace gw::server_grpc {

namespace net = boost::asio;

namespace {

// Carries calls from submission to completion over the connections to one address, on one
// io_context thread. Submit starts a call on a connection that can take it or queues it; the
// connections' events then drain the queue, open another connection, or move or end calls. One
// timer paces the reconnect attempts and another serves the soonest deadline. ChannelService keeps
// the channels by address, and a mutex-guarded set of all services lets one thread post work to
// the others.
constexpr int maxAttemptsPerCall = 5;
// Connections per address and thread: more only while every one is at the
// server's stream limit; beyond this, calls wait for a stream.
constexpr std::size_t maxConnections = 4;

std::mutex servicesMtx;
std::set<ChannelService*> services;  // guarded by servicesMtx

}  // namespace

Channel::Channel(net::io_context& ctx, std::string address, std::string authorityText,
                 DialTls security)
    : io(ctx),
      addr(std::move(address)),
      authority(std::move(authorityText)),
      tls(std::move(security)),
      retryTimer(ctx),
      deadlineTimer(ctx) {}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
Channel::~Channel() {
    // deadlines holds raw pointers to calls owned by the queue or the connections, so it is
    // emptied first, while they exist. Clearing Timed keeps a call from claiming an entry that is
    // gone.
    for (auto& [at, call] : deadlines) {
        call->Timed = false;
    }
    deadlines.clear();
    for (auto& c : conns) {
        c->Abandon();
    }
    waiting.clear();
}

// Takes the first match in the order the connections were opened, so a later one gets calls only
// while the earlier ones can take none.
H2Connection* Channel::pick() {
    for (auto& c : conns) {
        if (c->CanTake()) {
            return c.get();
        }
    }
    return nullptr;
}

bool Channel::Serving() const {
    return std::any_of(conns.begin(), conns.end(),
                       [](const auto& c) { return c->Ready() && !c->Draining(); });
}

std::size_t Channel::Load() const {
    std::size_t n = waiting.size();
    for (const auto& c : conns) {
        n += c->Active();
    }
    return n;
}

void Channel::Submit(CallPtr call) {
    // Cancellation reaches a call through Owner, so after a move it must name this channel.
    call->Owner = this;
    // A call moved here from another channel left that one's deadlines: listed again.
    if (call->Deadline && !call->Timed) {
        if (*call->Deadline <= Clock::now()) {
            Complete(std::move(call), {DeadlineExceeded(), {}});
            return;
        }
        call->Timed = true;
        deadlines.emplace(*call->Deadline, call.get());
        armDeadline();
    }
    if (state == BackendState::TransientFailure) {
        Complete(std::move(call), {ConnectionUnavailable(), {}});
        return;
    }
    // A new call takes a stream directly only when nobody waits; otherwise it would overtake the
    // queue.
    if (waiting.empty()) {
        if (H2Connection* c = pick()) {
            c->Start(std::move(call));
            return;
        }
    }
    waiting.push_back(std::move(call));
    if (mayAttempt()) {
        startAttempt();
    }
}

bool Channel::mayAttempt() const {
    // conns also counts draining connections until they close: three draining and one ready make
    // four, and further calls wait.
    return connecting == nullptr && conns.size() < maxConnections && !backingOff;
}

void Channel::ConnectNow() {
    if (state == BackendState::Idle && connecting == nullptr && conns.empty()) {
        startAttempt();
    }
}

void Channel::startAttempt() {
    // Ends a pending retry wait, whose handler ignores the abort; otherwise it could start a
    // second attempt beside this one.
    retryTimer.cancel();
    backingOff = false;
    auto c = std::make_shared<H2Connection>(io.get_executor(), addr, this, authority, tls);
    conns.push_back(c);
    connecting = c.get();
    attemptStart = std::chrono::steady_clock::now();
    // An extra connection opened while Ready leaves the state alone. From TransientFailure the
    // change to Connecting makes Submit queue calls again instead of failing them.
    if (state != BackendState::Ready) {
        state = BackendState::Connecting;
    }
    // The limit is 20 s until the schedule passes it: after seven failures it stands at about 26.8
    // s, and the eighth attempt gets that long.
    c->Connect(backoff.ConnectTimeout());
}

void Channel::drain() {
    while (!waiting.empty()) {
        // Asked again for each call, since the one just started may have used the connection's
        // last stream.
        H2Connection* c = pick();
        if (c == nullptr) {
            break;
        }
        CallPtr call = std::move(waiting.front());
        waiting.pop_front();
        c->Start(std::move(call));
    }
    if (!waiting.empty() && mayAttempt()) {
        startAttempt();
    }
}

void Channel::Cancel(Call& call, Status status) {
    if (call.Conn != nullptr) {
        call.Conn->Cancel(call, std::move(status));
        return;
    }
    auto it = std::find_if(waiting.begin(), waiting.end(),
                           [&](const CallPtr& p) { return p.get() == &call; });
    // A call in neither place, such as one in failWaiting's local queue, is left to whoever holds
    // it.
    if (it == waiting.end()) {
        return;
    }
    CallPtr taken = std::move(*it);
    waiting.erase(it);
    Complete(std::move(taken), {std::move(status), {}});
}

void Channel::Untime(Call& call) {
    call.Timed = false;
    // Several calls can share a deadline, so the equal keys are searched for this very call. The
    // timer stays armed: if it fires for an erased entry, onDeadline finds nothing due and arms
    // the next. Needs call.Deadline to be set.
    auto [first, last] = deadlines.equal_range(*call.Deadline);
    for (auto it = first; it != last; ++it) {
        if (it->second == &call) {
            deadlines.erase(it);
            return;
        }
    }
}

void Channel::armDeadline() {
    if (deadlines.empty()) {
        return;
    }
    auto soonest = deadlines.begin()->first;
    // A wait that ends no later covers this deadline too. Armed for 1 s from now, a call due in 5
    // s changes nothing, while one due in 0.5 s arms the timer anew.
    if (deadlineArmed && *deadlineArmed <= soonest) {
        return;
    }
    deadlineArmed = soonest;
    deadlineTimer.expires_at(soonest);  // a wait for a later one ends, aborted
    deadlineTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        // An aborted wait was replaced by a newer one, and deadlineArmed now belongs to that one,
        // so it must not be reset here.
        if (ec || !self) {
            return;
        }
        self->deadlineArmed.reset();
        self->onDeadline();
    });
}

void Channel::onDeadline() {
    auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        Call* call = deadlines.begin()->second;
        // The entry goes before Cancel, which can end the call and leave the pointer dangling. The
        // loop starts from begin() each time, so it holds no iterator across Cancel.
        deadlines.erase(deadlines.begin());
        call->Timed = false;
        Cancel(*call, DeadlineExceeded());
    }
    armDeadline();
}

void Channel::failWaiting() {
    // The queue is moved out first, so a call that comes back through Submit cannot change the
    // deque under the loop.
    auto calls = std::move(waiting);
    waiting.clear();
    for (auto& call : calls) {
        if (router != nullptr && router->TryMove(call, *this, /*orConnecting=*/true)) {
            continue;
        }
        Complete(std::move(call), {ConnectionUnavailable(), {}});
    }
}

void Channel::OnReady(H2Connection& c) {
    if (connecting == &c) {
        connecting = nullptr;
    }
    // Read before state changes: only the step into Ready is announced. A further connection
    // opened while Ready wakes no other thread.
    const bool recovered = state != BackendState::Ready;
    state = BackendState::Ready;
    backoff.Reset();
    drain();
    if (recovered) {
        // The address answers again: the other threads' channels to it need
        // not sit out their own backoff to find that out.
        ChannelService::ForEach([address = addr](ChannelService& s) {
            if (Channel* peer = s.Find(address)) {
                peer->OnPeerReady();
            }
        });
    }
}

void Channel::OnPeerReady() {
    if (state == BackendState::TransientFailure && connecting == nullptr) {
        startAttempt();  // calls wait for it, as while connecting
        return;
    }
    if (backingOff) {
        // The cancelled wait's handler does nothing, so backingOff must be cleared here; left set,
        // it would keep mayAttempt false.
        retryTimer.cancel();
        backingOff = false;
        drain();  // an attempt if calls still wait
    }
}

void Channel::OnDraining(H2Connection& /*c*/) {
    if (!waiting.empty() && mayAttempt()) {
        startAttempt();
    }
}

void Channel::OnStreamFree(H2Connection& /*c*/) {
    // The channel's own waiting calls get the stream before the router hears of it.
    drain();
    if (router != nullptr) {
        router->OnStreamFree(*this);
    }
}

void Channel::Retry(CallPtr call) {
    // Refused the first time: once on another endpoint, if one takes calls now.
    if (router != nullptr && call->Attempts == 1 &&
        router->TryMove(call, *this, /*orConnecting=*/false)) {
        return;
    }
    // A call with 1 to 4 attempts goes back to Submit, behind any calls already waiting; at 5 it
    // ends as unavailable.
    if (call->Attempts >= maxAttemptsPerCall) {
        Complete(std::move(call), {{CodeUnavailable,
                                    "grpc: the backend refused the call " +
                                        std::to_string(maxAttemptsPerCall) + " times",
                                    {}},
                                   {}});
        return;
    }
    Submit(std::move(call));
}

void Channel::OnClosed(H2Connection& c, const std::string& reason, bool wasReady) {
    // Held until this function returns: c is one of conns.
    std::shared_ptr<H2Connection> keep;
    auto it =
        std::find_if(conns.begin(), conns.end(), [&](const auto& p) { return p.get() == &c; });
    if (it != conns.end()) {
        keep = std::move(*it);
        conns.erase(it);
    }
    if (connecting == &c) {
        connecting = nullptr;
    }
    // A draining connection takes no call: it does not count.
    bool anyReady = std::any_of(conns.begin(), conns.end(),
                                [](const auto& p) { return p->Ready() && !p->Draining(); });
    // A connection that had been ready leaves the backoff as it is; one that never became ready
    // moves the schedule on, further down.
    if (wasReady) {
        log::Print("grpc: connection to " + addr + " lost: " + reason);
        if (router != nullptr) {
            router->OnLost(*this);
        }
        if (state == BackendState::TransientFailure) {
            // A drained connection ended while attempts fail: the backoff timer makes the next.
            return;
        }
        if (!anyReady) {
            state = BackendState::Idle;
        }
        // A lost connection is replaced at once, in the background.
        if (connecting == nullptr && (!anyReady || !waiting.empty())) {
            startAttempt();
        }
        return;
    }
    // The delay runs from the start of the attempt: with 1000 ms, a failure after 300 ms leaves
    // 700 ms to wait, and one after 3 s leaves none. The clamp to 0 serves the log line; a timer
    // set to a past time fires at once.
    auto delay = backoff.NextDelay();
    auto next = attemptStart + delay;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    wait = std::max(wait, std::chrono::milliseconds(0));
    log::Print("grpc: connecting to " + addr + " failed: " + reason + "; next attempt in " +
               std::to_string(wait.count()) + " ms");
    if (anyReady) {
        // Calls wait for a stream on the ready connections; the next attempt
        // comes after the delay, not at once.
        backingOff = true;
        // With backingOff already set, drain can fill free streams but cannot start an attempt.
        drain();
        armRetry(next);
        return;
    }
    // Set before failWaiting, so a call submitted here meanwhile fails at once instead of queueing
    // with no attempt under way.
    state = BackendState::TransientFailure;
    failWaiting();
    armRetry(next);
}

void Channel::armRetry(std::chrono::steady_clock::time_point at) {
    retryTimer.expires_at(at);
    retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        // Aborted when startAttempt, OnPeerReady or a later armRetry took over; the flag and the
        // next step are then theirs.
        if (ec || !self) {
            return;
        }
        self->backingOff = false;
        if (self->state == BackendState::TransientFailure) {
            self->startAttempt();
            return;
        }
        self->drain();  // an attempt if calls still wait
    });
}

net::execution_context::id ChannelService::id;

ChannelService::ChannelService(net::io_context& ctx)
    : net::execution_context::service(ctx), io(&ctx) {
    std::lock_guard lock(servicesMtx);
    services.insert(this);
}

ChannelService::~ChannelService() {
    std::lock_guard lock(servicesMtx);
    services.erase(this);
}

void ChannelService::shutdown() {
    {
        // Asio runs shutdown before it destroys the services. Leaving the set under the lock
        // ForEach holds while posting keeps other threads from posting to a context that is
        // ending; the destructor's erase then finds nothing.
        std::lock_guard lock(servicesMtx);
        services.erase(this);
    }
    for (auto& [target, fleet] : fleets) {
        // Clearing the map need not end a fleet, as a call may share it, so each is told first.
        fleet->Detach();
    }
    fleets.clear();
    channels.clear();
}

Channel& ChannelService::For(const std::string& addr, const std::string& authority,
                             const DialTls& tls) {
    return *Share(addr, authority, tls);
}

std::shared_ptr<Channel> ChannelService::Share(const std::string& addr,
                                               const std::string& authority, const DialTls& tls) {
    // An existing channel is returned as it is: authority and tls count only when the address is
    // first used.
    auto it = channels.find(addr);
    if (it == channels.end()) {
        it = channels.emplace(addr, std::make_shared<Channel>(*io, addr, authority, tls)).first;
    }
    return it->second;
}

void ChannelService::ForgetIfUnused(const std::string& addr) {
    auto it = channels.find(addr);
    // A count of 1 is the map's own reference.
    if (it != channels.end() && it->second.use_count() == 1) {
        channels.erase(it);
    }
}

Fleet* ChannelService::FindFleet(const std::string& target) {
    auto it = fleets.find(target);
    return it == fleets.end() ? nullptr : it->second.get();
}

Fleet& ChannelService::AddFleet(const std::string& target, std::shared_ptr<Fleet> fleet) {
    return *fleets.emplace(target, std::move(fleet)).first->second;
}

void ChannelService::ForgetFleet(const std::string& target) {
    auto it = fleets.find(target);
    if (it == fleets.end()) {
        return;
    }
    // Taken out of the map before it is released, so whatever its end calls on this service no
    // longer finds it.
    auto fleet = std::move(it->second);
    fleets.erase(it);
    fleet.reset();  // lets go of its channels, ending those only it held
}

Channel* ChannelService::Find(const std::string& addr) {
    auto it = channels.find(addr);
    return it == channels.end() ? nullptr : it->second.get();
}

void ChannelService::Forget(const std::string& addr) {
    channels.erase(addr);
}

void ChannelService::ForEach(const std::function<void(ChannelService&)>& f) {
    // Held while posting, so each service in the set still has its io_context. post never runs f
    // inline: it runs later on that context's thread, without this lock and from its own copy.
    std::lock_guard lock(servicesMtx);
    for (ChannelService* s : services) {
        net::post(*s->io, [s, f] { f(*s); });
    }
}

}  // namespace gw::server_grpc
