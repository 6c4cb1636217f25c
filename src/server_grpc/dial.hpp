// Dialling a backend address: resolving it, connecting, opening an HTTP CONNECT
// tunnel when the standard proxy environment variables name a proxy, and TLS.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "commons/err.hpp"
#include "tls/stream.hpp"

namespace gw::server_grpc {

/// How a backend is spoken to: plaintext HTTP/2 when Context is null; else TLS
/// with that client context (tls::LoadBackendContext: roots, client
/// certificate, ALPN h2), the peer verified for ServerName, or for the host of
/// the address dialled when ServerName is empty.
struct DialTls {
    std::shared_ptr<boost::asio::ssl::context> Context;
    std::string ServerName;
};

/// A connection to a backend as a session takes it over: the connected
/// socket, its TLS session when the dial was over TLS (it reads and writes
/// the socket from then on; null otherwise), and the server's first bytes
/// when they came with the proxy's reply.
struct Dialled {
    boost::asio::ip::tcp::socket Socket;
    std::string Early;
    std::unique_ptr<tls::Session> Tls{};
};

/// Dials addr ("host:port", "[v6]:port") on ex: resolves the host, connects
/// (no Nagle delay), and asks the proxy ProxyFor(addr) for a tunnel to addr
/// first when there is one; with tls.Context, then shakes hands over that
/// (inside the tunnel): SNI and the check of the peer's certificate for the
/// host name, ALPN h2 required. The Err says which step failed (for TLS,
/// tls::CheckHandshake's text: "certificate verify failed: ..."). It is
/// cancelled as an Asio operation is (terminal cancellation through the
/// coroutine's slot): a cancelled dial ends with an Err or operation_aborted
/// thrown.
boost::asio::awaitable<Result<Dialled>> Dial(boost::asio::any_io_executor ex, std::string addr,
                                             DialTls tls = {});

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
