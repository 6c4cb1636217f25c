// The client's message handling: a request envelope in, its call run, its reply out.
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/json/reader.hpp"
#include "commons/json/writer.hpp"
#include "commons/log/log.hpp"
#include "metrics/figures.hpp"
#include "server/client_impl.hpp"
#include "server/failure.hpp"
#include "server/message.hpp"
#include "server/server.hpp"

namespace gw::server {
namespace {

constexpr protocol::ErrorCode internalError = -32603;

std::string noHandlerText(std::string_view protocolName) {
    std::string text = "no handler for protocol ";
    json::AppendString(text, protocolName);  // quoted: the name is the client's text
    return text;
}

constexpr const char* noBodyText = "request has no body";

// A message that cannot be handled at all ends the client's handling.
Err undecodable(Err failure) {
    metrics::ClientDropped(metrics::Drop::Decode);
    return failure;
}

}  // namespace

net::awaitable<Result<Request>> client::receive() {
    Request req;
    {
        std::string payload;
        if (auto read = co_await conn->ReadAll(payload); !read) {
            co_return read.error();  // the connection has failed: the handling ends with it
        }
        if (auto decoded = json::DecodeFirst(payload, req); !decoded) {
            log::Println(decoded.error());  // go on with what was filled in
        }
    }
    if (!server->ProtocolHandler(req.Protocol)) {
        co_return undecodable(Err(noHandlerText(req.Protocol)));
    }
    if (!req.Body.present()) {
        co_return undecodable(Err(noBodyText));
    }
    co_return req;
}

void client::startCall(Request req) {
    ++inFlight;
    auto call = calls.emplace(calls.end());
    // The signal stays in the list until the call's coroutine has ended:
    // destroy cancels every call through it.
    net::co_spawn(executor, runCall(std::move(req)),
                  net::bind_cancellation_slot(
                      call->slot(), net::bind_executor(executor, [self = shared_from_this(), call](
                                                                     const std::exception_ptr& e) {
                          self->callEnded(call);
                          if (e && !self->ended) {
                              // An unforeseen failure (no memory) ends this client only.
                              self->disconnect();
                              LogEscapedFailure(self->peer, e);
                          }
                      })));
}

net::awaitable<void> client::runCall(Request req) {
    // Cancelled, the call's awaits end with operation_aborted instead of
    // throwing: a cancellation is the client's end, not the call's failure.
    co_await net::this_coro::throw_if_cancelled(false);
    protocol::HandlerPtr handler = server->ProtocolHandler(req.Protocol);
    protocol::Reply reply;
    try {
        reply = co_await handler->Handle(std::move(req.Body.Text), context);
    } catch (...) {
        if (ended) {
            co_return;  // cancelled with its connection
        }
        // The handler's own failure ends the handling, as its contract says.
        endWith(undecodable(FromException(std::current_exception())));
        co_return;
    }
    if (ended) {
        co_return;  // the connection has gone: nobody reads the reply
    }
    if (reply.Err) {
        co_await writeError(req, std::move(*reply.Err));
    } else {
        co_await writeResult(req, std::move(reply.Body));
    }
}

void client::callEnded(std::list<net::cancellation_signal>::iterator call) {
    calls.erase(call);
    --inFlight;
    if (ended) {
        return;
    }
    if (inFlight == 0) {
        // The client waits for its next message again, for ReadTimeout (a
        // read in progress takes the new deadline at once).
        armReadDeadline();
        if (goingAway && !receiving) {
            net::co_spawn(executor, sayGoingAway(),
                          [self = shared_from_this()](const std::exception_ptr& e) {
                              LogEscapedFailure(self->peer, e);
                          });
            return;
        }
    }
    if (callWait) {
        callWait->cancel();  // a message kept by the read loop may start now
    }
}

net::awaitable<void> client::writeResult(const Request& req, std::optional<std::string> body) {
    // A named record, not a temporary inside the co_await: g++ 12 mishandles
    // the lifetime of temporaries there.
    Response resp{req.Protocol, req.ID, std::nullopt, std::move(body)};
    co_await writeResponse(std::move(resp));
}

net::awaitable<void> client::writeError(const Request& req, protocol::Error err) {
    Response resp{req.Protocol, req.ID, std::move(err), std::nullopt};
    co_await writeResponse(std::move(resp));
}

net::awaitable<void> client::writeResponse(Response resp) {
    // Replies need no lock of their own: the connection writes one frame at a
    // time, a whole reply each, and keeps the replies' frames and the pings apart.
    const Duration writeTimeout = server->GetOptions().WriteTimeout;
    if (writeTimeout > Duration::zero()) {
        conn->SetWriteDeadline(ws::Clock::now() + writeTimeout);
    }
    auto encoded = EncodeResponse(resp);
    if (!encoded) {
        // Rather than an empty message, the client learns that its reply
        // was lost.
        log::Println("reply cannot be encoded:", encoded.error());
        Response fallback{
            resp.Protocol, std::move(resp.ID),
            protocol::Error{internalError, "reply cannot be encoded: " + encoded.error().Error(),
                            std::nullopt},
            std::nullopt};
        encoded = EncodeResponse(fallback);
        if (!encoded) {
            fallback.ID = json::Raw();
            encoded = EncodeResponse(fallback);
        }
    }
    // The write path logs nothing of the failure.
    if (auto sent = co_await conn->WriteMessage(messageType, *encoded); !sent) {
        if (!ended) {  // counted once, by the first reply that fails
            metrics::ClientDropped(metrics::Drop::Write);
            disconnect();
        }
        co_return;
    }
    metrics::MessageWritten();
}

}  // namespace gw::server
