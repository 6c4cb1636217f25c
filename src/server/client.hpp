// The Client interface: what the server and its listeners use of one connected client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"
#include "server/websocket/connection.hpp"

namespace gw::server {

namespace net = boost::asio;
namespace ws = websocket;
using tcp = net::ip::tcp;

class Client;
class server;
using ClientPtr = std::shared_ptr<Client>;

using OnDisconnectFunc = std::function<void(ClientPtr)>;
using OnErrorFunc = std::function<void(const Err&)>;

/// One connected client.
///
/// @par Thread Safety
/// The read loop, the calls in flight (up to the MaxConcurrentCalls option),
/// the error listeners and normally `destroy` run on the client's strand
/// (that of its connection). `Disconnect` may be called from any thread; listeners
/// must be registered before the read loop starts (from a connection
/// listener).
class Client {
  public:
    virtual ~Client() = default;

    [[nodiscard]] virtual const ws::ConnectionPtr& Conn() const = 0;
    /// Asks the server to disconnect this client: the result of closing its
    /// connection; success and nothing done when it is disconnected already.
    virtual Result<void> Disconnect() = 0;
    [[nodiscard]] virtual const http::Request& HTTPRequest() const = 0;
    [[nodiscard]] virtual const std::string& ID() const = 0;
    virtual void OnDisconnect(OnDisconnectFunc listener) = 0;
    virtual void OnError(OnErrorFunc listener) = 0;

  private:
    friend class server;
    /// Ends the client: pings stopped, its calls in flight cancelled (no
    /// reply is written), disconnect listeners, connection closed (its
    /// result). The server calls it exactly once.
    virtual Result<void> destroy() = 0;
    /// Starts the ping task and runs the read loop until it first parks (it
    /// has nothing to read) or ends (the client is then disconnected). A
    /// parked loop goes on in a coroutine of its own once the peer sends; a
    /// failure that escapes it there is logged with the peer's address.
    virtual net::awaitable<void> initialize() = 0;
    /// From any thread: the client is to leave because the server shuts
    /// down. Every call in flight is answered first; then the close 1001
    /// "going away" is sent and the client disconnected.
    virtual void goAway() = 0;
};

}  // namespace gw::server
