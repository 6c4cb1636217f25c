// A backend address as one io_context thread sees it: that thread's HTTP/2
// connections to it, their state and reconnect backoff, the calls waiting for
// a stream; and the io_context service that holds these channels by address.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/backend_state.hpp"
#include "server_grpc/backoff.hpp"
#include "server_grpc/h2_connection.hpp"

namespace gw::server_grpc {

class Channel;
class Fleet;

/// Where a channel hands the calls it cannot serve itself: the set of
/// endpoints it belongs to on its thread (see Fleet).
class CallRouter {
  public:
    virtual ~CallRouter() = default;
    /// Sends call on another endpoint than from, one that has a connection taking
    /// calls (or, with orConnecting, one still connecting); true when it did. When
    /// none can take it the call is left where it is.
    virtual bool TryMove(CallPtr& call, Channel& from, bool orConnecting) = 0;
    /// A connection of c that was ready is gone.
    virtual void OnLost(Channel& c) = 0;
    /// A stream of c ended.
    virtual void OnStreamFree(Channel& c) = 0;
};

/// One address on one thread. Calls go out on a ready connection with a free
/// stream; otherwise they wait for the attempt under way, and a second
/// connection is opened only when every ready one is at the server's stream
/// limit. A failed attempt puts the channel in transient failure (calls fail
/// at once) until the next attempt, after the backoff delay; when connections
/// that take calls remain (a draining one does not), calls wait for their
/// streams and the next attempt also comes after the delay. A lost connection
/// is replaced at once. When a channel becomes ready, every other thread's
/// channel to the address cuts its backoff short. Not thread-safe: used on its io_context's one
/// thread.
class Channel final : public ConnectionOwner, public std::enable_shared_from_this<Channel> {
  public:
    /// addr is dialled and names the channel in logs; authority goes as each
    /// call's ":authority" (empty: addr); its connections speak as tls says (DialTls).
    Channel(boost::asio::io_context& io, std::string addr, std::string authority = {},
            DialTls tls = {});
    // Only an allocation can fail on the way, and then ending the process is right.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Channel() override;

    /// Sends call, or has it wait for a stream. On its first submission a
    /// call with a deadline is listed here: when the deadline passes it ends
    /// with DeadlineExceeded, reset on its stream or taken from the waiting.
    void Submit(CallPtr call);
    /// Ends call (waiting here or on one of this channel's connections) with
    /// status: a call in flight has its stream reset, a waiting one is taken
    /// out; both complete, none is sent afterwards.
    void Cancel(Call& call, Status status);
    /// Takes call off the deadlines (it ends).
    void Untime(Call& call);
    /// Starts an attempt now unless one is under way or a connection is up.
    void ConnectNow();
    /// Another thread's channel to this address became ready: the backoff
    /// delay under way, if any, ends now and the next attempt starts.
    void OnPeerReady();

    [[nodiscard]] BackendState State() const { return state; }

    /// A connection takes calls now (ready, not draining).
    [[nodiscard]] bool Serving() const;
    /// The calls here: waiting, and on the connections' streams.
    [[nodiscard]] std::size_t Load() const;

    /// Where calls it cannot serve go (a call refused before it was processed, calls
    /// waiting for an attempt that failed); null: nowhere, they end here as alone.
    void SetRouter(CallRouter* r) { router = r; }

    [[nodiscard]] CallRouter* Router() const { return router; }

    [[nodiscard]] const std::string& Addr() const { return addr; }

    [[nodiscard]] std::size_t ConnectionsForTest() const { return conns.size(); }

    // ConnectionOwner
    void OnReady(H2Connection& c) override;
    void OnDraining(H2Connection& c) override;
    void OnStreamFree(H2Connection& c) override;
    void Retry(CallPtr call) override;
    void OnClosed(H2Connection& c, const std::string& reason, bool wasReady) override;

  private:
    H2Connection* pick();
    /// No attempt under way, room for one more connection, no backoff delay running.
    [[nodiscard]] bool mayAttempt() const;
    void startAttempt();
    void armRetry(std::chrono::steady_clock::time_point at);
    void drain();
    void failWaiting();
    void armDeadline();
    void onDeadline();

    boost::asio::io_context& io;
    std::string addr;
    std::string authority;
    DialTls tls;
    CallRouter* router = nullptr;
    BackendState state = BackendState::Idle;
    std::vector<std::shared_ptr<H2Connection>> conns;
    H2Connection* connecting = nullptr;
    std::deque<CallPtr> waiting;
    Backoff backoff;
    std::chrono::steady_clock::time_point attemptStart;
    boost::asio::steady_timer retryTimer;
    bool backingOff = false;  // an attempt failed while others were ready: wait for retryTimer
    // The calls with a deadline, soonest first, and the one timer for them all.
    std::multimap<Clock::time_point, Call*> deadlines;
    boost::asio::steady_timer deadlineTimer;
    std::optional<Clock::time_point> deadlineArmed;  // when deadlineTimer fires, if waiting
};

/// The channels of one io_context, by address. Reached through
/// boost::asio::use_service<ChannelService>(io) from the thread that runs io.
class ChannelService final : public boost::asio::execution_context::service {
  public:
    using key_type = ChannelService;  // NOLINT(readability-identifier-naming): Asio's name
    static boost::asio::execution_context::id id;  // NOLINT: Asio's service protocol

    explicit ChannelService(boost::asio::io_context& ctx);
    ~ChannelService() override;

    /// The channel to addr, made (idle) on first use; authority and tls as the Channel's.
    Channel& For(const std::string& addr, const std::string& authority = {},
                 const DialTls& tls = {});
    /// The same, shared: held by a fleet beside the service.
    std::shared_ptr<Channel> Share(const std::string& addr, const std::string& authority,
                                   const DialTls& tls = {});
    /// Ends the channel to addr unless something besides the service holds it.
    void ForgetIfUnused(const std::string& addr);

    /// The fleet of target (an opened backend address setting), null when none.
    Fleet* FindFleet(const std::string& target);
    /// Adds the fleet of target; the one already there is kept.
    Fleet& AddFleet(const std::string& target, std::shared_ptr<Fleet> fleet);
    /// Ends the fleet of target and the channels only it held.
    void ForgetFleet(const std::string& target);

    [[nodiscard]] boost::asio::io_context& Context() const { return *io; }

    /// The channel to addr if there is one.
    Channel* Find(const std::string& addr);
    /// Ends the channel to addr, retries included, if it exists.
    void Forget(const std::string& addr);

    /// Runs f(service) on the thread of every io_context that has a service
    /// (posted to each; f must copy what it needs).
    static void ForEach(const std::function<void(ChannelService&)>& f);

  private:
    void shutdown() override;

    boost::asio::io_context* io;
    std::unordered_map<std::string, std::shared_ptr<Fleet>> fleets;
    std::unordered_map<std::string, std::shared_ptr<Channel>> channels;
};

}  // namespace gw::server_grpc
