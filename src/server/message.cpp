#include "server/message.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "commons/json/reader.hpp"
#include "commons/json/writer.hpp"
#include "commons/log/log.hpp"
#include "server/client.hpp"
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

}  // namespace

Result<std::string> EncodeResponse(const Response& r) {
    std::string out;
    out.reserve(32 + r.Protocol.size() + r.ID.Text.size() + (r.Body ? r.Body->size() : 0));
    out += R"({"protocol":)";
    json::AppendString(out, r.Protocol);
    out += R"(,"id":)";
    if (r.ID.present()) {
        if (auto a = json::AppendCompact(out, r.ID.view()); !a) {
            return Err("reply id: " + a.error().Error());
        }
    } else {
        out += "null";
    }
    if (r.Error) {
        out += R"(,"error":)";
        if (auto err = protocol::AppendError(out, *r.Error)) {
            return Err("reply error data: " + err->Error());
        }
    }
    out += R"(,"body":)";
    if (r.Body) {
        if (auto a = json::AppendCompact(out, *r.Body); !a) {
            return Err("reply body: " + a.error().Error());
        }
    } else {
        out += "null";
    }
    out.push_back('}');
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

net::awaitable<void> client::onMessageReceived(int /*messageType: replies use the client's*/) {
    Request req;
    {
        std::string payload;
        if (auto err = co_await conn->ReadAll(payload)) {
            log::Println(*err);  // nothing filled in
        } else if (auto decoded = json::DecodeFirst(payload, req); !decoded) {
            log::Println(decoded.error());  // go on with what was filled in
        }
    }
    protocol::HandlerPtr handler = server->ProtocolHandler(req.Protocol);
    if (!handler) {
        throw EscapedFailure(noHandlerText(req.Protocol));
    }
    if (!req.Body.present()) {
        throw EscapedFailure(noBodyText);
    }
    protocol::Reply reply = co_await handler->Handle(std::move(req.Body.Text));
    if (reply.Err) {
        co_await writeError(req, std::move(*reply.Err));
    } else {
        co_await writeResult(req, std::move(reply.Body));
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
    MaybeErr writeErr;
    {
        if (!writeMTX.try_lock()) {
            co_await writeMTX.lock();
        }

        struct Unlock {
            strandLock& mtx;

            ~Unlock() { mtx.unlock(); }
        } unlock{writeMTX};

        const Duration writeTimeout = server->GetOptions().WriteTimeout;
        if (writeTimeout > Duration::zero()) {
            if (auto err = conn->SetWriteDeadline(ws::Clock::now() + writeTimeout)) {
                log::Println(*err);
            }
        }
        auto encoded = EncodeResponse(resp);
        if (!encoded) {
            // Rather than an empty message, the client learns that its reply
            // was lost.
            log::Println("reply cannot be encoded:", encoded.error());
            Response fallback{resp.Protocol, std::move(resp.ID),
                              protocol::Error{internalError,
                                              "reply cannot be encoded: " + encoded.error().Error(),
                                              std::nullopt},
                              std::nullopt};
            encoded = EncodeResponse(fallback);
            if (!encoded) {
                fallback.ID = json::Raw();
                encoded = EncodeResponse(fallback);
            }
        }
        writeErr = co_await conn->WriteMessage(messageType, *encoded);
    }
    // Never under the write lock.
    if (writeErr) {
        Disconnect();
    }
}

}  // namespace gw::server
