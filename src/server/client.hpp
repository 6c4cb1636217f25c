// A connected client: one upgraded WebSocket connection from its registration
// to its end, with its ping task, its read loop and its listeners.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/err.hpp"
#include "commons/http/http.hpp"
#include "server/message.hpp"
#include "server/options.hpp"
#include "server/websocket/connection.hpp"

namespace gw::server {

namespace net = boost::asio;
namespace ws = websocket;
using tcp = net::ip::tcp;

class Client;
class Server;
class server;
using ClientPtr = std::shared_ptr<Client>;

enum ClientStatus : std::uint8_t {
    ClientStatusConnected = 1,
    ClientStatusDisconnected = 2,
};

using OnDisconnectFunc = std::function<void(ClientPtr)>;
using OnErrorFunc = std::function<void(const Err&)>;

/// One connected client.
///
/// @par Thread Safety
/// The read loop, the message handling, the error listeners and normally
/// `destroy` run on the client's strand (that of its connection), one
/// message at a time. `Disconnect` may be called from any thread; listeners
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
    /// Ends the client: status, pings stopped, disconnect listeners, connection
    /// closed (its result). The server calls it exactly once.
    virtual Result<void> destroy() = 0;
    /// Starts the ping task and runs the read loop; returns when the loop has
    /// ended and the client has been disconnected.
    virtual net::awaitable<void> initialize() = 0;
};

/// A lock that may be held across co_await, for coroutines of one strand.
/// Taking it when free costs nothing; a coroutine that finds it held waits
/// in order until it is handed over.
class strandLock {
  public:
    strandLock() = default;
    strandLock(const strandLock&) = delete;
    strandLock& operator=(const strandLock&) = delete;

    /// Takes the lock when it is free.
    [[nodiscard]] bool try_lock() noexcept;
    /// Waits until the lock is handed over.
    net::awaitable<void> lock();
    /// Hands the lock to the first waiter, or frees it.
    void unlock();

  private:
    struct waiter {
        net::steady_timer timer;
        bool granted = false;
        waiter* next = nullptr;
    };
    bool held = false;
    waiter* head = nullptr;
    waiter* tail = nullptr;
};

/// The one implementation of Client.
class client final : public Client, public std::enable_shared_from_this<client> {
  public:
    client(std::shared_ptr<Server> srv, std::shared_ptr<const http::Request> request,
           ws::ConnectionPtr connection, std::string id, net::any_io_executor executor);

    [[nodiscard]] const ws::ConnectionPtr& Conn() const override { return conn; }

    Result<void> Disconnect() override;

    [[nodiscard]] const http::Request& HTTPRequest() const override { return *httpRequest; }

    [[nodiscard]] const std::string& ID() const override { return id; }

    void OnDisconnect(OnDisconnectFunc listener) override;
    void OnError(OnErrorFunc listener) override;

    /// Lets the read loop, when it has nothing to read, end its coroutine and
    /// go on in a new one once the peer sends, instead of keeping its frames
    /// while it waits. Then `initialize` completes when the loop first parks;
    /// a failure that escapes a later part is logged with `peer`, as the
    /// HTTP server logs the failures of its handlers. Call before `initialize`.
    void ParkWhenIdle(tcp::endpoint peer);

  private:
    Result<void> destroy() override;
    net::awaitable<void> initialize() override;

    void startPing();
    void awaitTick();
    void nextTick();
    net::awaitable<void> ping();
    net::awaitable<void> startReading();
    net::awaitable<void> readMessages(bool woken = false);
    void resumeReading();
    /// Disconnect from the client's own handling; a failure to close is logged.
    void disconnect();
    void fireError(const Err& err);

    // Message handling (message.cpp).
    net::awaitable<void> onMessageReceived(int messageType);
    net::awaitable<void> writeResult(const Request& req, std::optional<std::string> body);
    net::awaitable<void> writeError(const Request& req, protocol::Error err);
    net::awaitable<void> writeResponse(Response resp);

    const std::string id;
    std::atomic<ClientStatus> status{ClientStatusConnected};  // written by destroy on any thread
    const int messageType;
    const std::shared_ptr<Server> server;
    const std::shared_ptr<const http::Request> httpRequest;
    const ws::ConnectionPtr conn;
    net::any_io_executor executor;                // the client's strand
    std::optional<net::steady_timer> pingTicker;  // set by startPing; used on the strand only
    Duration pingPeriod{0};                       // read once, by startPing
    std::atomic<bool> pingStopped{false};         // set by destroy
    Duration readTimeout{0};                      // read once, by startReading
    bool parkWhenIdle = false;
    tcp::endpoint parkPeer;
    // Serialises reply writes; held across co_await. On the strand only.
    strandLock writeMTX;
    std::vector<OnDisconnectFunc> onDisconnectListeners;
    std::vector<OnErrorFunc> onErrorListeners;
};

/// Logs a failure that escaped a client's handling as the HTTP server logs
/// the failures of its handlers, with the peer's address; nothing when none.
void LogEscapedFailure(const tcp::endpoint& peer, const std::exception_ptr& e);

/// A new client of `srv` for an upgraded connection: status connected, reply
/// type binary when the server's BinaryMessage option is set, no listeners,
/// no ping timer yet. `executor` is the strand the connection is served on.
std::shared_ptr<Client> newClient(std::shared_ptr<Server> srv,
                                  std::shared_ptr<const http::Request> request,
                                  ws::ConnectionPtr connection, std::string id,
                                  net::any_io_executor executor);

}  // namespace gw::server
