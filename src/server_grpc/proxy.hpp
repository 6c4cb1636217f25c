// The proxy a backend address is reached through, from the standard proxy
// environment variables, and the HTTP CONNECT request that opens the tunnel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::server_grpc {

/// A host and port as dialled: host without brackets, port as text.
struct HostPort {
    std::string Host;
    std::string Port;
};

/// Splits "host:port" ("[v6]:port" for an IPv6 literal); nullopt when the
/// text has no port or stray brackets.
std::optional<HostPort> SplitHostPort(std::string_view addr);

/// The proxy for a backend at addr: grpc_proxy, else https_proxy, else
/// http_proxy ("http://host:port", "host:port", a trailing "/" allowed); none
/// when unset, empty or not understood, or when no_grpc_proxy / no_proxy
/// (a comma-separated list of host names, domain suffixes or "*") names the
/// backend's host.
std::optional<HostPort> ProxyFor(std::string_view addr);

/// The CONNECT request that asks the proxy for a tunnel to addr.
std::string ConnectRequest(std::string_view addr);

/// True when a CONNECT reply's head (up to its blank line) accepts the tunnel (2xx).
bool ConnectAccepted(std::string_view head);

}  // namespace gw::server_grpc
