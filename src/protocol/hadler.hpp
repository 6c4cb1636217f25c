// The contract between the WebSocket server and a protocol: the handler and its error record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commons/err.hpp"
#include "commons/json/value.hpp"
#include "commons/metadata.hpp"

namespace gw::protocol {

/// JSON-RPC 2.0 error codes.
using ErrorCode = std::int64_t;

/// The error record a handler reports; sent in the "error" member of an error reply.
struct Error {
    ErrorCode Code = 0;
    std::string Message;
    std::optional<json::Value> Data;  // left out of the wire form when absent
};

/// A record with the failure's text as message.
Error NewError(ErrorCode code, const Err& failure, std::optional<json::Value> data = std::nullopt);

/// Appends the record's wire form: {"code":N,"message":"...","data":...}, with
/// no "data" member when there is none. When the data cannot be written it
/// fails and appends nothing.
Result<void> AppendError(std::string& out, const Error& e);

/// What `Handle` gives: reply bytes (one complete JSON value) or an error
/// record, or neither.
struct Reply {
    std::optional<std::string> Body;
    std::optional<Error> Err;
};

/// What a call brings besides its body, from the connection it came on.
struct CallContext {
    /// The upgrade request's headers that are forwarded to the backend, as
    /// metadata: shared by every call of the connection; null: none.
    std::shared_ptr<const Metadata> Forwarded;
};

/// A protocol handler, shared by every client.
///
/// @par Thread Safety
/// Called from many clients at once, each on its own strand; must allow that.
/// `Handle` is awaited on the client's strand, one coroutine per call (up to
/// the connection's calls in flight): it must not block a thread. When the
/// client's connection ends, the call is cancelled through Asio's
/// per-operation cancellation (terminal) and its reply is not written. An
/// exception that leaves it is a failure that ends the handling: the client is
/// dropped without a reply.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual boost::asio::awaitable<Reply> Handle(std::string body, CallContext ctx) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace gw::protocol
