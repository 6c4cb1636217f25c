// The one implementation of Client: a connection's ping task, read loop, calls and listeners.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"
#include "protocol/hadler.hpp"
#include "server/client.hpp"
#include "server/message.hpp"
#include "server/options.hpp"
#include "server/websocket/connection.hpp"

namespace gw::server {

class Server;

/// The one implementation of Client.
class client final : public Client, public std::enable_shared_from_this<client> {
  public:
    client(std::shared_ptr<Server> srv, std::shared_ptr<const http::Request> request,
           ws::ConnectionPtr connection, std::string id, net::any_io_executor executor,
           tcp::endpoint peer);

    [[nodiscard]] const ws::ConnectionPtr& Conn() const override { return conn; }

    Result<void> Disconnect() override;

    [[nodiscard]] const http::Request& HTTPRequest() const override { return *httpRequest; }

    [[nodiscard]] const std::string& ID() const override { return id; }

    void OnDisconnect(OnDisconnectFunc listener) override;
    void OnError(OnErrorFunc listener) override;

  private:
    Result<void> destroy() override;
    net::awaitable<void> initialize() override;
    void goAway() override;
    /// Sends the close 1001 "going away", then disconnects.
    net::awaitable<void> sayGoingAway();

    void startPing();
    void awaitTick();
    void nextTick();
    net::awaitable<void> ping();
    net::awaitable<void> startReading();
    net::awaitable<void> readMessages(bool woken = false);
    void resumeReading();
    /// The read deadline for the next read: ReadTimeout from now while no
    /// call is in flight, none while one is (the client waits for a reply).
    void armReadDeadline();
    /// Waits until a call ends or the client has ended.
    net::awaitable<void> waitForCall();
    /// Disconnect from the client's own handling; a failure to close is logged.
    void disconnect();
    /// A failure that ends the client's handling: counted, the client
    /// disconnected, then the failure logged once with the peer's address.
    void endWith(const Err& failure);
    void fireError(const Err& err);

    // Message handling (client_messages.cpp).
    /// Reads the rest of a message and decodes its envelope; fails when the
    /// message cannot be handled at all, which ends the client's handling.
    net::awaitable<Result<Request>> receive();
    /// Runs the call of `req` in a coroutine of its own, cancelled when the
    /// client ends; its reply is written when it ends.
    void startCall(Request req);
    net::awaitable<void> runCall(Request req);
    void callEnded(std::list<net::cancellation_signal>::iterator call);
    net::awaitable<void> writeResult(const Request& req, std::optional<std::string> body);
    net::awaitable<void> writeError(const Request& req, protocol::Error err);
    net::awaitable<void> writeResponse(Response resp);

    const std::string id;
    const int messageType;
    const std::shared_ptr<Server> server;
    const std::shared_ptr<const http::Request> httpRequest;
    const ws::ConnectionPtr conn;
    net::any_io_executor executor;                // the client's strand
    std::optional<net::steady_timer> pingTicker;  // set by startPing; used on the strand only
    Duration pingPeriod{0};                       // read once, by startPing
    std::atomic<bool> pingStopped{false};         // set by destroy
    Duration readTimeout{0};                      // read once, by startReading
    bool deadlineByPong = false;    // the read deadline was last set by a pong; on the strand only
    bool goingAway = false;         // the server shuts down; on the strand only
    const tcp::endpoint peer;       // named in the log line of an escaped failure
    const std::size_t maxCalls;     // calls in flight at once
    protocol::CallContext context;  // made at the upgrade, given to every call
    // The calls in flight, each by the signal that cancels it; on the strand only.
    std::list<net::cancellation_signal> calls;
    std::size_t inFlight = 0;  // calls.size(), read by the pong handler; on the strand only
    bool receiving = false;    // a message is read and its call not yet started; on the strand
    bool ended = false;        // destroyed: no call starts, no reply is written; on the strand
    // The read loop waiting for a call to end; made at the first wait; on the strand.
    std::unique_ptr<net::steady_timer> callWait;
    std::vector<OnDisconnectFunc> onDisconnectListeners;
    std::vector<OnErrorFunc> onErrorListeners;
};

/// A new client of `srv` for an upgraded connection: reply
/// type binary when the server's BinaryMessage option is set, no listeners,
/// no ping timer yet. `executor` is the strand the connection is served on,
/// `peer` the address its failures are logged with.
std::shared_ptr<Client> newClient(std::shared_ptr<Server> srv,
                                  std::shared_ptr<const http::Request> request,
                                  ws::ConnectionPtr connection, std::string id,
                                  net::any_io_executor executor, tcp::endpoint peer);

}  // namespace gw::server
