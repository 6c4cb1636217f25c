// The JSON-RPC body decoder on any envelope body, through the bridge itself
// (over a pool that has no backend client to give): every body gets exactly
// one answer, a parse error, an invalid request or the pool's failure,
// according to what the body holds, and that answer encodes as valid JSON.
// A decoded call encodes and decodes back to itself, and the method split
// gives the parts before the first two dots. The body's "timeout" and "meta"
// are read by a bridge that lists meta names and one that lists none (which
// never reads "meta"): a bad one is an invalid request, nothing taken from the pool.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commons/json/reader.hpp"
#include "commons/json/scanner.hpp"
#include "commons/json/writer.hpp"
#include "protocol/jsonrpc/rpc.hpp"

namespace {

namespace rpc = gw::protocol::jsonrpc;

void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

bool operator==(const rpc::Request& a, const rpc::Request& b) {
    // Raw values come back compacted: only whether they are there is compared.
    return a.Method == b.Method && a.Params == b.Params && a.Meta.present() == b.Meta.present() &&
           a.Timeout.present() == b.Timeout.present();
}

// A "timeout" the bridge takes: a JSON integer above zero.
bool goodTimeout(std::string_view raw) {
    if (raw.empty() || raw.front() == '0') {
        return false;
    }
    for (char c : raw) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A pool that never has a client: every call that gets as far as the
// backend ends there, with the pool's text.
class emptyPool final : public gw::pool::Pool {
  public:
    int Available() override { return 0; }

    int Capacity() override { return 0; }

    void Destroy() override {}

    gw::Result<gw::pool::Client> Get() override {
        ++gets;
        return gw::Err("no backend client");
    }

    void Put(gw::pool::Client) override { check(false); }

    int gets = 0;
};

gw::protocol::Reply handle(rpc::handler& h, std::string body) {
    boost::asio::io_context io;
    gw::protocol::Reply reply;
    int replies = 0;
    boost::asio::co_spawn(io, h.Handle(std::move(body), {}),
                          [&](std::exception_ptr e, gw::protocol::Reply r) {
                              check(!e);
                              reply = std::move(r);
                              ++replies;
                          });
    io.run();
    check(replies == 1);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    rpc::Request req;
    const auto decoded = gw::json::Decode(body, req);

    for (const bool listed : {false, true}) {
        auto pool = std::make_shared<emptyPool>();
        rpc::CallSettings settings;
        if (listed) {
            settings.ForwardCallMeta = {"x-request-id", "authorization"};
        }
        rpc::handler h(pool, settings);
        const gw::protocol::Reply reply = handle(h, std::string(body));
        check(!reply.Body && reply.Err);
        std::string target;
        std::string method;
        const bool split = decoded && rpc::SplitMethod(req.Method, target, method);
        const bool badTimeout = split && req.Timeout.present() && !goodTimeout(req.Timeout.view());
        bool called = false;
        if (!decoded) {
            check(reply.Err->Code == rpc::ErrParse &&
                  reply.Err->Message == decoded.error().Error());
        } else if (!split) {
            check(reply.Err->Code == rpc::ErrInvalidRequest);
            check(req.Method.find('.') == std::string::npos);
        } else if (badTimeout) {
            check(reply.Err->Code == rpc::ErrInvalidRequest &&
                  reply.Err->Message.starts_with("invalid request: \"timeout\""));
        } else if (reply.Err->Code == rpc::ErrInvalidRequest) {
            // Only a bridge that reads "meta" refuses one, and only one that is there.
            check(listed && req.Meta.present());
            check(reply.Err->Message.starts_with("invalid request: \"meta\"") ||
                  reply.Err->Message.starts_with("invalid request: the call's metadata"));
        } else {
            check(reply.Err->Code == rpc::ErrInternal && pool->gets == 1);
            called = true;
            check(target.find('.') == std::string::npos && method.find('.') == std::string::npos);
            const std::string joined = target + "." + method;
            check(req.Method.compare(0, joined.size(), joined) == 0);
            check(req.Method.size() == joined.size() || req.Method[joined.size()] == '.');
        }
        if (!called) {
            check(pool->gets == 0);  // nothing asked of the pool
        }
        std::string wire;
        check(static_cast<bool>(gw::protocol::AppendError(wire, *reply.Err)));
        check(gw::json::scan::Whole(wire).has_value());
    }

    if (decoded) {
        const auto encoded = gw::json::Encode(req);
        check(encoded.has_value());
        rpc::Request again;
        check(gw::json::Decode(*encoded, again).has_value());
        check(again == req);

        // The reply body: any text as the result reads back as itself.
        const rpc::Response resp{req.Method};
        const auto out = gw::json::Encode(resp);
        check(out.has_value() && gw::json::scan::Whole(*out).has_value());
        rpc::Response back;
        check(gw::json::Decode(*out, back).has_value() && back.Result == resp.Result);
    }
    return 0;
}
