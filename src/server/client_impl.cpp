// The client: its creation, the ping task, the read loop and its end.
#include "server/client_impl.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/http/address.hpp"
#include "commons/log/log.hpp"
#include "server/failure.hpp"
#include "server/forwarded.hpp"
#include "server/recording.hpp"
#include "server/server.hpp"
#include "server/websocket/close.hpp"

namespace gw::server {

client::client(std::shared_ptr<Server> srv, std::shared_ptr<const http::Request> request,
               ws::ConnectionPtr connection, std::string clientID, net::any_io_executor ex,
               tcp::endpoint peerAddr)
    : id(std::move(clientID)),
      messageType(srv->GetOptions().BinaryMessage ? ws::BinaryMessage : ws::TextMessage),
      server(std::move(srv)),
      httpRequest(std::move(request)),
      conn(std::move(connection)),
      executor(std::move(ex)),
      peer(std::move(peerAddr)),
      maxCalls(static_cast<std::size_t>(
          std::max<std::int64_t>(server->GetOptions().MaxConcurrentCalls, 1))),
      context{ForwardedHeaders(*httpRequest, server->GetOptions().ForwardHeaders, peer.address())} {
}

std::shared_ptr<Client> newClient(std::shared_ptr<Server> srv,
                                  std::shared_ptr<const http::Request> request,
                                  ws::ConnectionPtr connection, std::string id,
                                  net::any_io_executor executor, tcp::endpoint peer) {
    return std::make_shared<client>(std::move(srv), std::move(request), std::move(connection),
                                    std::move(id), std::move(executor), std::move(peer));
}

Result<void> client::Disconnect() {
    return server->Disconnect(id);
}

void client::OnDisconnect(OnDisconnectFunc listener) {
    onDisconnectListeners.push_back(std::move(listener));
}

void client::OnError(OnErrorFunc listener) {
    onErrorListeners.push_back(std::move(listener));
}

net::awaitable<void> client::initialize() {
    startPing();
    // Not a coroutine itself: the read loop is the one frame a connection
    // keeps while it waits.
    return startReading();
}

Result<void> client::destroy() {
    // The ticker belongs to the strand: stop it there (at once when destroy
    // already runs on it). The flag keeps a tick that is already due from
    // sending anything.
    pingStopped = true;
    auto self = shared_from_this();
    net::dispatch(executor, [self] {
        if (self->pingTicker) {
            self->pingTicker->cancel();
        }
        // The calls in flight are cancelled at once: nobody will read their
        // replies. Each leaves the list as its coroutine ends, later.
        self->ended = true;
        for (auto& call : self->calls) {
            call.emit(net::cancellation_type::terminal);
        }
        if (self->callWait) {
            self->callWait->cancel();
        }
    });
    for (const auto& listener : onDisconnectListeners) {
        listener(self);
    }
    return conn->Close();
}

// The ping task is a timer on the client's strand. Between ticks it holds
// only the pending wait: a coroutine exists only while a ping is written.
void client::startPing() {
    if (pingStopped) {
        return;  // disconnected before it started
    }
    pingPeriod = server->GetOptions().PingPeriod;
    pingTicker.emplace(executor);
    pingTicker->expires_after(pingPeriod);
    awaitTick();
}

void client::awaitTick() {
    pingTicker->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->pingStopped) {
            return;
        }
        net::co_spawn(self->executor, self->ping(), [self](const std::exception_ptr& e) {
            if (e) {
                log::Println("ping:", FromException(e));
            }
            if (!self->pingStopped) {
                self->nextTick();
            }
        });
    });
}

void client::nextTick() {
    // Ticks keep to their grid; of those missed while the ping was being
    // written only the latest one waits, and is taken at once.
    const auto now = ws::Clock::now();
    auto next = pingTicker->expiry() + pingPeriod;
    if (next <= now) {
        next += (now - next) / pingPeriod * pingPeriod;
    }
    pingTicker->expires_at(next);
    awaitTick();
}

net::awaitable<void> client::ping() {
    const ws::Deadline deadline = ws::Clock::now() + server->GetOptions().PingTimeout;
    if (auto sent = co_await conn->WriteControl(ws::PingMessage, {}, deadline); !sent) {
        log::Println("ping:", sent.error());
    }
}

net::awaitable<void> client::startReading() {
    Options& opts = server->GetOptions();
    readTimeout = opts.ReadTimeout;
    conn->SetReadLimit(opts.MaxMessageSize);
    // The connection owns the handler and the client owns the connection, so
    // the handler holds plain pointers: both outlive every read.
    ws::Connection* c = conn.get();
    const Options* o = &opts;
    bool* byPong = &deadlineByPong;
    const std::size_t* calling = &inFlight;
    conn->SetPongHandler([c, o, byPong, calling, timeout = readTimeout](std::string_view) {
        // While a call is in flight the client waits for its reply: no deadline.
        if (timeout > Duration::zero() && *calling == 0) {
            c->SetReadDeadline(ws::Clock::now() + o->PongTimeout);
            *byPong = true;
        }
    });
    return readMessages();
}

void client::armReadDeadline() {
    if (readTimeout <= Duration::zero()) {
        return;
    }
    conn->SetReadDeadline(inFlight == 0 ? ws::Clock::now() + server->GetOptions().ReadTimeout
                                        : ws::Deadline::max());
    deadlineByPong = false;
}

net::awaitable<void> client::waitForCall() {
    if (!callWait) {
        callWait = std::make_unique<net::steady_timer>(executor);  // most clients never wait
    }
    callWait->expires_at(ws::Deadline::max());
    (void)co_await callWait->async_wait(net::as_tuple(net::use_awaitable));
}

// The loop reads on while calls are in flight, so that a close frame or a
// vanished peer is noticed at once and ends them. A message read while
// MaxConcurrentCalls are in flight is kept, unhandled, until one ends: the
// loop reads nothing more meanwhile. With one call at a time that keeps
// today's order: the next message is handled after the reply.
net::awaitable<void> client::readMessages(bool woken) {
    Err readErr;
    try {
        // Woken from a park, the input that woke it is read first.
        for (bool mayPark = !woken;; mayPark = true) {
            if (readTimeout > Duration::zero()) {
                armReadDeadline();
            } else if (mayPark &&
                       conn->WaitIdle([self = shared_from_this()] { self->resumeReading(); })) {
                // Parked: the loop goes on in a new coroutine when the peer
                // sends (or the connection ends), so that a waiting client
                // holds no coroutine frames.
                co_return;
            }
            auto type = co_await conn->NextReader();
            if (!type) {
                readErr = type.error();
                break;
            }
            if (*type == 0) {
                continue;  // woken by control frames only
            }
            if (goingAway || ended) {
                co_return;  // arrived after the close went out: not handled
            }
            receiving = true;
            metrics::MessageRead();
            auto received = co_await receive();
            if (!received) {
                receiving = false;
                endWith(received.error());
                co_return;
            }
            bool kept = false;
            while (inFlight >= maxCalls && !ended) {
                kept = true;
                co_await waitForCall();
            }
            receiving = false;
            if (ended) {
                co_return;
            }
            if (goingAway && kept) {
                // Read while the drain began: not handled. The last call to
                // end says going away; with none left it is said here.
                if (inFlight == 0) {
                    co_await sayGoingAway();
                }
                co_return;
            }
            startCall(std::move(*received));
        }
    } catch (...) {
        // An unforeseen failure (no memory): the client is disconnected before
        // it goes on to be logged where the loop was spawned.
        disconnect();
        throw;
    }
    if (auto drop = DropOf(readErr, deadlineByPong)) {
        metrics::ClientDropped(*drop);
    }
    // The peer's close is heard, but for its going-away, which is no error.
    if (readErr.kind() == ErrKind::CloseReceived && readErr.code() != ws::CloseGoingAway) {
        fireError(readErr);
    }
    disconnect();
}

void client::endWith(const Err& failure) {
    // A failed read of the message's rest counts as that read's drop; a
    // message that could not be handled was counted as it failed.
    if (auto drop = DropOf(failure, deadlineByPong)) {
        metrics::ClientDropped(*drop);
    }
    // The client is disconnected (its listeners run) before the failure is
    // logged, once, with the peer's address.
    disconnect();
    LogEscapedFailure(peer, failure.Error());
}

void client::goAway() {
    net::dispatch(executor, [self = shared_from_this()] {
        if (self->goingAway) {
            return;
        }
        self->goingAway = true;
        if (self->inFlight == 0 && !self->receiving && !self->ended) {
            // Idle: the close goes out now, which also ends a waiting read.
            net::co_spawn(
                self->executor, self->sayGoingAway(),
                [self](const std::exception_ptr& e) { LogEscapedFailure(self->peer, e); });
        }
        // Busy: the last call to end says it once its reply has been written.
    });
}

net::awaitable<void> client::sayGoingAway() {
    auto self = shared_from_this();
    if (ended) {
        co_return;
    }
    // The close may wait behind a ping being written, never for long.
    const ws::Deadline deadline = ws::Clock::now() + std::chrono::seconds(1);
    const std::string payload = ws::FormatCloseMessage(ws::CloseGoingAway, "going away");
    (void)co_await conn->WriteControl(ws::CloseMessage, payload, deadline);
    disconnect();
}

void client::disconnect() {
    // Closing the connection is all that can fail.
    if (auto closed = Disconnect(); !closed) {
        log::Println("disconnect:", closed.error());
    }
}

void client::resumeReading() {
    auto self = shared_from_this();
    net::co_spawn(executor, readMessages(true),
                  [self](const std::exception_ptr& e) { LogEscapedFailure(self->peer, e); });
}

void client::fireError(const Err& err) {
    for (const auto& listener : onErrorListeners) {
        listener(err);
    }
}

}  // namespace gw::server
