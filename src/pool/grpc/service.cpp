// The backend client pool: a bounded idle queue of clients made through the user's functions.
#include "pool/grpc/service.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/log/log.hpp"

namespace gw::pool::grpcpool {

namespace {

void closeConnection(const ConnectionPtr& connection) {
    if (!connection) {
        return;
    }
    if (auto closed = connection->Close(); !closed) {
        log::Println(closed.error());
    }
}

class grpcPool final : public Pool {
  public:
    grpcPool(int initCap, int maxCap, ClientCreator clientCreator, ConnectionCreator connCreator)
        : creator(std::move(clientCreator)),
          connectionCreator(std::move(connCreator)),
          clients(std::in_place),
          initCapacity(initCap),
          maxCapacity(maxCap) {}

    // Pool

    int Available() override {
        std::lock_guard lock(mtx);
        return clients ? static_cast<int>(clients->size()) : 0;
    }

    int Capacity() override {
        std::lock_guard lock(mtx);
        return clients ? initCapacity : 0;
    }

    void Destroy() override {
        // Held throughout, so no Get or Put sees a half-destroyed queue.
        std::lock_guard lock(mtx);
        if (!clients) {
            return;
        }
        for (auto& client : *clients) {
            auto connection = removeConnectionLocked(client);
            if (!connection) {
                log::Println(connection.error());
                continue;
            }
            closeConnection(*connection);
        }
        clients.reset();
    }

    Result<Client> Get() override {
        {
            std::lock_guard lock(mtx);
            if (clients && !clients->empty()) {
                Client client = std::move(clients->front());
                clients->pop_front();
                return client;
            }
        }
        return create();
    }

    void Put(Client client) override {
        Result<ConnectionPtr> connection = Err(ErrConnectionMissing);
        {
            // One lock for both ways out: back into the queue, or out of the
            // bookkeeping (the connection is closed after the lock is left).
            std::lock_guard lock(mtx);
            if (clients && clients->size() < static_cast<std::size_t>(initCapacity)) {
                clients->push_back(std::move(client));
                return;
            }
            connection = removeConnectionLocked(client);
        }
        if (!connection) {
            log::Println(connection.error());
            return;
        }
        closeConnection(*connection);
    }

    // Pre-filling, for New.
    Result<void> fill() {
        std::vector<Client> made;
        for (int i = 0; i < initCapacity; ++i) {
            auto client = create();
            if (!client) {
                // Nobody will ever get these: close them rather than leave
                // their connections retrying in the background.
                for (auto& c : made) {
                    destroy(c);
                }
                return client.error();
            }
            made.push_back(std::move(*client));
        }
        std::lock_guard lock(mtx);
        for (auto& c : made) {
            clients->push_back(std::move(c));
        }
        return Ok();
    }

  private:
    Result<Client> create() {
        if (!creator) {
            return Err(ErrNoClientCreator);
        }
        auto connection = connectionCreate();
        if (!connection) {
            return connection.error();
        }
        auto client = creator(*connection);
        if (!client) {
            closeConnection(*connection);
            return client.error();
        }
        if (auto put = putConnection(*client, *connection); !put) {
            closeConnection(*connection);
            return put.error();
        }
        log::Println(LogClientCreated);
        return client;
    }

    Result<ConnectionPtr> connectionCreate() {
        if (!connectionCreator) {
            return Err(ErrNoConnectionCreator);
        }
        return connectionCreator();
    }

    Result<void> putConnection(const Client& client, ConnectionPtr connection) {
        std::lock_guard lock(mtx);
        auto [it, added] = connections.try_emplace(client.get(), std::move(connection));
        if (!added) {
            return Err(ErrConnectionExists);
        }
        return Ok();
    }

    Result<ConnectionPtr> removeConnection(const Client& client) {
        std::lock_guard lock(mtx);
        return removeConnectionLocked(client);
    }

    // mtx must be held.
    Result<ConnectionPtr> removeConnectionLocked(const Client& client) {
        auto it = connections.find(client.get());
        if (it == connections.end()) {
            return Err(ErrConnectionMissing);
        }
        ConnectionPtr connection = std::move(it->second);
        connections.erase(it);
        return connection;
    }

    void destroy(const Client& client) {
        auto connection = removeConnection(client);
        if (!connection) {
            log::Println(connection.error());
            return;
        }
        closeConnection(*connection);
    }

    ClientCreator creator;
    ConnectionCreator connectionCreator;
    std::optional<std::deque<Client>> clients;  // idle queue, oldest first, at most initCapacity;
                                                // absent after Destroy; guarded by mtx
    std::unordered_map<const void*, ConnectionPtr>
        connections;  // by client identity; guarded by mtx
    std::mutex mtx;   // never held while a connection is opened, a client made or (outside
                      // Destroy) a connection closed; never taken twice
    int initCapacity;
    [[maybe_unused]] int maxCapacity;  // checked by New, limits nothing
};

}  // namespace

Result<PoolPtr> New(int initCap, int maxCap, ClientCreator creator,
                    ConnectionCreator connectionCreator) {
    if (initCap < 0 || maxCap < 1 || initCap > maxCap) {
        return Err(ErrInvalidCapacity);
    }
    if (!creator) {
        return Err(ErrInvalidClientCreator);
    }
    if (!connectionCreator) {
        return Err(ErrInvalidConnectionCreator);
    }
    auto pool = std::make_shared<grpcPool>(initCap, maxCap, std::move(creator),
                                           std::move(connectionCreator));
    if (auto filled = pool->fill(); !filled) {
        return filled.error();
    }
    return PoolPtr(std::move(pool));
}

}  // namespace gw::pool::grpcpool
