// The JSON-RPC bridge: one "jsonrpc" call in, one backend call out, its result or error back.
#include "protocol/jsonrpc/rpc.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "commons/ascii.hpp"
#include "commons/grpc_codes.hpp"
#include "commons/json/reader.hpp"
#include "commons/json/scanner.hpp"
#include "commons/json/writer.hpp"
#include "commons/metadata.hpp"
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

constexpr std::string_view badTimeoutText =
    "invalid request: \"timeout\" is not a positive integer number of milliseconds";
constexpr std::string_view badMetaText = "invalid request: \"meta\" is not an object of texts";

// The body's "timeout" (a validated JSON value): a whole number above zero,
// up to MaxCallTimeout; nothing when it is anything else.
std::optional<std::chrono::milliseconds> readTimeout(std::string_view raw) {
    constexpr std::int64_t most = std::chrono::milliseconds(MaxCallTimeout).count();
    if (raw.empty() || raw.front() == '0') {
        return std::nullopt;  // zero; a JSON number has no other leading zero
    }
    std::int64_t ms = 0;
    for (char c : raw) {
        if (!ascii::IsDigit(c)) {
            return std::nullopt;  // a sign, fraction or exponent, or no number at all
        }
        ms = std::min(most, ms * 10 + (c - '0'));
    }
    return std::chrono::milliseconds(ms);
}

std::size_t skipSpace(std::string_view s, std::size_t pos) {
    while (pos < s.size() && json::scan::IsSpace(s[pos])) {
        ++pos;
    }
    return pos;
}

// A string literal at s[pos] (validated JSON), its escapes decoded; pos moves past it.
std::string readText(std::string_view s, std::size_t& pos) {
    const std::size_t end = json::scan::SkipValue(s, pos);
    std::string out;
    json::scan::AppendUnescaped(out, s.substr(pos + 1, end - pos - 2));
    pos = end;
    return out;
}

// Sets name to value in meta: the entry of that name when there is one, else a new one.
void setEntry(Metadata& meta, std::string name, std::string value) {
    for (auto& entry : meta) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    meta.emplace_back(std::move(name), std::move(value));
}

// Reads the body's "meta" (a validated JSON value) into meta: the entries
// whose lower-case names are in `allowed`, a later one winning over an
// earlier one of its name. Every value is checked, kept or not.
Result<void> readMeta(std::string_view raw, const std::vector<std::string>& allowed,
                      Metadata& meta) {
    std::size_t pos = skipSpace(raw, 0);
    if (pos >= raw.size() || raw[pos] != '{') {
        return Err(badMetaText);
    }
    pos = skipSpace(raw, pos + 1);
    if (pos < raw.size() && raw[pos] == '}') {
        return Ok();
    }
    while (pos < raw.size()) {
        std::string name = ascii::ToLower(readText(raw, pos));
        pos = skipSpace(raw, skipSpace(raw, pos) + 1);  // past the colon
        if (pos >= raw.size() || raw[pos] != '"') {
            return Err(badMetaText);
        }
        std::string value = readText(raw, pos);
        if (!metadata::ValidValue(value)) {
            std::string text = "invalid request: \"meta\" member \"";
            text += name;
            text += "\" is not a valid header value (printable ASCII, no space at either end)";
            return Err(std::move(text));
        }
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
            setEntry(meta, std::move(name), std::move(value));
        }
        pos = skipSpace(raw, pos);
        if (pos >= raw.size() || raw[pos] != ',') {
            break;  // the closing brace
        }
        pos = skipSpace(raw, pos + 1);
    }
    return Ok();
}

std::size_t metadataBytes(const Metadata& meta) {
    std::size_t n = 0;
    for (const auto& [name, value] : meta) {
        n += name.size() + value.size();
    }
    return n;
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

namespace {

// The call a body asks for, its input and options filled in, or the error
// record that answers it without a backend call. A plain function rather than
// part of Handle: its locals (the decoded body above all) then live on the
// stack instead of in every call's coroutine frame.
std::optional<Error> prepareCall(std::string_view body, const CallContext& ctx,
                                 const CallSettings& calls,
                                 std::chrono::steady_clock::time_point readAt, ServerInput& in,
                                 server_grpc::CallOptions& opts) {
    Request req;
    if (auto decoded = json::Decode(body, req); !decoded) {
        return NewError(ErrParse, decoded.error());
    }
    if (!SplitMethod(req.Method, *in.mutable_target(), *in.mutable_method())) {
        // Nothing taken from the pool: the client gets an answer and stays.
        return NewError(ErrInvalidRequest, Err(invalidRequestText(req.Method)));
    }
    for (auto& p : req.Params) {
        in.add_params(std::move(p));
    }
    std::optional<std::chrono::milliseconds> limit;
    if (calls.CallTimeout.count() > 0) {
        limit = std::min<std::chrono::milliseconds>(calls.CallTimeout, MaxCallTimeout);
    }
    if (req.Timeout.present()) {
        const auto timeout = readTimeout(req.Timeout.view());
        if (!timeout) {
            return NewError(ErrInvalidRequest, Err(badTimeoutText));
        }
        limit = limit ? std::min(*limit, *timeout) : *timeout;
    }
    if (limit) {
        opts.Deadline = readAt + *limit;
    }
    if (ctx.Forwarded) {
        opts.Meta = *ctx.Forwarded;
    }
    if (req.Meta.present() && !calls.ForwardCallMeta.empty()) {
        if (auto read = readMeta(req.Meta.view(), calls.ForwardCallMeta, opts.Meta); !read) {
            return NewError(ErrInvalidRequest, read.error());
        }
    }
    if (const std::size_t bytes = metadataBytes(opts.Meta); bytes > metadata::MaxMetadataBytes) {
        return NewError(
            ErrInvalidRequest,
            Err("invalid request: the call's metadata takes " + std::to_string(bytes) +
                " bytes, over the limit of " + std::to_string(metadata::MaxMetadataBytes)));
    }
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Reply> handler::Handle(std::string body, CallContext ctx) {
    ServerInput in;
    server_grpc::CallOptions opts;
    if (auto refused = prepareCall(body, ctx, calls, std::chrono::steady_clock::now(), in, opts)) {
        co_return Reply{std::nullopt, std::move(*refused)};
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
    server_grpc::ExecResult res = co_await client->Exec(std::move(in), std::move(opts));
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

pool::ConnectionCreator NewConnectionCreator(std::string addr, server_grpc::FleetSettings settings,
                                             server_grpc::DialTls tls) {
    return [addr = std::move(addr), settings,
            tls = std::move(tls)]() -> Result<pool::ConnectionPtr> {
        return pool::ConnectionPtr(
            std::make_shared<channelConnection>(server_grpc::OpenConnection(addr, settings, tls)));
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

HandlerPtr NewHandler(PoolPtr pool, CallSettings calls) {
    return std::make_shared<handler>(std::move(pool), std::move(calls));
}

}  // namespace gw::protocol::jsonrpc
