// Listen addresses: host:port split and resolved to the one endpoint to bind.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "commons/err.hpp"

namespace gw::http {

/// The endpoint a listener for `addr` binds. `addr` is host:port: an empty
/// host means all interfaces (IPv6 any, to be opened dual-stack); an IPv6
/// host stands in brackets ("[::1]:8080"); a name resolves to its first IPv4
/// address, else its first address; an empty port means any free port; a
/// port may be a number or a service name. Fails on a missing port, stray
/// colons or brackets, an out-of-range port or a name that does not resolve.
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(std::string_view addr);

}  // namespace gw::http
