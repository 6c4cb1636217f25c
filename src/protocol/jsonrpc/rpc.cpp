// The JSON-RPC bridge: one "jsonrpc" call in, one backend call out, its result or error back.
#include "protocol/jsonrpc/rpc.hpp"

#include <chrono>
#include <utility>

#include "commons/grpc_codes.hpp"
#include "commons/json/reader.hpp"
#include "commons/json/writer.hpp"
#include "metrics/figures.hpp"
#include "server_grpc/client.hpp"
#include "trace/recorder.hpp"

namespace gw::protocol::jsonrpc {
namespace {

using server_grpc::KavrilonApiServerClient;
using server_grpc::KavrilonApiServerClientPtr;

// Hands a backend client back to the pool on every way out of Handle: a
// reply, an error record, an exception, or the coroutine frame destroyed
// while the call is under way.
class PutBack {
  public:
    PutBack(pool::Pool& p, pool::Client c) : pool_(p), client_(std::move(c)) {}

    PutBack(const PutBack&) = delete;
    PutBack& operator=(const PutBack&) = delete;

    ~PutBack() { pool_.Put(std::move(client_)); }

  private:
    pool::Pool& pool_;
    pool::Client client_;
};

// A backend connection as the pool holds it. The stub shares the channel, so
// the channel itself ends when the client made for it is gone as well.
class channelConnection final : public pool::Connection {
  public:
    explicit channelConnection(server_grpc::Connection c) : cc(std::move(c)) {}

    Result<void> Close() override {
        cc.reset();
        trace::RecordEvent("backend", "backend client destroyed");
        metrics::BackendClientDestroyed();
        return Ok();
    }

    server_grpc::Connection cc;  // set at creation; dropped once, by Close
};

std::string invalidRequestText(std::string_view method) {
    std::string out = "invalid request: method \"";
    out.append(method);
    out += "\" is not of the form Target.method";
    return out;
}

}  // namespace

bool SplitMethod(std::string_view name, std::string& target, std::string& method) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    target.assign(name.substr(0, dot));
    std::string_view rest = name.substr(dot + 1);
    // Text after a second dot is not part of the method.
    method.assign(rest.substr(0, rest.find('.')));
    return true;
}

std::string StatusText(const server_grpc::Status& status) {
    std::string out = "rpc error: code = ";
    out += GrpcCodeName(status.Code);
    out += " desc = ";
    out += status.Message;
    return out;
}

json::Value StatusData(const server_grpc::StatusInfo& info) {
    json::Object obj;
    if (info.Code != 0) {
        obj.emplace_back("code", static_cast<std::int64_t>(info.Code));
    }
    if (!info.Message.empty()) {
        obj.emplace_back("message", info.Message);
    }
    if (!info.Details.empty()) {
        json::Array details;
        details.reserve(info.Details.size());
        for (const auto& d : info.Details) {
            json::Object entry;
            if (!d.TypeURL.empty()) {
                entry.emplace_back("type_url", d.TypeURL);
            }
            if (!d.Value.empty()) {
                entry.emplace_back("value", json::Bytes{d.Value});
            }
            details.emplace_back(std::move(entry));
        }
        obj.emplace_back("details", std::move(details));
    }
    return obj;
}

boost::asio::awaitable<Reply> handler::Handle(std::string body) {
    Request req;
    if (auto decoded = json::Decode(body, req); !decoded) {
        co_return Reply{std::nullopt, NewError(ErrParse, decoded.error())};
    }
    ServerInput in;
    if (!SplitMethod(req.Method, *in.mutable_target(), *in.mutable_method())) {
        // Nothing taken from the pool: the client gets an answer and stays.
        co_return Reply{std::nullopt,
                        NewError(ErrInvalidRequest, Err(invalidRequestText(req.Method)))};
    }
    for (auto& p : req.Params) {
        in.add_params(std::move(p));
    }

    const auto startWall = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    auto got = pool->Get();
    if (!got) {
        const auto took = std::chrono::steady_clock::now() - start;
        trace::RecordCall(in.target(), in.method(), startWall, took, trace::OutcomeNoClient);
        co_return Reply{std::nullopt, NewError(ErrInternal, got.error())};
    }
    PutBack guard(*pool, *got);
    auto client = std::static_pointer_cast<KavrilonApiServerClient>(*got);

    std::string target = in.target();
    std::string method = in.method();
    server_grpc::ExecResult res = co_await client->Exec(std::move(in));
    const auto took = std::chrono::steady_clock::now() - start;
    trace::RecordCall(target, method, startWall, took, res.Status.Code);
    if (!res.Status.ok()) {
        co_return Reply{std::nullopt,
                        NewError(ErrServer, Err(StatusText(res.Status)),
                                 StatusData(server_grpc::DescribeStatus(res.Status)))};
    }
    Response resp{std::move(*res.Output.mutable_result())};
    auto encoded = json::Encode(resp);
    if (!encoded) {
        co_return Reply{std::nullopt, NewError(ErrInternal, encoded.error())};
    }
    co_return Reply{std::move(*encoded), std::nullopt};
}

pool::ConnectionCreator NewConnectionCreator(std::string addr) {
    return [addr = std::move(addr)]() -> Result<pool::ConnectionPtr> {
        return pool::ConnectionPtr(
            std::make_shared<channelConnection>(server_grpc::OpenConnection(addr)));
    };
}

pool::ClientCreator NewClientCreator(server_grpc::ClientOptions options) {
    return [options](const pool::ConnectionPtr& conn) -> Result<pool::Client> {
        auto& cc = static_cast<channelConnection&>(*conn).cc;
        trace::RecordEvent("backend", "backend client created");
        metrics::BackendClientMade();
        return pool::Client(server_grpc::NewKavrilonApiServerClient(cc, options));
    };
}

HandlerPtr NewHandler(PoolPtr pool) {
    return std::make_shared<handler>(std::move(pool));
}

}  // namespace gw::protocol::jsonrpc
