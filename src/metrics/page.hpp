// The metrics page: every figure of the gateway and of its process in the
// Prometheus text format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metrics/figures.hpp"

namespace gw::metrics {

/// One backend endpoint: its address, its state and the calls that ended on it.
struct EndpointFigures {
    std::string addr;
    BackendState state = BackendState::Idle;
    std::uint64_t calls = 0;
};

/// The figures the page asks for when it is rendered, from whoever knows
/// them. An empty function leaves its figure out.
struct PageSources {
    std::function<BackendState()> backendState;
    std::function<int()> idleClients;                         // idle backend clients in the pool
    std::function<std::vector<EndpointFigures>()> endpoints;  // the backend's endpoints
    std::string version;                                      // of the build_info figure
};

/// The page for "/metrics", rendered now.
std::string Page(const PageSources& sources);

}  // namespace gw::metrics
