// TCP addresses: a listen address resolved to the endpoint to bind, the text
// form of an endpoint, and the loopback rule of the debug pages.
#pragma once

#include <string>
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

/// An address as host:port, the IPv6 host in brackets ("[::1]:8080"); an
/// IPv4-mapped IPv6 address is shown as the IPv4 address it carries.
std::string AddrText(const boost::asio::ip::tcp::endpoint& endpoint);

/// Whether a host text counts as local for the debug pages: "localhost",
/// "127.0.0.1", "::1" or the IPv4-mapped "::ffff:127.0.0.1". Nothing else,
/// not even the rest of 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);

/// Whether a peer counts as local for the debug pages: IsLoopbackHost of the
/// host part of its TCP address (never of anything the request says).
bool IsLoopbackPeer(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace gw::http
