// The backend client: opening a backend connection, and the stub that makes
// the one call of the backend, "/KavrilonApiServer/exec".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "commons/err.hpp"
#include "server_grpc.grpc.pb.h"
#include "server_grpc.pb.h"
#include "server_grpc/status.hpp"

namespace gw::server_grpc {

/// A backend connection: a handle on a gRPC channel that connects and
/// reconnects by itself in the background (see OpenConnection).
using Connection = std::shared_ptr<::grpc::Channel>;

/// How one call of exec ended: an OK status and the backend's reply, or the
/// failure and an empty output. Statuses the client made by itself carry this
/// service's texts (see MapClientStatus); the backend's pass through unchanged.
struct ExecResult {
    ::grpc::Status Status;
    ServerOutput Output;
};

/// A client of the backend service.
///
/// Exec makes the unary call "/KavrilonApiServer/exec" with a background
/// context: no deadline, never cancelled, no metadata, fail-fast. It never
/// blocks the calling thread: gRPC completes the call on its own threads and
/// the awaiting coroutine resumes on its own executor (a strand stays a strand).
///
/// @par Thread Safety
/// Exec may be called from several threads at once; the pool hands one client
/// to one caller at a time anyway.
class KavrilonApiServerClient {
public:
    virtual ~KavrilonApiServerClient() = default;

    virtual boost::asio::awaitable<ExecResult> Exec(ServerInput in) = 0;
};

using KavrilonApiServerClientPtr = std::shared_ptr<KavrilonApiServerClient>;

/// A client bound to cc. Opens nothing, never fails. The client shares cc
/// (no call can outlive its channel) but never opens or closes it.
KavrilonApiServerClientPtr NewKavrilonApiServerClient(Connection cc);

/// How many channels, each with its own TCP connection and reconnect backoff,
/// the connections to one address share.
inline constexpr std::size_t ChannelsPerAddress = 8;

/// Opens a plaintext connection to addr ("host:port", also the ":authority"
/// of every call) and returns at once; connecting happens in the background
/// and an unreachable address does not fail here. Connections to one address
/// share a fixed set of ChannelsPerAddress channels, handed out in turn, so
/// that opening one costs no TCP connection of its own; the set is made on
/// the first open and ends, background retries included, when the last
/// connection to the address is dropped. Proxy environment variables
/// (grpc_proxy, https_proxy, http_proxy, no_proxy) are honoured.
Result<Connection> OpenConnection(const std::string& addr);

/// Sends gRPC core's own log lines to the service's log: errors, and one
/// line per failed connection attempt. With GRPC_VERBOSITY set, everything
/// at that verbosity. Idempotent; OpenConnection calls it.
void RouteCoreLog();

}  // namespace gw::server_grpc
