// The WebSocket server: the upgrade handler, the client registry and the protocol table.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"
#include "protocol/hadler.hpp"
#include "server/client.hpp"
#include "server/options.hpp"
#include "server/websocket/connection.hpp"

namespace gw::server {

using OnConnectionFunc = std::function<void(ClientPtr)>;

/// The WebSocket server.
///
/// @par Thread Safety
/// Protocols and connection listeners are registered before serving and read
/// without a lock afterwards. The registry operations may be called from any
/// thread; the registry lock is held only for the lookup, insertion or
/// removal itself, never while listeners, `destroy` or connection operations run.
class Server {
  public:
    virtual ~Server() = default;

    /// Removes the client registered under `id` and destroys it, giving the
    /// result of closing its connection; success when none is registered.
    virtual Result<void> Disconnect(const std::string& id) = 0;
    [[nodiscard]] virtual ClientPtr GetClient(const std::string& id) = 0;
    [[nodiscard]] virtual Options& GetOptions() = 0;
    /// The request handler that performs the upgrade; reads the upgrade
    /// settings from the options once, at this call.
    virtual http::Handler HTTPHandler() = 0;
    /// Adopts an upgraded connection under the identifier made for its
    /// request: client, registration, connection listeners, then the client's
    /// read loop in a coroutine of its own on `executor`, which parks while
    /// the client waits for input. Returns once the loop has been spawned; a
    /// taken identifier is logged and the connection closed. A failure that
    /// ends the client's handling is logged with `peer`. Must be called on
    /// `executor`, the connection's strand.
    virtual void HandleConnection(std::shared_ptr<const http::Request> request,
                                  ws::ConnectionPtr connection, std::string id, tcp::endpoint peer,
                                  const net::any_io_executor& executor) = 0;
    [[nodiscard]] virtual bool IsConnected(const std::string& id) = 0;
    virtual void OnConnection(OnConnectionFunc listener) = 0;
    /// The handler stored under `name` exactly as given, or none.
    [[nodiscard]] virtual protocol::HandlerPtr ProtocolHandler(std::string_view name) const = 0;
    /// Stores `handler` under the lower-cased `name`, replacing an earlier one.
    virtual void RegistProtocol(std::string_view name, protocol::HandlerPtr handler) = 0;

    /// Starts the drain, from any thread, once: upgrades are refused from now
    /// on; each client finishes the calls it has in flight, their replies
    /// written, then gets the close 1001 "going away" and is disconnected; an
    /// idle client gets it at once. `drained` is called, once and on any
    /// thread, when every connection is gone (closed, not only
    /// disconnected). Gives the number of clients connected when it began.
    virtual std::size_t Shutdown(std::function<void()> drained) = 0;
    /// Disconnects every client at once, from any thread: a drain's time
    /// limit. Their calls in flight are cancelled; no reply is written.
    virtual void DisconnectAll() = 0;
    /// Whether Shutdown has been called.
    [[nodiscard]] virtual bool Draining() const = 0;
};

/// The text of the upgrade refused while draining, and beyond MaxConnections.
inline constexpr std::string_view kErrShuttingDown = "server is shutting down";
inline constexpr std::string_view kErrTooManyConnections = "too many connections";

/// A server over `options`, which it validates in place and holds by
/// reference (shared); without options it uses a fresh all-zero record.
std::shared_ptr<Server> New(std::shared_ptr<Options> options = nullptr);

}  // namespace gw::server
