// A backend address setting's endpoints: parsed, resolved on the roster's own thread, posted to the
// fleets.
#include "server_grpc/roster.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/log/log.hpp"
#include "server_grpc/addr_list.hpp"
#include "server_grpc/channel.hpp"
#include "server_grpc/dial.hpp"
#include "server_grpc/fleet.hpp"
#include "trace/recorder.hpp"

namespace gw::server_grpc {

namespace {

// Each roster's Id: never the same twice in a process.
std::atomic<std::uint64_t> rosters{0};

// The least time between two resolutions that lost connections ask for.
constexpr std::chrono::seconds minResolveGap{1};

struct item {
    std::string Text;
    std::string Host;
    std::string Port;
    bool Resolve = false;                  // a name, not through a proxy
    std::vector<EndpointEntry> Endpoints;  // the last good resolution's
    std::optional<std::string> Failure;    // the last outcome: a failure's text, or none
};

void append(std::vector<EndpointEntry>& set, const std::vector<EndpointEntry>& more) {
    for (const auto& e : more) {
        if (std::none_of(set.begin(), set.end(),
                         [&](const EndpointEntry& s) { return s.Key == e.Key; })) {
            set.push_back(e);
        }
    }
}

}  // namespace

struct Roster::State {
    std::string target;
    std::uint64_t id = 0;  // the roster's
    FleetSettings settings;
    std::vector<item> items;  // written by the resolving thread only, after the constructor
    bool resolves = false;

    mutable std::mutex mtx;
    std::condition_variable wake;        // with mtx
    bool stop = false;                   // guarded by mtx
    bool soon = false;                   // guarded by mtx
    std::vector<EndpointEntry> current;  // guarded by mtx
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>>
        counters;  // guarded by mtx

    std::vector<EndpointEntry> collect() const {
        std::vector<EndpointEntry> set;
        for (const auto& i : items) {
            append(set, i.Endpoints);
        }
        return set;
    }

    // On the resolving thread: one name, its endpoints or the failure's text.
    void resolveItem(item& i) {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::resolver resolver(ctx);
        boost::system::error_code ec;
        auto found = resolver.resolve(i.Host, i.Port, ec);
        std::vector<std::string> addrs;
        if (!ec) {
            for (const auto& entry : found) {
                const auto ep = entry.endpoint();
                const std::string ip = ep.address().to_string();
                std::string key =
                    ep.address().is_v6() ? "[" + ip + "]:" + i.Port : ip + ":" + i.Port;
                if (std::find(addrs.begin(), addrs.end(), key) == addrs.end()) {
                    addrs.push_back(std::move(key));
                }
            }
        }
        if (ec || addrs.empty()) {
            const std::string why = ec ? ec.message() : "no address";
            if (i.Failure != why) {
                log::Print("grpc: resolving " + i.Text + " failed: " + why + "; keeping its " +
                           std::to_string(i.Endpoints.size()) + " endpoint(s)");
                trace::RecordEvent("backend", "resolving " + i.Text + " failed: " + why);
            }
            i.Failure = why;
            return;
        }
        if (i.Failure) {
            log::Print("grpc: resolving " + i.Text + " works again");
            trace::RecordEvent("backend", "resolving " + i.Text + " works again");
            i.Failure.reset();
        }
        i.Endpoints.clear();
        if (addrs.size() == 1) {
            i.Endpoints.push_back({i.Text, ""});  // dialled by its name, as one address is
            return;
        }
        for (auto& a : addrs) {
            i.Endpoints.push_back({std::move(a), i.Text});
        }
    }

    // On the resolving thread: every name once, and the new set posted when it changed.
    void resolveAll() {
        for (auto& i : items) {
            if (i.Resolve) {
                resolveItem(i);
            }
        }
        auto set = collect();
        std::vector<EndpointEntry> before;
        {
            std::lock_guard lock(mtx);
            if (set == current) {
                return;
            }
            before = current;
            current = set;
        }
        for (const auto& e : set) {
            if (std::none_of(before.begin(), before.end(),
                             [&](const EndpointEntry& b) { return b.Key == e.Key; })) {
                log::Print("grpc: endpoint " + e.Key + " of " + target + " joined");
                trace::RecordEvent("backend", "endpoint " + e.Key + " joined");
            }
        }
        for (const auto& b : before) {
            if (std::none_of(set.begin(), set.end(),
                             [&](const EndpointEntry& e) { return b.Key == e.Key; })) {
                log::Print("grpc: endpoint " + b.Key + " of " + target + " left");
                trace::RecordEvent("backend", "endpoint " + b.Key + " left");
            }
        }
        ChannelService::ForEach([self = id, set, name = target](ChannelService& s) {
            if (Fleet* f = s.FindFleet(name); f != nullptr && f->RosterId() == self) {
                f->SetEndpoints(set);
            }
        });
    }

    static void run(const std::shared_ptr<State>& st) {
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            st->resolveAll();
            last = std::chrono::steady_clock::now();
            std::unique_lock lock(st->mtx);
            auto due = [&] { return st->stop || st->soon; };
            if (st->settings.ResolveInterval.count() > 0) {
                st->wake.wait_for(lock, st->settings.ResolveInterval, due);
            } else {
                st->wake.wait(lock, due);
            }
            if (st->stop) {
                return;
            }
            if (st->soon) {
                // Several lost connections at once make one resolution, at most one a second.
                st->wake.wait_until(lock, last + minResolveGap, [&] { return st->stop; });
                if (st->stop) {
                    return;
                }
            }
            st->soon = false;
        }
    }
};

Roster::Roster(std::string target, FleetSettings settings)
    : state(std::make_shared<State>()), id(++rosters) {
    state->id = id;
    state->target = std::move(target);
    state->settings = settings;
    auto parsed = ParseAddrList(state->target);
    if (!parsed) {
        state->items.push_back({state->target, "", "", false, {{state->target, ""}}, {}});
    } else {
        for (auto& a : *parsed) {
            const bool resolve = !a.Literal && !ProxyFor(a.Text);
            state->resolves = state->resolves || resolve;
            state->items.push_back({a.Text, a.Host, a.Port, resolve, {{a.Text, ""}}, {}});
        }
    }
    state->current = state->collect();
    if (state->resolves) {
        std::thread([st = state] { State::run(st); }).detach();
    }
}

Roster::~Roster() {
    {
        std::lock_guard lock(state->mtx);
        state->stop = true;
    }
    // The thread may be in a resolution: it ends after it, holding the state.
    state->wake.notify_all();
}

const std::string& Roster::Target() const {
    return state->target;
}

const FleetSettings& Roster::Settings() const {
    return state->settings;
}

std::uint64_t Roster::Id() const {
    return id;
}

std::vector<EndpointEntry> Roster::Current() const {
    std::lock_guard lock(state->mtx);
    return state->current;
}

void Roster::Lost() {
    if (!state->resolves) {
        return;
    }
    {
        std::lock_guard lock(state->mtx);
        state->soon = true;
    }
    state->wake.notify_all();
}

std::shared_ptr<std::atomic<std::uint64_t>> Roster::CallsCounter(const std::string& key) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::lock_guard lock(state->mtx);
    // Counters of endpoints that left are dropped once nobody counts on them.
    std::erase_if(state->counters, [](const auto& c) { return c.second.use_count() == 1; });
    state->counters.emplace_back(key, counter);
    return counter;
}

std::uint64_t Roster::Calls(const std::string& key) const {
    std::lock_guard lock(state->mtx);
    std::uint64_t n = 0;
    for (const auto& [k, c] : state->counters) {
        if (k == key) {
            n += c->load(std::memory_order_relaxed);
        }
    }
    return n;
}

}  // namespace gw::server_grpc
