// The JSON-RPC bridge with a fake pool and with the real pool against an in-process backend.
#include "protocol/jsonrpc/rpc.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool/grpc/service.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/status_details.hpp"
#include "support/fake_backend.hpp"

namespace gw::protocol::jsonrpc {
namespace {

using namespace std::chrono_literals;
using server_grpc::ExecResult;

// A backend client that records its inputs and options and answers with a set result.
class FakeClient final : public server_grpc::KavrilonApiServerClient {
  public:
    boost::asio::awaitable<ExecResult> Exec(ServerInput in,
                                            server_grpc::CallOptions opts) override {
        inputs.push_back(std::move(in));
        options.push_back(std::move(opts));
        co_return answer;
    }

    ExecResult answer;
    std::vector<ServerInput> inputs;
    std::vector<server_grpc::CallOptions> options;
};

// A pool of one fake client that counts what is taken and handed back.
class FakePool final : public pool::Pool {
  public:
    int Available() override { return taken == returned ? 1 : 0; }

    int Capacity() override { return 1; }

    void Destroy() override {}

    Result<pool::Client> Get() override {
        if (!failure.Error().empty()) {
            return failure;
        }
        ++taken;
        return pool::Client(client);
    }

    void Put(pool::Client c) override {
        EXPECT_EQ(c.get(), client.get());
        ++returned;
    }

    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    Err failure;
    int taken = 0;
    int returned = 0;
};

std::string wire(const Reply& r) {
    EXPECT_FALSE(r.Body && r.Err) << "never both";
    if (r.Err) {
        std::string out;
        EXPECT_TRUE(AppendError(out, *r.Err));
        return out;
    }
    return r.Body.value_or("<none>");
}

std::string handle(Handler& h, std::string body, CallContext ctx = {}) {
    return wire(test::RunAwaitable(h.Handle(std::move(body), std::move(ctx))));
}

struct Case {
    const char* name;
    std::string body;
    std::string reply;            // exact, or a prefix when it does not end with '}'
    std::vector<std::string> in;  // target, method, params... when the backend is called
};

TEST(Bridge, BodiesAndReplies) {
    const std::vector<Case> cases = {
        {"params",
         R"({"method":"Sensor.read","params":["7","celsius"]})",
         R"({"result":"ok"})",
         {"Sensor", "read", "7", "celsius"}},
        {"no params", R"({"method":"Sensor.read"})", R"({"result":"ok"})", {"Sensor", "read"}},
        {"params null",
         R"({"method":"Sensor.read","params":null})",
         R"({"result":"ok"})",
         {"Sensor", "read"}},
        {"null element",
         R"({"method":"A.b","params":[null,"x",""]})",
         R"({"result":"ok"})",
         {"A", "b", "", "x", ""}},
        {"rest dropped",
         R"({"method":"Sensor.read.raw","params":["1"]})",
         R"({"result":"ok"})",
         {"Sensor", "read", "1"}},
        {"empty target", R"({"method":".read"})", R"({"result":"ok"})", {"", "read"}},
        {"empty method", R"({"method":"Sensor."})", R"({"result":"ok"})", {"Sensor", ""}},
        {"both empty", R"({"method":"."})", R"({"result":"ok"})", {"", ""}},
        {"key case, extra keys",
         R"( {"METHOD":"Sensor.read","jsonrpc":"2.0","id":3} )",
         R"({"result":"ok"})",
         {"Sensor", "read"}},
        {"param number",
         R"({"method":"Sensor.read","params":[1]})",
         R"({"code":-32700,"message":)",
         {}},
        {"method number", R"({"method":7})", R"({"code":-32700,"message":)", {}},
        {"array", R"([])", R"({"code":-32700,"message":)", {}},
        {"text", R"("Sensor.read")", R"({"code":-32700,"message":)", {}},
        {"invalid JSON", R"({"method":)", R"({"code":-32700,"message":)", {}},
        {"trailing value", R"({"method":"A.b"} {})", R"({"code":-32700,"message":)", {}},
        {"no dot",
         R"({"method":"read"})",
         R"({"code":-32600,"message":"invalid request: method \"read\" is not of the form Target.method"})",
         {}},
        {"no method",
         R"({"params":["1"]})",
         R"({"code":-32600,"message":"invalid request: method \"\" is not of the form Target.method"})",
         {}},
        {"empty object", R"({})", R"({"code":-32600,"message":"invalid request: method \"\")", {}},
        {"method null", R"({"method":null})", R"({"code":-32600,)", {}},
        {"body null", R"(null)", R"({"code":-32600,)", {}},
        {"method with markup",
         R"({"method":"<x>"})",
         R"({"code":-32600,"message":"invalid request: method \"\u003cx\u003e\" is not of the form Target.method"})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<FakePool>();
        p->client->answer.Output.set_result("ok");
        handler h(p);
        std::string reply = handle(h, c.body);
        if (c.reply.ends_with("}")) {
            EXPECT_EQ(reply, c.reply);
        } else {
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
            EXPECT_EQ(reply.find("\"data\""), std::string::npos) << reply;
        }
        // A client is taken only for a call, and always handed back.
        EXPECT_EQ(p->taken, c.in.empty() ? 0 : 1);
        EXPECT_EQ(p->returned, p->taken);
        if (!c.in.empty()) {
            ASSERT_EQ(p->client->inputs.size(), 1u);
            const ServerInput& in = p->client->inputs[0];
            std::vector<std::string> got = {in.target(), in.method()};
            got.insert(got.end(), in.params().begin(), in.params().end());
            EXPECT_EQ(got, c.in);
        }
    }
}

TEST(Bridge, BackendOutcomes) {
    server_grpc::StatusInfo withDetails{
        3, "bad", {{"type.googleapis.com/x.Y", "\x01\x02"}, {"", ""}}};

    struct Outcome {
        const char* name;
        ExecResult answer;
        std::string reply;
    };

    const std::vector<Outcome> outcomes = {
        {"empty result", {{}, {}}, "{}"},
        {"escaping", {}, R"({"result":"a\u003cb\u003e\u0026\"\\\n\r\t\u0001\u2028\u2029\ufffd"})"},
        {"not found",
         {{5, "no such target", {}}, {}},
         R"({"code":-32000,"message":"rpc error: code = NotFound desc = no such target","data":{"code":5,"message":"no such target"}})"},
        {"unavailable",
         {{14, "grpc: the connection is unavailable", {}}, {}},
         R"({"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}})"},
        {"cancelled, empty message",
         {{1, "", {}}, {}},
         R"({"code":-32000,"message":"rpc error: code = Canceled desc = ","data":{"code":1}})"},
        {"code outside the range",
         {{20, "odd", {}}, {}},
         R"({"code":-32000,"message":"rpc error: code = Code(20) desc = odd","data":{"code":20,"message":"odd"}})"},
        {"details",
         {{3, "bad", server_grpc::EncodeStatusDetails(withDetails)}, {}},
         R"({"code":-32000,"message":"rpc error: code = InvalidArgument desc = bad","data":{"code":3,"message":"bad","details":[{"type_url":"type.googleapis.com/x.Y","value":"AQI="},{}]}})"},
    };
    for (auto o : outcomes) {
        SCOPED_TRACE(o.name);
        auto p = std::make_shared<FakePool>();
        if (std::string(o.name) == "escaping") {
            o.answer.Output.set_result("a<b>&\"\\\n\r\t\x01\xe2\x80\xa8\xe2\x80\xa9\xff");
        }
        p->client->answer = o.answer;
        handler h(p);
        EXPECT_EQ(handle(h, R"({"method":"A.b"})"), o.reply);
        EXPECT_EQ(p->taken, 1);
        EXPECT_EQ(p->returned, 1);
    }
}

TEST(Bridge, NoBackendClientGivesInternalError) {
    auto p = std::make_shared<FakePool>();
    p->failure = Err("ConnectionCreator is nil, can not create connection");
    handler h(p);
    EXPECT_EQ(handle(h, R"({"method":"A.b"})"),
              R"({"code":-32603,"message":"ConnectionCreator is nil, can not create connection"})");
    EXPECT_EQ(p->returned, 0);
}

TEST(Bridge, SplitMethod) {
    struct Row {
        std::string name, target, method;
        bool ok;
    };

    for (const auto& r : std::vector<Row>{{"A.b", "A", "b", true},
                                          {"A.b.c.d", "A", "b", true},
                                          {".", "", "", true},
                                          {"A..b", "A", "", true},
                                          {"Ab", "", "", false},
                                          {"", "", "", false}}) {
        std::string t, m;
        EXPECT_EQ(SplitMethod(r.name, t, m), r.ok) << r.name;
        EXPECT_EQ(t, r.target) << r.name;
        EXPECT_EQ(m, r.method) << r.name;
    }
}

// The real pool and backend client against an in-process backend: the
// client goes back to the pool after every kind of reply.
class BridgeWithBackend : public ::testing::Test {
  protected:
    PoolPtr makePool(const std::string& addr) {
        auto p = pool::grpcpool::New(1, 5, NewClientCreator(), NewConnectionCreator(addr));
        EXPECT_TRUE(p);
        return *p;
    }

    test::FakeBackend backend;
};

TEST_F(BridgeWithBackend, ClientReturnsToThePoolAfterEachReply) {
    auto p = makePool(backend.Address());
    handler h(p);
    backend.Set({.Result = "21.5"});
    EXPECT_EQ(handle(h, R"({"method":"Sensor.read","params":["7","celsius"]})"),
              R"({"result":"21.5"})");
    EXPECT_EQ(p->Available(), 1);
    ASSERT_EQ(backend.Calls().size(), 1u);
    EXPECT_EQ(backend.Calls()[0].Input.target(), "Sensor");

    backend.Set({.Status = {::grpc::StatusCode::NOT_FOUND, "no such target"}});
    EXPECT_EQ(
        handle(h, R"({"method":"Nope.x"})"),
        R"({"code":-32000,"message":"rpc error: code = NotFound desc = no such target","data":{"code":5,"message":"no such target"}})");
    EXPECT_EQ(p->Available(), 1);

    EXPECT_EQ(handle(h, R"({"method":"nodot"})").rfind(R"({"code":-32600,)", 0), 0u);
    EXPECT_EQ(p->Available(), 1);
    EXPECT_EQ(backend.Calls().size(), 2u);
}

TEST_F(BridgeWithBackend, BackendDownThenUp) {
    const int port = backend.Port();
    backend.Stop();
    auto p = makePool("127.0.0.1:" + std::to_string(port));
    handler h(p);
    EXPECT_EQ(
        handle(h, R"({"method":"A.b"})"),
        R"({"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}})");
    EXPECT_EQ(p->Available(), 1);

    test::FakeBackend again(port);
    again.Set({.Result = "back"});
    std::string reply;
    for (int i = 0; i < 60 && reply != R"({"result":"back"})"; ++i) {
        reply = handle(h, R"({"method":"A.b"})");
        EXPECT_EQ(p->Available(), 1);
        if (reply != R"({"result":"back"})") {
            std::this_thread::sleep_for(250ms);
        }
    }
    EXPECT_EQ(reply, R"({"result":"back"})");
}

}  // namespace
}  // namespace gw::protocol::jsonrpc
