// The opening handshake: request checks in their order, the take-over and the 101 reply.
#include "server/websocket/upgrade.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "commons/ascii.hpp"
#include "server/websocket/asio_connection.hpp"
#include "server/websocket/errors.hpp"

namespace gw::server::websocket {

namespace {

namespace bhttp = boost::beast::http;

// Checks an upgrade request, takes the socket over from the HTTP exchange and answers 101 before
// handing out a connection. CheckRequest runs first and touches no socket, so a refusal from it
// leaves the exchange in place with an HTTP status to send. Once Hijack has succeeded, a failure
// closes the socket or TLS stream here and yields status 0. The plain and TLS paths differ only in
// the stream that carries the reply and goes into NewConnection.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether any field `name` holds `token` in its comma-separated list.
bool hasToken(const http::Request& req, std::string_view name, std::string_view token) {
    // A field may occur several times in a request, so each occurrence is searched.
    auto range = req.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view list = it->value();
        while (true) {
            const auto comma = list.find(',');
            // With no comma left, substr(0, npos) is the whole rest, so the last item is compared
            // before the loop ends. "keep-alive, Upgrade" is tested as two items.
            if (ascii::EqualFold(ascii::TrimBlanks(list.substr(0, comma)), token)) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

Refusal refuse(int status, std::string_view text, RefusedBy by) {
    return Refusal{status, Err(text), by};
}

}  // namespace

std::string AcceptKey(std::string_view clientKey) {
    using namespace boost::beast::detail;
    sha1_context ctx{};
    init(ctx);
    update(ctx, clientKey.data(), clientKey.size());
    update(ctx, kGUID.data(), kGUID.size());
    std::array<char, sha1_context::digest_size> digest{};
    finish(ctx, digest.data());
    // The 20-byte digest encodes to 28 characters; the string is sized for them first because
    // encode writes into it directly.
    std::string out(base64::encoded_size(digest.size()), '\0');
    out.resize(base64::encode(out.data(), digest.data(), digest.size()));
    return out;
}

// The first failed check decides the status and text, so reordering the checks changes what a
// client with several faults is told.
std::optional<Refusal> CheckRequest(const http::Request& req, const UpgradeOptions& opts) {
    if (req.method() != bhttp::verb::get) {
        return refuse(405, kErrNotGET, RefusedBy::Method);
    }
    if (!hasToken(req, "Connection", "upgrade")) {
        return refuse(400, kErrNoConnectionUpgrade, RefusedBy::Connection);
    }
    if (!hasToken(req, "Upgrade", "websocket")) {
        return refuse(400, kErrNoUpgradeWebsocket, RefusedBy::Upgrade);
    }
    if (!hasToken(req, "Sec-Websocket-Version", "13")) {
        return refuse(400, kErrVersion, RefusedBy::Version);
    }
    // An unset CheckOrigin lets every origin through.
    if (opts.CheckOrigin && !opts.CheckOrigin(req)) {
        return refuse(403, kErrOrigin, RefusedBy::Origin);
    }
    // A missing field reads as an empty value, so absent and empty keys are refused alike.
    if (req["Sec-Websocket-Key"].empty()) {
        return refuse(400, kErrNoKey, RefusedBy::Key);
    }
    return std::nullopt;
}

// exchange and opts are references held across co_await, so both must outlive the coroutine;
// opts.ReadBufferSize is read after the reply is written. holder is passed on to the connection
// only on success.
net::awaitable<boost::system::result<ConnectionPtr, Refusal>> Upgrade(
    http::Exchange& exchange, const UpgradeOptions& opts, std::shared_ptr<void> holder) {
    const http::Request& req = exchange.request();
    if (auto refusal = CheckRequest(req, opts)) {
        co_return *refusal;
    }
    // The reply names no subprotocol and no extension, whatever was offered.
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    reply += AcceptKey(req["Sec-Websocket-Key"]);
    reply += "\r\n\r\n";

    auto hijacked = exchange.Hijack();
    if (!hijacked) {
        co_return Refusal{500, hijacked.error(), RefusedBy::TakeOver};
    }
    http::tcp::socket socket = std::move(hijacked->socket);
    boost::system::error_code ec;
    // Bytes already read past the request would be lost to the new connection, which gets only the
    // socket, so the handshake is refused.
    if (!hijacked->leftover.empty()) {
        socket.close(ec);
        co_return refuse(0, kErrEarlyData, RefusedBy::EarlyData);
    }
    if (hijacked->tls) {
        // Only socket and tls are moved out of hijacked; its local and remote addresses are still
        // needed below.
        tls::Stream stream(std::move(socket), std::move(hijacked->tls));
        // as_tuple delivers a write failure as wec instead of an exception, so the stream can be
        // closed and a Refusal returned. reply lives in the coroutine frame and stays valid during
        // the write.
        auto [wec, n] = co_await net::async_write(stream, net::buffer(reply),
                                                  net::as_tuple(net::use_awaitable));
        (void)n;
        if (wec) {
            stream.close(ec);
            co_return Refusal{0, Err(wec.message()), RefusedBy::ReplyWrite};
        }
        co_return NewConnection(std::move(stream), opts.ReadBufferSize, std::move(holder),
                                hijacked->local, hijacked->remote);
    }
    auto [wec, n] =
        co_await net::async_write(socket, net::buffer(reply), net::as_tuple(net::use_awaitable));
    (void)n;
    if (wec) {
        socket.close(ec);
        co_return Refusal{0, Err(wec.message()), RefusedBy::ReplyWrite};
    }
    co_return NewConnection(std::move(socket), opts.ReadBufferSize, std::move(holder),
                            hijacked->local, hijacked->remote);
}

}  // namespace gw::server::websocket
