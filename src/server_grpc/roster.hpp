// The endpoints of one backend address setting, shared by every io thread:
// the set as last resolved, its re-resolution on a thread of its own, and the
// calls counted per endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gw::server_grpc {

/// One endpoint: the address dialled, which also names it (in logs, metrics
/// and as its channel's key), and the ":authority" its calls carry.
struct EndpointEntry {
    std::string Key;
    std::string Authority;

    bool operator==(const EndpointEntry&) const = default;
};

/// How a backend address setting is followed.
struct FleetSettings {
    /// Seconds between resolutions of the host names; 0: each name resolved once.
    std::chrono::seconds ResolveInterval{30};
    /// Seconds between health checks of each endpoint (grpc.health.v1); 0: none.
    std::chrono::seconds HealthCheck{0};
};

/// The endpoints of a target ("host:port" or a comma-separated list of them).
///
/// An IP address is one endpoint, dialled as written. So is an item that a
/// proxy from the environment serves (the proxy resolves it), and one whose
/// name resolves to a single address: it is dialled by its name, as a
/// connection resolves it. A name that resolves to several addresses gives
/// one endpoint per address ("10.0.0.3:50051", its calls' authority the name).
/// Until the first resolution ends, each item is one endpoint dialled by its
/// text. A target that does not parse is one endpoint, its text.
///
/// Names are resolved again every ResolveInterval and soon after Lost; a
/// failed resolution keeps the item's last endpoints and is logged once per
/// change of outcome. Each new set is posted to every io thread's fleet of
/// the target (Fleet::SetEndpoints). Resolution runs on a thread of the
/// roster's own and never on an io thread.
///
/// @par Thread Safety
/// Every member may be called from any thread.
class Roster {
  public:
    Roster(std::string target, FleetSettings settings);
    Roster(const Roster&) = delete;
    Roster& operator=(const Roster&) = delete;
    ~Roster();

    [[nodiscard]] const std::string& Target() const;
    [[nodiscard]] const FleetSettings& Settings() const;
    /// Tells this roster's fleets from those of another roster of the same target.
    [[nodiscard]] std::uint64_t Id() const;
    /// The endpoints now.
    [[nodiscard]] std::vector<EndpointEntry> Current() const;
    /// An endpoint's connection was lost: its name may point elsewhere now.
    void Lost();

    /// A counter of calls that ended on the endpoint key on one thread: written by
    /// that thread only (a load and a store), summed by Calls.
    std::shared_ptr<std::atomic<std::uint64_t>> CallsCounter(const std::string& key);
    /// The calls that ended on key, every thread's.
    [[nodiscard]] std::uint64_t Calls(const std::string& key) const;

    struct State;

  private:
    std::shared_ptr<State> state;
    std::uint64_t id;
};

}  // namespace gw::server_grpc
