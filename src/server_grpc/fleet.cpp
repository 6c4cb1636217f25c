// One io thread's endpoints of a backend address setting: the choice per call, ejection, joins and
// leaves.
#include "server_grpc/fleet.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "commons/log/log.hpp"
#include "server_grpc/codec.hpp"
#include "server_grpc/status.hpp"
#include "trace/recorder.hpp"

namespace gw::server_grpc {

namespace net = boost::asio;

namespace {

// Calls in a row answered with code 14 by an endpoint's server that eject it.
constexpr int ejectAfter = 5;

}  // namespace

Fleet::Fleet(net::io_context& ctx, ChannelService& s, std::shared_ptr<Roster> r, DialTls t)
    : io(ctx), service(s), roster(std::move(r)), tls(std::move(t)), healthTimer(ctx) {
    for (const auto& entry : roster->Current()) {
        add(entry);
    }
}

Fleet::~Fleet() {
    for (auto& m : members) {
        release(*m);
    }
}

// The channel may already be routed by another Fleet, which then stays its router. The new member
// goes to the end of members, where SetEndpoints expects it.
void Fleet::add(const EndpointEntry& entry) {
    auto m = std::make_unique<member>();
    m->Key = entry.Key;
    m->Ch = service.Share(entry.Key, entry.Authority, tls);
    if (m->Ch->Router() == nullptr) {
        m->Ch->SetRouter(this);
    }
    m->Calls = roster->CallsCounter(entry.Key);
    members.push_back(std::move(m));
}

// The router is cleared first so that the channel cannot call back into a Fleet that has let go of
// it, and only when it is this one. The reference is dropped before the service is asked to forget
// the key, as it would itself count as a use.
void Fleet::release(member& m) {
    if (!m.Ch) {
        return;
    }
    if (m.Ch->Router() == this) {
        m.Ch->SetRouter(nullptr);
    }
    m.Ch.reset();
    service.ForgetIfUnused(m.Key);
}

// Not a pure query: an ejection that has run out is ended here, at the next choice, as no timer
// does it. A failed health check is tested first and has no time limit; only a later check lifts
// it.
Fleet::tier Fleet::tierOf(member& m, Clock::time_point now) {
    if (m.Gone) {
        return tier::None;
    }
    if (m.Ch->Serving()) {
        if (m.NotServing) {
            return tier::Ejected;
        }
        if (!m.Ejected) {
            return tier::Serving;
        }
        if (now < m.EjectedUntil) {
            return tier::Ejected;
        }
        m.Ejected = false;
        log::Print("grpc: endpoint " + m.Key + " back in rotation");
        trace::RecordEvent("backend", "endpoint " + m.Key + " back");
        return tier::Serving;
    }
    return m.Ch->State() == BackendState::TransientFailure ? tier::None : tier::Waiting;
}

// Picks among the best tier present, a smaller tier value being better: two random members are
// drawn and the less loaded one wins. Ejected members are still returned when nothing better
// exists, so ejection alone never leaves a call without an endpoint.
Fleet::member* Fleet::choose(const Channel* except, bool orConnecting) {
    // The clock is read only while anyEjected is set, which spares the usual call that cost.
    const Clock::time_point now = anyEjected ? Clock::now() : Clock::time_point{};
    // The best tier's members: the first and, for the second choice, a count and
    // a reservoir sample, so that nothing is allocated.
    tier best = tier::None;
    member* first = nullptr;
    member* second = nullptr;
    std::size_t count = 0;
    bool ejected = false;
    for (auto& p : members) {
        member& m = *p;
        if (m.Ch.get() == except) {
            continue;
        }
        const tier t = tierOf(m, now);
        // Read after tierOf, which may just have cleared the flag.
        ejected = ejected || m.Ejected;
        if (t == tier::None || t > best) {
            continue;
        }
        if (t < best) {
            best = t;
            // A better tier restarts the sample; the members kept from the worse one are
            // overwritten or ignored.
            count = 0;
        }
        ++count;
        // Two distinct members, each pair equally likely: reservoir sampling of two.
        if (count == 1) {
            first = &m;
        } else if (count == 2) {
            second = &m;
        } else {
            // For the third member pick gives 0, 1 or 2: 0 replaces first, 1 replaces second, 2
            // leaves both. Each of the three so ends up in the pair with probability 2/3.
            std::uniform_int_distribution<std::size_t> pick(0, count - 1);
            const std::size_t at = pick(rng);
            if (at == 0) {
                first = &m;
            } else if (at == 1) {
                second = &m;
            }
        }
    }
    anyEjected = ejected;
    if (count == 0 || (best == tier::Waiting && !orConnecting)) {
        return nullptr;
    }
    // Must come before second is used: with one candidate it is null or left over from a worse
    // tier.
    if (count == 1) {
        return first;
    }
    const std::size_t a = first->Ch->Load();
    const std::size_t b = second->Ch->Load();
    if (a != b) {
        return a < b ? first : second;
    }
    return (rng() & 1U) != 0 ? first : second;
}

// Via is set before the call is handed over, and again when the call moves, so that Outcome finds
// the channel that had it last.
void Fleet::send(member& m, CallPtr call) {
    if (call->Trail != nullptr) {
        call->Trail->Via = m.Ch.get();
    }
    m.Ch->Submit(std::move(call));
}

void Fleet::Submit(CallPtr call) {
    armHealthCheck();
    if (members.empty()) {
        Complete(std::move(call), {ConnectionUnavailable(), {}});  // the thread's service shut down
        return;
    }
    // With a single endpoint there is nothing to choose, so its tier, ejection included, has no
    // effect.
    if (members.size() == 1) {
        send(*members.front(), std::move(call));
        return;
    }
    member* m = choose(nullptr, /*orConnecting=*/true);
    if (m == nullptr) {
        // Every endpoint is in transient failure: the call fails there at once.
        for (auto& p : members) {
            if (!p->Gone) {
                m = p.get();
                break;
            }
        }
        if (m == nullptr) {
            m = members.front().get();
        }
    }
    send(*m, std::move(call));
}

// On false the call stays with the caller, untouched. On true it has been moved from, and its
// timing has been taken off the old channel before the new one gets it.
bool Fleet::TryMove(CallPtr& call, Channel& from, bool orConnecting) {
    member* m = choose(&from, orConnecting);
    if (m == nullptr) {
        return false;
    }
    if (call->Timed) {
        from.Untime(*call);
    }
    send(*m, std::move(call));
    return true;
}

void Fleet::Outcome(const CallTrail& trail, int code) {
    if (trail.Via == nullptr) {
        return;
    }
    // Via is only compared here, not dereferenced, so a channel that has left members in the
    // meantime simply finds no match.
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const auto& p) { return p->Ch.get() == trail.Via; });
    if (it == members.end()) {
        return;
    }
    member& m = **it;
    // Counted where the call ended: one moved off an endpoint counts on the next.
    m.Calls->store(m.Calls->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!trail.Answered || m.Gone) {
        return;  // not the server's answer: the channel's state tells of its connections
    }
    if (code != CodeUnavailable) {
        m.UnavailableRun = 0;
        // An ejected member can still answer calls it already had. Such an answer ends the run,
        // but must not shorten the backoff while the ejection lasts.
        if (!m.Ejected) {
            m.EjectBackoff.Reset();
        }
        return;
    }
    if (++m.UnavailableRun < ejectAfter || m.Ejected) {
        return;
    }
    const auto now = Clock::now();
    std::size_t live = 0;
    std::size_t ejected = 0;
    for (const auto& p : members) {
        if (!p->Gone) {
            ++live;
            ejected += p->Ejected && now < p->EjectedUntil ? 1 : 0;
        }
    }
    // With 4 live members and 1 ejected, (1 + 1) * 2 = 4 is not above 4, so a second may go; with
    // 3 live and 1 ejected, 4 is above 3 and the member stays. A sole member is never ejected.
    // Ejections whose time has passed do not count.
    if ((ejected + 1) * 2 > live) {
        return;  // at most half: the rest answer as the backend does
    }
    const auto delay = m.EjectBackoff.NextDelay();
    m.Ejected = true;
    m.EjectedUntil = now + delay;
    m.UnavailableRun = 0;
    anyEjected = true;
    log::Print("grpc: endpoint " + m.Key + " ejected for " + std::to_string(delay.count()) +
               " ms: " + std::to_string(ejectAfter) + " calls in a row answered 14 (UNAVAILABLE)");
    trace::RecordEvent("backend", "endpoint " + m.Key + " ejected");
}

void Fleet::SetEndpoints(const std::vector<EndpointEntry>& set) {
    // An empty set changes nothing: the known endpoints stay in use.
    if (set.empty()) {
        return;
    }
    for (const auto& entry : set) {
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const auto& p) { return p->Key == entry.Key; });
        // An endpoint that returns before it was swept keeps its channel, its run of failures and
        // its backoff.
        if (it != members.end()) {
            (*it)->Gone = false;
            continue;
        }
        add(entry);
        members.back()->Ch->ConnectNow();
    }
    // Members that are no longer listed are only marked, so that they get no new calls while
    // others are present. Sweep then removes those without load; the rest go once their calls have
    // ended, through OnStreamFree.
    for (auto& m : members) {
        if (std::none_of(set.begin(), set.end(),
                         [&](const EndpointEntry& s) { return s.Key == m->Key; })) {
            m->Gone = true;
        }
    }
    sweep();
}

void Fleet::sweep() {
    for (auto it = members.begin(); it != members.end();) {
        member& m = **it;
        if (m.Gone && m.Ch->Load() == 0) {
            release(m);
            it = members.erase(it);
        } else {
            ++it;
        }
    }
}

// Unlike release, this never calls back into the service. members is empty afterwards, so the
// destructor has nothing left to release and Submit fails each later call as unavailable.
void Fleet::Detach() {
    for (auto& m : members) {
        if (m->Ch && m->Ch->Router() == this) {
            m->Ch->SetRouter(nullptr);
        }
        m->Ch.reset();
    }
    members.clear();
}

// healthArmed keeps a single wait pending however often this is called, and an interval of zero or
// less turns the checks off. It is not called from the constructor, where weak_from_this would
// still be empty.
void Fleet::armHealthCheck() {
    if (healthArmed || roster->Settings().HealthCheck.count() <= 0) {
        return;
    }
    healthArmed = true;
    healthTimer.expires_after(roster->Settings().HealthCheck);
    // The weak pointer lets the Fleet be destroyed while the wait is pending; the handler then
    // does nothing.
    healthTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) {
            return;
        }
        self->healthArmed = false;
        self->checkHealth();
        self->armHealthCheck();
    });
}

// Checks go straight to the member's own channel, not through choose. A member that was found not
// serving is therefore still asked, which is its way back.
void Fleet::checkHealth() {
    // The empty HealthCheckRequest (service ""): its message prefix alone.
    static const std::string emptyRequest(MessagePrefixSize, '\0');
    // An interval of 30 s gives a limit of 5 s, one of 2 s gives 2 s.
    const auto limit =
        std::min<Clock::duration>(roster->Settings().HealthCheck, std::chrono::seconds(5));
    for (auto& p : members) {
        member& m = *p;
        if (m.Gone || m.Checking || !m.Ch->Serving()) {
            continue;
        }
        // Stays set until the answer comes, so a slow endpoint has at most one check open.
        m.Checking = true;
        auto call = std::make_unique<Call>();
        call->Path = "/grpc.health.v1.Health/Check";
        call->Request = emptyRequest;
        call->UserAgent = "kavrilon-gateway health check";
        call->Deadline = Clock::now() + limit;
        call->Executor = io.get_executor();
        // Holds the key, not the member, because the member may have been swept before the answer
        // arrives.
        auto answered = [weak = weak_from_this(), key = m.Key](CallReply reply) {
            if (auto self = weak.lock()) {
                self->healthAnswered(key, reply);
            }
        };
        call->Handler = std::make_unique<CompletionOf<decltype(answered)>>(std::move(answered));
        m.Ch->Submit(std::move(call));
    }
}

void Fleet::healthAnswered(const std::string& key, const CallReply& reply) {
    auto it =
        std::find_if(members.begin(), members.end(), [&](const auto& p) { return p->Key == key; });
    if (it == members.end()) {
        return;
    }
    member& m = **it;
    // Cleared before the status is looked at, so that a failed check does not block the next one.
    m.Checking = false;
    bool serving = false;
    if (reply.Status.Code == CodeUnimplemented) {
        serving = true;  // a backend without the service
    } else if (reply.Status.ok()) {
        // HealthCheckResponse: field 1, a varint: 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN.
        const std::string& msg = reply.Message;
        // An empty message, protobuf's form for a status of 0, counts as not serving.
        serving = msg.size() >= 2 && msg[0] == '\x08' && msg[1] == '\x01';
    } else {
        return;  // no answer: the connection's own state tells
    }
    // Only a change is logged and recorded, not each check.
    if (serving == !m.NotServing) {
        return;
    }
    m.NotServing = !serving;
    log::Print("grpc: endpoint " + m.Key + (serving ? " serving again" : " not serving") +
               " (health check)");
    trace::RecordEvent("backend", "endpoint " + m.Key + (serving ? " back" : " not serving"));
}

void Fleet::ConnectNow() {
    armHealthCheck();
    for (auto& m : members) {
        if (!m->Gone) {
            m->Ch->ConnectNow();
        }
    }
}

// A sole member reports its own state. With several, one that serves makes the whole Ready, one
// that has not failed makes it Connecting, and only when each has failed, or none is left, is it
// TransientFailure.
BackendState Fleet::State() {
    bool mayServe = false;
    for (auto& m : members) {
        if (m->Gone) {
            continue;
        }
        Channel& ch = *m->Ch;
        if (ch.State() == BackendState::Idle) {
            ch.ConnectNow();
        }
        const BackendState s = ch.State();
        if (members.size() == 1) {
            return s;
        }
        if (ch.Serving()) {
            return BackendState::Ready;
        }
        mayServe = mayServe || s != BackendState::TransientFailure;
    }
    return mayServe ? BackendState::Connecting : BackendState::TransientFailure;
}

std::vector<EndpointFigure> Fleet::Figures() {
    std::vector<EndpointFigure> out;
    for (auto& m : members) {
        if (m->Gone) {
            continue;
        }
        if (m->Ch->State() == BackendState::Idle) {
            m->Ch->ConnectNow();
        }
        // Read again because ConnectNow may have changed it; an attempt that still shows Idle is
        // reported as Connecting.
        BackendState s = m->Ch->State();
        out.push_back({m->Key, s == BackendState::Idle ? BackendState::Connecting : s,
                       roster->Calls(m->Key)});
    }
    return out;
}

void Fleet::OnLost(Channel& /*c*/) {
    roster->Lost();
}

// Removes a departed endpoint once its last call has ended. sweepQueued folds several such events
// into one posted sweep, and sweep tests Gone and the load again, since the endpoint may have
// rejoined by the time it runs.
void Fleet::OnStreamFree(Channel& c) {
    if (sweepQueued) {
        return;
    }
    const bool ended = std::any_of(members.begin(), members.end(), [&](const auto& p) {
        return p->Gone && p->Ch.get() == &c && c.Load() == 0;
    });
    if (!ended) {
        return;
    }
    // Not here: the channel is in the middle of its own work.
    sweepQueued = true;
    net::post(io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->sweepQueued = false;
            self->sweep();
        }
    });
}

}  // namespace gw::server_grpc
