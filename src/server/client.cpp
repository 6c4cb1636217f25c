#include "server/client.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/log/log.hpp"
#include "server/server.hpp"

namespace gw::server {
namespace {

constexpr int closeGoingAway = 1001;

}  // namespace

client::client(std::shared_ptr<Server> srv, std::shared_ptr<const http::Request> request,
               ws::ConnectionPtr connection, std::string clientID, net::any_io_executor ex)
    : id(std::move(clientID)),
      messageType(srv->GetOptions().BinaryMessage ? ws::BinaryMessage : ws::TextMessage),
      server(std::move(srv)),
      httpRequest(std::move(request)),
      conn(std::move(connection)),
      executor(std::move(ex)),
      writeMTX(executor, 1) {}

std::shared_ptr<Client> newClient(std::shared_ptr<Server> srv,
                                  std::shared_ptr<const http::Request> request,
                                  ws::ConnectionPtr connection, std::string id,
                                  net::any_io_executor executor) {
    return std::make_shared<client>(std::move(srv), std::move(request), std::move(connection),
                                    std::move(id), std::move(executor));
}

MaybeErr client::Disconnect() {
    return server->Disconnect(id);
}

void client::OnDisconnect(OnDisconnectFunc listener) {
    onDisconnectListeners.push_back(std::move(listener));
}

void client::OnError(OnErrorFunc listener) {
    onErrorListeners.push_back(std::move(listener));
}

net::awaitable<void> client::initialize() {
    status = ClientStatusConnected;
    startPing();
    co_await startReading();
}

MaybeErr client::destroy() {
    status = ClientStatusDisconnected;
    // The ticker belongs to the strand: stop it there (at once when destroy
    // already runs on it). The flag keeps a tick that is already due from
    // sending anything.
    pingStopped = true;
    auto self = shared_from_this();
    net::dispatch(executor, [self] {
        if (self->pingTicker) {
            self->pingTicker->cancel();
        }
    });
    for (const auto& listener : onDisconnectListeners) {
        listener(self);
    }
    return conn->Close();
}

void client::startPing() {
    if (pingStopped) {
        return;  // disconnected before it started
    }
    const Duration period = server->GetOptions().PingPeriod;
    pingTicker.emplace(executor);
    auto self = shared_from_this();
    net::co_spawn(
        executor, [self, period] { return self->pingLoop(period); },
        [](const std::exception_ptr& e) {
            if (!e) {
                return;
            }
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                log::Println("ping:", x.what());
            }
        });
}

net::awaitable<void> client::pingLoop(Duration period) {
    const Options& opts = server->GetOptions();
    auto next = ws::Clock::now() + period;
    for (;;) {
        pingTicker->expires_at(next);
        auto [ec] = co_await pingTicker->async_wait(net::as_tuple(net::use_awaitable));
        if (ec || pingStopped) {
            co_return;
        }
        const ws::Deadline deadline = ws::Clock::now() + opts.PingTimeout;
        if (auto err = co_await conn->WriteControl(ws::PingMessage, {}, deadline)) {
            log::Println("ping:", *err);
        }
        if (pingStopped) {
            co_return;
        }
        // Ticks keep to their grid; of those missed while the ping was being
        // written only the latest one waits, and is taken at once.
        const auto now = ws::Clock::now();
        next += period;
        if (next <= now) {
            next += (now - next) / period * period;
        }
    }
}

net::awaitable<void> client::startReading() {
    Options& opts = server->GetOptions();
    const Duration readTimeout = opts.ReadTimeout;
    conn->SetReadLimit(opts.MaxMessageSize);
    // The connection owns the handler and the client owns the connection, so
    // the handler holds plain pointers: both outlive every read.
    ws::Connection* c = conn.get();
    const Options* o = &opts;
    conn->SetPongHandler([c, o, readTimeout](std::string_view) -> MaybeErr {
        if (readTimeout > Duration::zero()) {
            c->SetReadDeadline(ws::Clock::now() + o->PongTimeout);
        }
        return std::nullopt;
    });

    Err readErr;
    try {
        for (;;) {
            if (readTimeout > Duration::zero()) {
                conn->SetReadDeadline(ws::Clock::now() + opts.ReadTimeout);
            }
            auto type = co_await conn->NextReader();
            if (!type) {
                readErr = type.error();
                break;
            }
            co_await onMessageReceived(*type);
        }
    } catch (...) {
        // A failure that ends the handling: the client is disconnected (its
        // listeners run) before the failure goes on to be logged.
        Disconnect();
        throw;
    }
    // Close errors carry their code; the peer's going-away is no error.
    if (readErr.code() != 0 && readErr.code() != closeGoingAway) {
        fireError(readErr);
    }
    Disconnect();
}

void client::fireError(const Err& err) {
    for (const auto& listener : onErrorListeners) {
        listener(err);
    }
}

}  // namespace gw::server
