// The WebSocket server's options: time limits, sizes, hooks and the identifier generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commons/err.hpp"
#include "commons/http/exchange.hpp"

namespace gw::server {

/// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

/// Called when the upgrade refuses a handshake, with the HTTP status it chose
/// and the refusal. The client is answered with 503 whatever the hook does.
using OnErrorHook = std::function<void(http::Response& reply, const http::Request& req, int status,
                                       const Err& err)>;
/// Decides whether the request's origin is acceptable.
using OnCheckOriginHook = std::function<bool(const http::Request& req)>;
/// Makes the identifier of a new client. Fails only when no identifier can
/// be made (the random source failed); the upgrade is then refused.
using IDGeneratorFunc = std::function<Result<std::string>(const http::Request& req)>;

/// The WebSocket settings the options are built from: whole seconds for the
/// time limits, as the settings record holds them.
struct Settings {
    std::uint8_t WriteTimeout = 0;
    std::uint8_t ReadTimeout = 0;
    std::uint8_t PongTimeout = 0;
    std::uint8_t PingTimeout = 0;
    std::int64_t MaxMessageSize = 0;
    std::int64_t ReadBufferSize = 0;
    std::int64_t WriteBufferSize = 0;
    bool UseBinaryMessage = false;
};

/// What governs every connection of a server. Shared by reference between the
/// server and its clients and read without a lock: it must not change once
/// serving has started.
struct Options {
    OnErrorHook OnError;
    OnCheckOriginHook OnCheckOrigin;
    Duration WriteTimeout{0};  // writing one reply; 0: no limit
    Duration ReadTimeout{0};   // waiting for the next message; 0: no limit
    Duration PongTimeout{0};   // a pong moves the read deadline to now plus this
    Duration PingTimeout{0};   // write deadline of each ping
    Duration PingPeriod{0};    // interval between pings
    std::int64_t MaxMessageSize = 0;
    bool BinaryMessage = false;  // replies as binary messages instead of text
    std::int64_t ReadBufferSize = 0;
    std::int64_t WriteBufferSize = 0;
    IDGeneratorFunc IDGenerator;
    /// Connections at once; an upgrade beyond it is refused. 0: no limit.
    std::int64_t MaxConnections = 0;
    /// Calls of one connection in flight at once; at that many the connection
    /// reads no further message until one ends. 1 (and below 1): one at a
    /// time, the next message handled only after the reply.
    std::int64_t MaxConcurrentCalls = 1;
    /// Names of the upgrade request's headers that go to the backend as each
    /// call's metadata: lower case, each forwardable (metadata::ForwardableNames).
    /// Empty: none, and nothing is built per connection.
    std::vector<std::string> ForwardHeaders;

    /// Puts the defaults in place of missing or out-of-range values, in place.
    /// Values already in range are kept, so a second call changes nothing.
    void Validate();
    /// Copies all fields into `target`.
    void SetForTest(Options& target) const;
};

/// Options from the WebSocket settings: seconds become durations, then
/// Validate, then PingPeriod = PingTimeout * 9 / 10.
Options NewOptions(const Settings& settings);

/// The process-wide identifier generator that Validate puts in place of an
/// empty IDGenerator; replaceable before serving. Initially a version 4 UUID
/// from the operating system's secure random source.
extern IDGeneratorFunc DefaultIDGenerator;

/// A version 4 UUID as 36 lower-case characters, from `getrandom`. Fails when
/// the random source does.
Result<std::string> NewUUID();

}  // namespace gw::server
