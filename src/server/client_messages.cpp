// The client's message handling: one request envelope in, one reply out.
#include <utility>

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

net::awaitable<Result<void>> client::onMessageReceived(
    int /*messageType: replies use the client's*/) {
    Request req;
    {
        std::string payload;
        if (auto read = co_await conn->ReadAll(payload); !read) {
            co_return read;  // the connection has failed: the handling ends with its failure
        }
        if (auto decoded = json::DecodeFirst(payload, req); !decoded) {
            log::Println(decoded.error());  // go on with what was filled in
        }
    }
    protocol::HandlerPtr handler = server->ProtocolHandler(req.Protocol);
    if (!handler) {
        co_return undecodable(Err(noHandlerText(req.Protocol)));
    }
    if (!req.Body.present()) {
        co_return undecodable(Err(noBodyText));
    }
    protocol::Reply reply;
    try {
        reply = co_await handler->Handle(std::move(req.Body.Text), {});
    } catch (...) {
        // The handler's own failure ends the handling, as its contract says.
        co_return undecodable(FromException(std::current_exception()));
    }
    if (reply.Err) {
        co_await writeError(req, std::move(*reply.Err));
    } else {
        co_await writeResult(req, std::move(reply.Body));
    }
    co_return Ok();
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
    // Replies need no lock of their own: the read loop handles one message at
    // a time, and the connection keeps a reply's frame and the pings apart.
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
        metrics::ClientDropped(metrics::Drop::Write);
        disconnect();
        co_return;
    }
    metrics::MessageWritten();
}

}  // namespace gw::server
