// The metrics page: every figure of the gateway and of its process in the
// Prometheus text format.
#pragma once

#include <functional>
#include <string>

#include "metrics/figures.hpp"

namespace gw::metrics {

/// The figures the page asks for when it is rendered, from whoever knows
/// them. An empty function leaves its figure out.
struct PageSources {
    std::function<BackendState()> backendState;
    std::function<int()> idleClients;  // idle backend clients in the pool
    std::string version;               // of the build_info figure
};

/// The page for "/metrics", rendered now.
std::string Page(const PageSources& sources);

}  // namespace gw::metrics
