// The endpoints of a backend address setting as one io thread sees them: the
// thread's channel to each, and the choice of one per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/backend_state.hpp"
#include "server_grpc/backoff.hpp"
#include "server_grpc/channel.hpp"
#include "server_grpc/roster.hpp"

namespace gw::server_grpc {

/// One endpoint's figures on one thread, for the metrics.
struct EndpointFigure {
    std::string Addr;
    BackendState State = BackendState::Idle;
    std::uint64_t Calls = 0;  // that ended on it (answered or not), every thread's
};

/// The endpoints of one roster on one thread. Each call goes to one endpoint
/// chosen for it: of two endpoints picked at random among those with a
/// connection taking calls, the one with fewer calls (least request, two
/// choices). An endpoint in transient failure (its attempts fail: it sits out
/// its backoff) or ejected is not chosen while another takes calls; when none
/// does, the call waits on one still connecting; when all are in transient
/// failure it fails at once (code 14), as on a single address.
///
/// An endpoint whose server answers 5 calls in a row with code 14 is ejected
/// for a delay of the reconnect schedule (its own, reset once it answers
/// otherwise); at most half the endpoints are ejected at once, so that a
/// problem of every endpoint still reaches the backend.
///
/// With health checks on (FleetSettings::HealthCheck), each endpoint taking
/// calls is asked grpc.health.v1.Health/Check (service "") at that interval
/// on one of this thread's connections to it: NOT_SERVING (or
/// SERVICE_UNKNOWN) takes it out of rotation like an ejection, without
/// counting against the half, until it answers SERVING; UNIMPLEMENTED counts
/// as serving, and a check that fails otherwise changes nothing.
///
/// Not thread-safe: used on its io_context's one thread.
class Fleet final : public CallRouter, public std::enable_shared_from_this<Fleet> {
  public:
    /// Its endpoints' connections speak as tls says (DialTls).
    Fleet(boost::asio::io_context& io, ChannelService& service, std::shared_ptr<Roster> roster,
          DialTls tls = {});
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    ~Fleet() override;

    /// Sends call to the endpoint chosen for it.
    void Submit(CallPtr call);
    /// What the caller learnt of a call that ended with code.
    void Outcome(const CallTrail& trail, int code);
    /// The endpoints are now set (never empty): new ones join and connect; those
    /// that left take no new call and end once their calls have.
    void SetEndpoints(const std::vector<EndpointEntry>& set);
    /// Starts an attempt on every endpoint without a connection.
    void ConnectNow();
    /// Lets go of every channel without touching the service: it shuts down. The
    /// calls in those channels hold the fleet (their callers do), not the reverse.
    void Detach();

    /// Ready while an endpoint takes calls; else connecting while one may (an idle
    /// one starts an attempt); else transient failure.
    BackendState State();
    /// Each endpoint's state here (an idle one starts an attempt) and its calls.
    std::vector<EndpointFigure> Figures();

    [[nodiscard]] std::uint64_t RosterId() const { return roster->Id(); }

    // CallRouter
    bool TryMove(CallPtr& call, Channel& from, bool orConnecting) override;
    void OnLost(Channel& c) override;
    void OnStreamFree(Channel& c) override;

  private:
    struct member {
        std::string Key;
        std::shared_ptr<Channel> Ch;
        std::shared_ptr<std::atomic<std::uint64_t>> Calls;
        bool Gone = false;  // left the set: ends once its calls have
        int UnavailableRun = 0;
        bool Ejected = false;
        Clock::time_point EjectedUntil;
        Backoff EjectBackoff;
        bool NotServing = false;  // its health check said so
        bool Checking = false;    // a health check is under way
    };

    enum class tier : std::uint8_t { Serving, Ejected, Waiting, None };

    tier tierOf(member& m, Clock::time_point now);
    member* choose(const Channel* except, bool orConnecting);
    void send(member& m, CallPtr call);
    void add(const EndpointEntry& entry);
    void sweep();
    void release(member& m);
    void armHealthCheck();
    void checkHealth();
    void healthAnswered(const std::string& key, const CallReply& reply);

    boost::asio::io_context& io;
    ChannelService& service;
    std::shared_ptr<Roster> roster;
    const DialTls tls;
    std::vector<std::unique_ptr<member>> members;
    std::minstd_rand rng{std::random_device{}()};
    bool anyEjected = false;
    bool sweepQueued = false;
    boost::asio::steady_timer healthTimer;
    bool healthArmed = false;
};

}  // namespace gw::server_grpc
