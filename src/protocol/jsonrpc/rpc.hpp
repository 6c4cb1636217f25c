// The JSON-RPC bridge: the handler of the "jsonrpc" protocol and its backend client pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/json/raw.hpp"
#include "commons/json/value.hpp"
#include "commons/record.hpp"
#include "pool/pool.hpp"
#include "protocol/hadler.hpp"
#include "server_grpc.pb.h"
#include "server_grpc/client.hpp"
#include "server_grpc/status.hpp"
#include "server_grpc/status_details.hpp"

namespace gw::protocol::jsonrpc {

/// The body of a "jsonrpc" envelope: {"method":"Target.method","params":["..."]},
/// and optionally the call's metadata, "meta":{"name":"value",...}, and its
/// timeout, "timeout":N (milliseconds). A missing or null "params" means none;
/// a null element is an empty text. "meta" and "timeout" are kept as they
/// stand and read by the handler (a null one counts as absent); their keys
/// are the declared names, which match "meta" and "timeout" as every key
/// matches, without regard to letter case, and cost the decoder no tag to read.
struct Request {
    std::string Method;
    std::vector<std::string> Params;
    json::Raw Meta;
    json::Raw Timeout;
};

/// The reply body: {"result":"..."}, or {} when the result is empty.
struct Response {
    std::string Result;
};

GW_RECORD(Request, GW_FIELD(Request, Method, R"(json:"method")"),
          GW_FIELD(Request, Params, R"(json:"params")"), GW_FIELD(Request, Meta, ""),
          GW_FIELD(Request, Timeout, ""))

GW_RECORD(Response, GW_FIELD(Response, Result, R"(json:"result,omitempty")"))

/// JSON-RPC error codes the bridge answers with.
inline constexpr ErrorCode ErrParse = -32700;           // the body is not a Request
inline constexpr ErrorCode ErrInvalidRequest = -32600;  // no dot in the method; bad meta, timeout
inline constexpr ErrorCode ErrInternal = -32603;        // no backend client; reply not encodable
inline constexpr ErrorCode ErrServer = -32000;          // the backend call failed

using PoolPtr = std::shared_ptr<::gw::pool::Pool>;

/// What the bridge sends with each call besides its input. Left as they are,
/// calls go without metadata (the connection's forwarded headers aside) and
/// without a deadline unless the body sets one.
struct CallSettings {
    /// The names a call's "meta" may send, in lower case and each one
    /// forwardable (metadata::ForwardableNames); empty: "meta" is ignored.
    std::vector<std::string> ForwardCallMeta;
    /// The longest a backend call may take; zero: no limit of the gateway's own.
    std::chrono::seconds CallTimeout{0};
};

/// The longest deadline a call is given: a longer timeout counts as this one.
inline constexpr std::chrono::hours MaxCallTimeout{24 * 365 * 10};

/// The bridge, over a pool of backend clients (each a
/// server_grpc::KavrilonApiServerClient) that it owns from then on.
///
/// A call's options: its metadata is the connection's forwarded headers
/// (ctx.Forwarded) with the body's "meta" entries whose names are listed in
/// ForwardCallMeta (compared in lower case; an entry wins over a forwarded
/// header of its name, others are dropped); its deadline is the earlier of
/// CallTimeout and the body's "timeout", counted from when Handle is called.
/// A "meta" that is not an object of texts or has a value that is not
/// metadata::ValidValue, a "timeout" that is not a positive integer, and
/// metadata over metadata::MaxMetadataBytes get ErrInvalidRequest, the
/// backend not called.
///
/// @par Thread Safety
/// One handler serves every client at once; it has no mutable state of its
/// own and each call holds its own backend client.
class handler final : public Handler {
  public:
    explicit handler(PoolPtr p, CallSettings s = {}) : pool(std::move(p)), calls(std::move(s)) {}

    // protocol::Handler
    boost::asio::awaitable<Reply> Handle(std::string body, CallContext ctx) override;

  private:
    PoolPtr pool;        // owned for the life of the handler; safe for concurrent use
    CallSettings calls;  // set at creation, read-only
};

/// The bridge of the service over `pool`, which its caller made (with the two
/// creators below) and may still ask for its figures, with the calls' settings.
HandlerPtr NewHandler(PoolPtr pool, CallSettings calls = {});

/// The pool's connection creator: a backend connection to `addr` (one address or a list,
/// followed as settings say), plaintext or as `tls` says (server_grpc::DialTls), opened
/// without waiting.
pool::ConnectionCreator NewConnectionCreator(std::string addr,
                                             server_grpc::FleetSettings settings = {},
                                             server_grpc::DialTls tls = {});

/// The pool's client creator: a KavrilonApiServerClient on the connection, made
/// with options; never fails.
pool::ClientCreator NewClientCreator(server_grpc::ClientOptions options);

/// "Target.method.rest" -> target "Target", method "method"; false when the
/// name has no dot.
bool SplitMethod(std::string_view name, std::string& target, std::string& method);

/// "rpc error: code = NotFound desc = no such target".
std::string StatusText(const server_grpc::Status& status);

/// The status as error data: {"code":N,"message":"...","details":[{"type_url":"...",
/// "value":"base64"}]}, each member left out when zero or empty.
json::Value StatusData(const server_grpc::StatusInfo& info);

}  // namespace gw::protocol::jsonrpc
