// The JSON-RPC bridge: the handler of the "jsonrpc" protocol and its backend client pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/json/value.hpp"
#include "commons/record.hpp"
#include "pool/pool.hpp"
#include "protocol/hadler.hpp"
#include "server_grpc.pb.h"
#include "server_grpc/client.hpp"
#include "server_grpc/status.hpp"
#include "server_grpc/status_details.hpp"

namespace gw::protocol::jsonrpc {

/// The body of a "jsonrpc" envelope: {"method":"Target.method","params":["..."]}.
/// A missing or null "params" means none; a null element is an empty text.
struct Request {
    std::string Method;
    std::vector<std::string> Params;
};

/// The reply body: {"result":"..."}, or {} when the result is empty.
struct Response {
    std::string Result;
};

GW_RECORD(Request, GW_FIELD(Request, Method, R"(json:"method")"),
          GW_FIELD(Request, Params, R"(json:"params")"))

GW_RECORD(Response, GW_FIELD(Response, Result, R"(json:"result,omitempty")"))

/// JSON-RPC error codes the bridge answers with.
inline constexpr ErrorCode ErrParse = -32700;           // the body is not a Request
inline constexpr ErrorCode ErrInvalidRequest = -32600;  // the method name has no dot
inline constexpr ErrorCode ErrInternal = -32603;        // no backend client; reply not encodable
inline constexpr ErrorCode ErrServer = -32000;          // the backend call failed

using PoolPtr = std::shared_ptr<::gw::pool::Pool>;

/// The bridge, over a pool of backend clients (each a
/// server_grpc::KavrilonApiServerClient) that it owns from then on.
///
/// @par Thread Safety
/// One handler serves every client at once; it has no mutable state of its
/// own and each call holds its own backend client.
class handler final : public Handler {
  public:
    explicit handler(PoolPtr p) : pool(std::move(p)) {}

    // protocol::Handler
    boost::asio::awaitable<Reply> Handle(std::string body) override;

  private:
    PoolPtr pool;  // owned for the life of the handler; safe for concurrent use
};

/// The bridge of the service over `pool`, which its caller made (with the two
/// creators below) and may still ask for its figures.
HandlerPtr NewHandler(PoolPtr pool);

/// The pool's connection creator: a plaintext backend connection to `addr`,
/// opened without waiting.
pool::ConnectionCreator NewConnectionCreator(std::string addr);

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
