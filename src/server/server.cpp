// The WebSocket server: its registry, protocol table and upgrade handler.
#include "server/server.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "commons/ascii.hpp"
#include "commons/http/plain_text.hpp"
#include "commons/log/log.hpp"
#include "server/client_impl.hpp"
#include "server/failure.hpp"
#include "server/recording.hpp"
#include "server/websocket/upgrade.hpp"

namespace gw::server {
namespace {

namespace bhttp = boost::beast::http;

constexpr int statusInternalServerError = 500;
constexpr int statusServiceUnavailable = 503;
constexpr std::size_t initialClients = 100;

// What the client sees of every failed upgrade.
void refuse(http::Response& reply, const Err& failure) {
    http::PlainText(reply, bhttp::status::service_unavailable,
                    "Websocket Error: " + failure.Error() + "\n");
    reply.prepare_payload();
}

// Closes a connection that no client took over.
void closeUnadopted(ws::Connection& connection) {
    if (auto closed = connection.Close(); !closed) {
        log::Println("close:", closed.error());
    }
}

}  // namespace

class server final : public Server, public std::enable_shared_from_this<server> {
  public:
    explicit server(std::shared_ptr<Options> opts) : options(std::move(opts)) {
        clients.reserve(initialClients);
    }

    Result<void> Disconnect(const std::string& id) override;
    ClientPtr GetClient(const std::string& id) override;

    Options& GetOptions() override { return *options; }

    http::Handler HTTPHandler() override;
    void HandleConnection(std::shared_ptr<const http::Request> request,
                          ws::ConnectionPtr connection, std::string id, tcp::endpoint peer,
                          const net::any_io_executor& executor) override;
    bool IsConnected(const std::string& id) override;
    void OnConnection(OnConnectionFunc listener) override;
    protocol::HandlerPtr ProtocolHandler(std::string_view name) const override;
    void RegistProtocol(std::string_view name, protocol::HandlerPtr handler) override;
    std::size_t Shutdown(std::function<void()> drained) override;
    void DisconnectAll() override;

    bool Draining() const override { return draining.load(); }

  private:
    /// A place for one more connection, or none when MaxConnections are
    /// open: released when the connection holding it is gone.
    std::shared_ptr<void> takeSlot();
    void releaseSlot();
    void checkDrained();
    Result<void> addClient(const std::string& id, ClientPtr c);
    net::awaitable<void> serveHTTP(http::Exchange& exchange, ws::UpgradeOptions upgrade,
                                   OnErrorHook onError);

    const std::shared_ptr<Options> options;
    std::unordered_map<std::string, ClientPtr> clients;  // guarded by clientMTX
    // Guards clients; held only for a lookup, insertion or removal, never
    // while listeners, destroy or a connection operation run.
    std::mutex clientMTX;
    std::vector<OnConnectionFunc> onConnectionListeners;              // filled before serving
    std::unordered_map<std::string, protocol::HandlerPtr> protocols;  // lower-case names
    // Connections upgraded or being upgraded and not yet closed.
    std::atomic<std::int64_t> connections{0};
    std::atomic<bool> draining{false};  // set once, under clientMTX
    std::atomic<bool> drainedCalled{false};
    std::function<void()> onDrained;  // set before draining
};

std::shared_ptr<Server> New(std::shared_ptr<Options> options) {
    if (!options) {
        options = std::make_shared<Options>();
    }
    options->Validate();
    return std::make_shared<server>(std::move(options));
}

void server::RegistProtocol(std::string_view name, protocol::HandlerPtr handler) {
    protocols[ascii::ToLower(name)] = std::move(handler);
}

protocol::HandlerPtr server::ProtocolHandler(std::string_view name) const {
    auto it = protocols.find(std::string(name));
    return it == protocols.end() ? nullptr : it->second;
}

void server::OnConnection(OnConnectionFunc listener) {
    onConnectionListeners.push_back(std::move(listener));
}

bool server::IsConnected(const std::string& id) {
    std::lock_guard lock(clientMTX);
    return clients.contains(id);
}

ClientPtr server::GetClient(const std::string& id) {
    std::lock_guard lock(clientMTX);
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
}

Result<void> server::Disconnect(const std::string& id) {
    ClientPtr c;
    {
        std::lock_guard lock(clientMTX);
        auto it = clients.find(id);
        if (it == clients.end()) {
            return Ok();
        }
        c = std::move(it->second);
        clients.erase(it);
    }
    // Removal under the lock makes this the one destroy of the client.
    return c->destroy();
}

std::shared_ptr<void> server::takeSlot() {
    const std::int64_t limit = options->MaxConnections;
    if (connections.fetch_add(1) >= limit && limit > 0) {
        releaseSlot();
        return nullptr;
    }
    // Not null, so that the slot tests true; what it points to is never used.
    auto self = shared_from_this();
    return std::shared_ptr<void>(static_cast<void*>(this), [self](void*) { self->releaseSlot(); });
}

void server::releaseSlot() {
    if (connections.fetch_sub(1) == 1) {
        checkDrained();
    }
}

void server::checkDrained() {
    if (draining.load() && connections.load() == 0 && !drainedCalled.exchange(true)) {
        if (onDrained) {
            onDrained();
        }
    }
}

std::size_t server::Shutdown(std::function<void()> drained) {
    std::vector<ClientPtr> all;
    {
        std::lock_guard lock(clientMTX);
        if (draining.load()) {
            return 0;
        }
        onDrained = std::move(drained);
        draining = true;
        all.reserve(clients.size());
        for (const auto& [id, c] : clients) {
            all.push_back(c);
        }
    }
    for (const auto& c : all) {
        c->goAway();
    }
    checkDrained();
    return all.size();
}

void server::DisconnectAll() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(clientMTX);
        ids.reserve(clients.size());
        for (const auto& [id, c] : clients) {
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) {
        if (auto closed = Disconnect(id); !closed) {
            log::Println("disconnect:", closed.error());
        }
    }
}

Result<void> server::addClient(const std::string& id, ClientPtr c) {
    std::lock_guard lock(clientMTX);
    if (!clients.try_emplace(id, std::move(c)).second) {
        return Err(log::Format("ID of Client[%s] is exist already", {id}));
    }
    return Ok();
}

void server::HandleConnection(std::shared_ptr<const http::Request> request,
                              ws::ConnectionPtr connection, std::string id, tcp::endpoint peer,
                              const net::any_io_executor& executor) {
    ClientPtr c = newClient(shared_from_this(), std::move(request), connection, id, executor, peer);
    if (auto added = addClient(id, c); !added) {
        log::Print(added.error().Error());
        // Nobody else will ever read or close this connection.
        closeUnadopted(*connection);
        return;
    }
    for (const auto& listener : onConnectionListeners) {
        listener(c);
    }
    // Who owns the client from here. The registry holds it until Disconnect
    // removes it. While its read loop runs, the loop's coroutine holds it
    // through its spawn's completion (this one, then that of each resumed
    // loop). While the loop is parked no coroutine exists: besides the
    // registry only the connection's idle wait (the callback given to
    // WaitIdle) and the pending wait of the ping timer hold it. Whatever ends
    // the client (a failed read or an escaped failure in the read loop, a
    // failed reply write, or Disconnect from any thread) goes through
    // Disconnect: the registry lets go, destroy stops the pings and closes the
    // connection, which wakes a parked loop; the loop finds the connection
    // closed and returns, and the last reference goes with its coroutine.
    // A failure that escapes the loop arrives in the completion after the
    // client has been disconnected; it is logged once, with the peer's
    // address, and ends this connection only.
    net::co_spawn(executor, c->initialize(),
                  [c, peer](const std::exception_ptr& e) { LogEscapedFailure(peer, e); });
    // Registered after the drain took its list of clients: this one leaves too.
    if (draining.load()) {
        c->goAway();
    }
}

http::Handler server::HTTPHandler() {
    ws::UpgradeOptions upgrade;
    upgrade.ReadBufferSize = static_cast<std::size_t>(options->ReadBufferSize);
    upgrade.CheckOrigin = options->OnCheckOrigin;
    OnErrorHook onError = options->OnError;
    auto self = shared_from_this();
    return [self, upgrade, onError](http::Exchange& exchange) {
        return self->serveHTTP(exchange, upgrade, onError);
    };
}

net::awaitable<void> server::serveHTTP(http::Exchange& exchange, ws::UpgradeOptions upgrade,
                                       OnErrorHook onError) {
    const http::Request& req = exchange.request();
    // The checks run before the identifier is made, and the identifier before
    // the connection is taken over: a random source that fails can still be
    // answered with the 503 reply.
    if (auto refusal = ws::CheckRequest(req, upgrade)) {
        metrics::HandshakeRefused(RefusalOf(refusal->By));
        onError(exchange.response(), req, refusal->Status, refusal->Error);
        refuse(exchange.response(), refusal->Error);
        co_return;
    }
    // Cheap refusals first: no memory is spent on a client that cannot stay.
    if (draining.load()) {
        const Err refusal(kErrShuttingDown);
        metrics::HandshakeRefused(metrics::Refusal::ShuttingDown);
        onError(exchange.response(), req, statusServiceUnavailable, refusal);
        refuse(exchange.response(), refusal);
        co_return;
    }
    std::shared_ptr<void> slot = takeSlot();
    if (!slot) {
        const Err refusal(kErrTooManyConnections);
        metrics::HandshakeRefused(metrics::Refusal::ConnectionLimit);
        onError(exchange.response(), req, statusServiceUnavailable, refusal);
        refuse(exchange.response(), refusal);
        co_return;
    }
    auto id = options->IDGenerator(req);
    if (!id) {
        metrics::HandshakeRefused(metrics::Refusal::Identifier);
        onError(exchange.response(), req, statusInternalServerError, id.error());
        refuse(exchange.response(), id.error());
        co_return;
    }
    upgrade.CheckOrigin = nullptr;  // already asked, once
    std::shared_ptr<const http::Request> request = exchange.SharedRequest();
    auto upgraded = co_await ws::Upgrade(exchange, upgrade, std::move(slot));
    if (!upgraded) {
        const ws::Refusal& refusal = upgraded.error();
        metrics::HandshakeRefused(RefusalOf(refusal.By));
        if (refusal.Status != 0) {
            onError(exchange.response(), req, refusal.Status, refusal.Error);
        }
        refuse(exchange.response(), refusal.Error);
        co_return;
    }
    // The client's read loop runs in a coroutine of its own on the same
    // strand, so that the HTTP exchange (its request, reply and session
    // state) is freed at once instead of being held for the connection's life.
    const net::any_io_executor executor = co_await net::this_coro::executor;
    HandleConnection(std::move(request), std::move(*upgraded), std::move(*id),
                     exchange.RemoteAddr(), executor);
}

}  // namespace gw::server
