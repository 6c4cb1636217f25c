// The admin listener: metrics, health and readiness checks and the debug
// pages, in plain HTTP on an address of its own for operators and scrapers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "commons/backend_state.hpp"
#include "commons/err.hpp"
#include "commons/http/router.hpp"
#include "commons/http/server.hpp"
#include "metrics/figures.hpp"
#include "metrics/page.hpp"

namespace gw::admin {

/// Path of each page.
inline constexpr const char* MetricsPath = "/metrics";
inline constexpr const char* HealthPath = "/healthz";
inline constexpr const char* ReadyPath = "/readyz";
inline constexpr const char* RequestsPath = "/debug/requests";
inline constexpr const char* EventsPath = "/debug/events";

/// Texts of the readiness answers.
inline constexpr const char* ReadyText = "ok";
inline constexpr const char* DrainingText = "draining";
inline constexpr const char* BackendDownText = "backend connection in transient failure";

/// What the admin pages ask the rest of the process, each when a page is
/// rendered, on the admin connection's thread. An empty function stands for
/// its default.
struct Options {
    /// Whether the gateway is draining (no longer accepting); empty: never.
    std::function<bool()> Draining;
    /// The backend connection's state; empty: not known, which readiness
    /// counts as ready and the metrics page leaves out.
    std::function<gw::BackendState()> BackendState;
    /// Idle backend clients in the pool; empty: left out of the metrics.
    std::function<int()> IdleClients;
    /// The backend's endpoints; empty: left out of the metrics.
    std::function<std::vector<metrics::EndpointFigures>()> Endpoints;
    /// The version in the build_info figure.
    std::string Version;
};

/// Mounts the two debug pages of the call tracing on `router`; with
/// `loopbackOnly` only loopback peers are served (the main listener's rule).
void MountDebugPages(http::Router& router, bool loopbackOnly);

/// The admin listener's routes: /metrics, /healthz, /readyz and the debug
/// pages for every peer.
http::Router NewRouter(const Options& options);

/// Opens the admin listener on `addr` and serves NewRouter(options) on `ioc`.
/// Fails with the listener's text when it cannot be opened.
Result<std::shared_ptr<http::Server>> Listen(boost::asio::io_context& ioc, const std::string& addr,
                                             const Options& options,
                                             http::ServeErrorFunc onServeError = {});

}  // namespace gw::admin
