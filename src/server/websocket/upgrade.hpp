// The server side of the WebSocket opening handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"
#include "server/websocket/connection.hpp"

namespace gw::server::websocket {

/// Settings of the upgrade, read once when the HTTP handler is made.
struct UpgradeOptions {
    std::size_t ReadBufferSize = 4096;                      // I/O chunk for reading frames
    std::function<bool(const http::Request&)> CheckOrigin;  // empty: accept every origin
};

/// What refused a handshake: one of the request checks, in their order, or a
/// step of the take-over.
enum class RefusedBy : std::uint8_t {
    Method,      // not a GET
    Connection,  // no "upgrade" token in Connection
    Upgrade,     // no "websocket" token in Upgrade
    Version,     // not version 13
    Origin,      // the origin check said no
    Key,         // no Sec-WebSocket-Key
    TakeOver,    // the connection could not be taken over
    EarlyData,   // the client sent data before the reply
    ReplyWrite,  // the 101 reply could not be written
};

/// A refused handshake: the HTTP status the checks chose, the refusal, and
/// what refused it.
struct Refusal {
    int Status = 0;
    Err Error;
    RefusedBy By = RefusedBy::TakeOver;
};

/// The RFC 6455 accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view clientKey);

/// Runs the request checks in order; the first that fails gives its refusal.
/// Pure: no I/O.
std::optional<Refusal> CheckRequest(const http::Request& req, const UpgradeOptions& opts);

/// The whole upgrade: checks, take-over, the early-data test, the 101 reply.
/// A refusal before the take-over has a status (405/400/403/500); after the
/// take-over (early data, reply write failure) the connection is already
/// closed and the refusal's Status is 0. `holder` goes to the new connection
/// (NewConnection).
net::awaitable<boost::system::result<ConnectionPtr, Refusal>> Upgrade(
    http::Exchange& exchange, const UpgradeOptions& opts, std::shared_ptr<void> holder = {});

}  // namespace gw::server::websocket
