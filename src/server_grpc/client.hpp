// The backend client: opening a backend connection, and the client that makes
// the one call of the backend, "/KavrilonApiServer/exec".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "commons/backend_state.hpp"
#include "commons/err.hpp"
#include "commons/metadata.hpp"
#include "server_grpc.pb.h"
#include "server_grpc/dial.hpp"
#include "server_grpc/fleet.hpp"
#include "server_grpc/roster.hpp"
#include "server_grpc/status.hpp"

namespace gw::server_grpc {

/// A backend address setting as opened: a cheap shared handle. Its
/// endpoints are followed by its roster; the HTTP/2 connections themselves
/// belong to the io_context threads that call through it (see
/// ChannelService and Fleet), one set per thread.
struct Endpoint {
    Endpoint(std::string a, FleetSettings settings, DialTls t = {})
        : Addr(std::move(a)), Tls(std::move(t)), Names(std::make_shared<Roster>(Addr, settings)) {}

    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    // Only the registry's lock or an allocation can fail on the way, and then ending the
    // process is right.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Endpoint();

    const std::string Addr;
    const DialTls Tls;  // how its connections speak (plaintext when no context)
    const std::shared_ptr<Roster> Names;
};

using Connection = std::shared_ptr<const Endpoint>;

/// How one call of exec ended: an OK status and the backend's reply, or the
/// failure and an empty output.
struct ExecResult {
    server_grpc::Status Status;
    ServerOutput Output;
};

/// What a call carries besides its input: the metadata sent with it (valid
/// names and values, see commons/metadata.hpp, within MaxMetadataBytes) and
/// the point in time by which it must have ended; none: no limit.
struct CallOptions {
    Metadata Meta;
    std::optional<std::chrono::steady_clock::time_point> Deadline;
};

/// A client of the backend service.
///
/// Exec makes the unary call "/KavrilonApiServer/exec", fail-fast. It runs on
/// the calling coroutine's thread, which must be the one thread running an
/// io_context: the request is encoded, sent on that thread's connection to
/// the address, answered and decoded there, and the coroutine resumes on its
/// own executor (a strand stays a strand).
class KavrilonApiServerClient {
  public:
    virtual ~KavrilonApiServerClient() = default;

    virtual boost::asio::awaitable<ExecResult> Exec(ServerInput in, CallOptions opts) = 0;

    /// A call without metadata or deadline.
    boost::asio::awaitable<ExecResult> Exec(ServerInput in) {
        return Exec(std::move(in), CallOptions{});
    }
};

using KavrilonApiServerClientPtr = std::shared_ptr<KavrilonApiServerClient>;

/// What a client puts on every call besides the message. A view, so that
/// making a client (on every call that overlaps another) copies no text.
struct ClientOptions {
    /// The "user-agent" header, e.g. "kavrilon-gateway/1.0.0". The text
    /// outlives every client made with it: the process's own, or a literal.
    std::string_view UserAgent;
};

/// A client bound to cc. Opens nothing, never fails. A call's metadata goes
/// after its own headers; a deadline goes as grpc-timeout and, once passed,
/// ends the call with code 4 "deadline exceeded" (its stream reset with
/// CANCEL, or never sent when it still waited). The awaiting coroutine's
/// cancellation (any type) ends it with code 1 "context canceled" the same
/// way. Neither costs a call anything when unset.
KavrilonApiServerClientPtr NewKavrilonApiServerClient(Connection cc, ClientOptions options);

/// Opens a plaintext HTTP/2 connection to addr ("host:port", "[v6]:port";
/// also the ":authority" of every call) and returns at once. Connections to
/// one address share one handle (the first opener's settings hold). addr
/// may also be a comma-separated list of such addresses, and a name may
/// resolve to several: each call then goes to one of the endpoints (see
/// Roster and Fleet). Each io_context thread connects on its own:
/// lazily, on its first call, and in the background at open on every
/// io_context thread that has made calls before. The handle's last holder
/// gone, every thread's connections to the address end, retries included.
/// Proxy environment variables (grpc_proxy, https_proxy, http_proxy,
/// no_grpc_proxy, no_proxy) are honoured. Never fails: a dial's failure is
/// that of the calls made through the handle. With tls.Context, the
/// connections are HTTP/2 over TLS (DialTls); the first opening of an address
/// sets how it is spoken to for as long as its handle lives.
Connection OpenConnection(const std::string& addr, FleetSettings settings = {},
                          const DialTls& tls = {});

/// The state of io's own connection to cc's address, for readiness and metrics; starts
/// an attempt when that connection is idle, so that it follows the backend without
/// waiting for a call, and so never gives Idle (a call on it would wait for that
/// attempt: it counts as connecting). Call it on the one thread that runs io.
BackendState StateOn(boost::asio::io_context& io, const Connection& cc);

/// Each endpoint of cc as io's thread sees it, with the calls that ended on it
/// on every thread: for the metrics. Call it on the one thread that runs io.
std::vector<EndpointFigure> EndpointsOn(boost::asio::io_context& io, const Connection& cc);

}  // namespace gw::server_grpc
