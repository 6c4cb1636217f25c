// The JSON-RPC bridge with a fake pool and with the real pool against an in-process backend.
#include "protocol/jsonrpc/rpc.hpp"

#include <chrono>
#include <optional>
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
    // Finishes without suspending. The input and options are moved into the lists, while answer is
    // copied out, so one fake can serve several calls with the same result.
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
    // The one client is idle exactly when everything taken has come back.
    int Available() override { return taken == returned ? 1 : 0; }

    int Capacity() override { return 1; }

    void Destroy() override {}

    Result<pool::Client> Get() override {
        // An Err with empty text stands for no failure, so tests only set this field when Get
        // should fail. A failed Get leaves taken unchanged.
        if (!failure.Error().empty()) {
            return failure;
        }
        ++taken;
        return pool::Client(client);
    }

    void Put(pool::Client c) override {
        // The handler must hand back the very client it got, not some other one.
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

// Runs the coroutine to its end before returning, so the pool's counters and the recorded inputs
// are final when a test looks at them.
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
    // Code -32700 marks bodies that cannot be read as a call, and -32600 those that can but whose
    // method has no dot. A missing or null method counts as an empty one and falls in the second
    // group. "." passes, since the parts may be empty. A null parameter becomes an empty text, and
    // in "Sensor.read.raw" the third part is dropped.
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
        // A new pool for each row keeps the counts and recorded inputs of one body apart from the
        // next.
        auto p = std::make_shared<FakePool>();
        p->client->answer.Output.set_result("ok");
        handler h(p);
        std::string reply = handle(h, c.body);
        // Full replies end with a brace. Parse failures list only the start, because the rest of
        // the message is the parser's own wording.
        if (c.reply.ends_with("}")) {
            EXPECT_EQ(reply, c.reply);
        } else {
            // rfind with position 0 tries the match only at the start, so a result of 0 means the
            // reply begins with the expected text.
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
            EXPECT_EQ(reply.find("\"data\""), std::string::npos) << reply;
        }
        // A client is taken only for a call, and always handed back.
        EXPECT_EQ(p->taken, c.in.empty() ? 0 : 1);
        EXPECT_EQ(p->returned, p->taken);
        if (!c.in.empty()) {
            // Stops the row here if the backend was not called, since the next line reads the
            // first element.
            ASSERT_EQ(p->client->inputs.size(), 1u);
            const ServerInput& in = p->client->inputs[0];
            // Target, method and parameters are laid out in one list so that a single comparison
            // covers their values, number and order.
            std::vector<std::string> got = {in.target(), in.method()};
            got.insert(got.end(), in.params().begin(), in.params().end());
            EXPECT_EQ(got, c.in);
        }
    }
}

// What a call sends besides its input: metadata from the connection and the
// body, and a deadline from the settings and the body.
TEST(Bridge, CallOptionsReachTheClient) {
    // With no names listed and no CallTimeout, neither meta nor a deadline reaches the client
    // unless something else supplies it.
    const CallSettings none;
    // Lists two names and sets the timeout to 0s, which means no limit: the rows using it expect
    // no deadline.
    const CallSettings meta{{"x-request-id", "authorization"}, 0s};
    // Holds authorization besides the cookie so that one row can replace a forwarded value with
    // the call's own.
    const Metadata cookie = {{"cookie", "a=1; b=2"}, {"authorization", "Basic eA=="}};

    struct Row {
        const char* name;
        CallSettings settings;
        // When absent, the context keeps its null pointer, as for a connection that forwards
        // nothing.
        std::optional<Metadata> forwarded;
        std::string body;
        Metadata meta;
        // When absent, the options must carry no deadline at all, not merely a long one.
        std::optional<std::chrono::milliseconds> limit;
    };

    // The shorter limit wins: 5s with a body timeout of 1500 gives 1500ms, and 1s with the same
    // body gives 1000ms. A number too large for 64 bits is cut to MaxCallTimeout and not refused.
    // Forwarded headers go out even when no name is listed, since the list restricts only the
    // body's meta. The size limit counts name and value bytes: "x-request-id" is 12, plus 8180 for
    // the value, which makes exactly 8192.
    const std::vector<Row> rows = {
        {"nothing set", none, std::nullopt, R"({"method":"A.b"})", {}, std::nullopt},
        {"meta ignored while no name is listed",
         none,
         std::nullopt,
         R"({"method":"A.b","meta":{"x-request-id":"r-17"}})",
         {},
         std::nullopt},
        {"meta not even read while no name is listed",
         none,
         std::nullopt,
         R"({"method":"A.b","meta":"\u0000 not an object"})",
         {},
         std::nullopt},
        {"listed names kept, others dropped, names in lower case",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":{"X-Request-Id":"r-17","authorization":"Bearer t","other":"x"}})",
         {{"x-request-id", "r-17"}, {"authorization", "Bearer t"}},
         std::nullopt},
        {"an empty object, spaces",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta": { } })",
         {},
         std::nullopt},
        {"spaces around members",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":{ "x-request-id" : "r" , "authorization":"" }})",
         {{"x-request-id", "r"}, {"authorization", ""}},
         std::nullopt},
        {"a later entry of a name wins",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":{"x-request-id":"1","X-REQUEST-ID":"2"}})",
         {{"x-request-id", "2"}},
         std::nullopt},
        {"escapes decoded",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":{"x-request\u002did":"r\u002d1 \"q\""}})",
         {{"x-request-id", "r-1 \"q\""}},
         std::nullopt},
        {"meta null is none",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":null})",
         {},
         std::nullopt},
        {"the key in any case",
         meta,
         std::nullopt,
         R"({"method":"A.b","META":{"x-request-id":"r"}})",
         {{"x-request-id", "r"}},
         std::nullopt},
        {"forwarded headers alone", none, cookie, R"({"method":"A.b","meta":{"cookie":"x"}})",
         cookie, std::nullopt},
        {"a call's entry wins over a forwarded header",
         meta,
         cookie,
         R"({"method":"A.b","meta":{"Authorization":"Bearer t","x-request-id":"r"}})",
         {{"cookie", "a=1; b=2"}, {"authorization", "Bearer t"}, {"x-request-id", "r"}},
         std::nullopt},
        {"metadata of exactly the limit",
         meta,
         std::nullopt,
         R"({"method":"A.b","meta":{"x-request-id":")" + std::string(8192 - 12, 'v') + R"("}})",
         {{"x-request-id", std::string(8192 - 12, 'v')}},
         std::nullopt},
        {"CallTimeout alone", {{}, 5s}, std::nullopt, R"({"method":"A.b"})", {}, 5000ms},
        {"the body's timeout alone",
         none,
         std::nullopt,
         R"({"method":"A.b","timeout":250})",
         {},
         250ms},
        {"the body's timeout under CallTimeout",
         {{}, 5s},
         std::nullopt,
         R"({"method":"A.b","timeout":1500})",
         {},
         1500ms},
        {"CallTimeout under the body's timeout",
         {{}, 1s},
         std::nullopt,
         R"({"method":"A.b","timeout":1500})",
         {},
         1000ms},
        {"timeout null is none",
         none,
         std::nullopt,
         R"({"method":"A.b","timeout":null})",
         {},
         std::nullopt},
        {"a huge timeout is the longest",
         none,
         std::nullopt,
         R"({"method":"A.b","timeout":123456789012345678901234567890})",
         {},
         MaxCallTimeout},
        {"a huge CallTimeout is the longest",
         {{}, std::chrono::seconds(4'000'000'000)},
         std::nullopt,
         R"({"method":"A.b"})",
         {},
         MaxCallTimeout},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = std::make_shared<FakePool>();
        p->client->answer.Output.set_result("ok");
        handler h(p, r.settings);
        CallContext ctx;
        if (r.forwarded) {
            ctx.Forwarded = std::make_shared<const Metadata>(*r.forwarded);
        }
        // The handler reads the clock somewhere between these two readings, so the deadline is
        // checked against a range. For a timeout of 250 it must lie from before + 250ms to after +
        // 250ms.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(handle(h, r.body, ctx), R"({"result":"ok"})");
        const auto after = std::chrono::steady_clock::now();
        // A fatal check, because the next line refers to the first element.
        ASSERT_EQ(p->client->options.size(), 1u);
        const server_grpc::CallOptions& opts = p->client->options[0];
        EXPECT_EQ(opts.Meta, r.meta);
        // Also fatal: the limits below read the deadline, which must exist by then.
        ASSERT_EQ(opts.Deadline.has_value(), r.limit.has_value());
        if (r.limit) {
            // Counted from when the call was read.
            EXPECT_GE(*opts.Deadline, before + *r.limit);
            EXPECT_LE(*opts.Deadline, after + *r.limit);
        }
        if (r.forwarded) {
            // The handler got a copy of ctx that shares this list, so merging the call's own
            // entries has to happen in a separate list. Changing the shared one would carry one
            // call's metadata into the next.
            EXPECT_EQ(*ctx.Forwarded, *r.forwarded) << "the connection's own list is left alone";
        }
    }
}

// A body whose meta or timeout cannot be sent is answered -32600 without a
// backend call, and the client stays.
TEST(Bridge, BadMetaOrTimeoutIsAnInvalidRequest) {
    const std::string badMeta =
        R"({"code":-32600,"message":"invalid request: \"meta\" is not an object of texts"})";
    const std::string badTimeout =
        R"({"code":-32600,"message":"invalid request: \"timeout\" is not a positive integer number of milliseconds"})";
    // The name appears in the reply in lower case, so "X-Other" is reported as "x-other". The
    // second literal uses the delimiter x because its text contains a bracket followed by a quote,
    // which would end a plain raw string early.
    auto badValue = [](const std::string& name) {
        return R"({"code":-32600,"message":"invalid request: \"meta\" member \")" + name +
               R"x(\" is not a valid header value (printable ASCII, no space at either end)"})x";
    };

    // The number is the size that was reached, not the excess over the limit.
    auto tooMuch = [](int bytes) {
        return R"({"code":-32600,"message":"invalid request: the call's metadata takes )" +
               std::to_string(bytes) + R"( bytes, over the limit of 8192"})";
    };

    struct Row {
        std::string body;
        std::string reply;
    };

    // Values are checked before unlisted names are dropped, so a bad value under "other" or
    // "X-Other" still fails the whole call. A timeout must be written as a plain integer: 1500.0
    // and 1e3 are refused although they are whole numbers. The sizes add up as 12 + 8181 = 8193
    // and 12 + 8000 + 13 + 8000 = 16025.
    const std::vector<Row> rows = {
        {R"({"method":"A.b","meta":"x"})", badMeta},
        {R"({"method":"A.b","meta":[]})", badMeta},
        {R"({"method":"A.b","meta":[{"x-request-id":"r"}]})", badMeta},
        {R"({"method":"A.b","meta":7})", badMeta},
        {R"({"method":"A.b","meta":true})", badMeta},
        {R"({"method":"A.b","meta":{"x-request-id":5}})", badMeta},
        {R"({"method":"A.b","meta":{"x-request-id":null}})", badMeta},
        {R"({"method":"A.b","meta":{"x-request-id":"r","other":{"a":"b"}}})", badMeta},
        {R"({"method":"A.b","meta":{"x-request-id":["r"]}})", badMeta},
        {R"({"method":"A.b","meta":{"x-request-id":"a\r\nX-Injected: 1"}})",
         badValue("x-request-id")},
        {R"({"method":"A.b","meta":{"authorization":"a\nb"}})", badValue("authorization")},
        {R"({"method":"A.b","meta":{"authorization":"a\u0000b"}})", badValue("authorization")},
        {R"({"method":"A.b","meta":{"authorization":"a\tb"}})", badValue("authorization")},
        {R"({"method":"A.b","meta":{"authorization":"\u007f"}})", badValue("authorization")},
        {R"({"method":"A.b","meta":{"authorization":" Bearer t"}})", badValue("authorization")},
        {R"({"method":"A.b","meta":{"x-request-id":"caf\u00e9"}})", badValue("x-request-id")},
        {R"({"method":"A.b","meta":{"X-Other":"\u0001"}})", badValue("x-other")},
        {R"({"method":"A.b","timeout":0})", badTimeout},
        {R"({"method":"A.b","timeout":-5})", badTimeout},
        {R"({"method":"A.b","timeout":1.5})", badTimeout},
        {R"({"method":"A.b","timeout":1500.0})", badTimeout},
        {R"({"method":"A.b","timeout":1e3})", badTimeout},
        {R"({"method":"A.b","timeout":"1500"})", badTimeout},
        {R"({"method":"A.b","timeout":true})", badTimeout},
        {R"({"method":"A.b","timeout":[1500]})", badTimeout},
        {R"({"method":"A.b","timeout":{}})", badTimeout},
        {R"({"method":"A.b","meta":{"x-request-id":")" + std::string(8192 - 11, 'v') + R"("}})",
         tooMuch(8193)},
        {R"({"method":"A.b","meta":{"x-request-id":")" + std::string(8000, 'v') +
             R"(","authorization":")" + std::string(8000, 'v') + R"("}})",
         tooMuch(16025)},
    };
    for (const Row& r : rows) {
        // Some bodies run to thousands of characters, so the trace shows only their beginning.
        SCOPED_TRACE(r.body.substr(0, 80));
        auto p = std::make_shared<FakePool>();
        // CallTimeout is set here, which shows that a bad body timeout is refused and does not
        // fall back to the 10 seconds.
        handler h(p, CallSettings{{"x-request-id", "authorization"}, 10s});
        EXPECT_EQ(handle(h, r.body), r.reply);
        // The body is checked before the pool is asked, so a bad one costs no client.
        EXPECT_EQ(p->taken, 0);
        EXPECT_TRUE(p->client->inputs.empty());
    }

    // Forwarded headers count towards the limit too.
    auto p = std::make_shared<FakePool>();
    handler h(p, CallSettings{{"x-request-id"}, 0s});
    const CallContext ctx{
        std::make_shared<const Metadata>(Metadata{{"cookie", std::string(8170, 'c')}})};
    // cookie takes 6 + 8170 bytes and the call's own entry 12 + 10, together 8198. Neither part is
    // over the limit alone.
    EXPECT_EQ(handle(h, R"({"method":"A.b","meta":{"x-request-id":"1234567890"}})", ctx),
              tooMuch(6 + 8170 + 12 + 10));
    EXPECT_EQ(p->taken, 0);
}

TEST(Bridge, BackendOutcomes) {
    // The first detail's bytes 01 02 come out as "AQI=" in base64. The second has neither a type
    // nor a value, and its empty members are left out, which gives {}.
    server_grpc::StatusInfo withDetails{
        3, "bad", {{"type.googleapis.com/x.Y", "\x01\x02"}, {"", ""}}};

    struct Outcome {
        const char* name;
        ExecResult answer;
        std::string reply;
    };

    // Every backend failure is answered with -32000, and the backend's own code goes into data. An
    // empty status message is left out of data but still ends the outer text, after "desc = ".
    // Code 20 has no name in gRPC, so it is written as Code(20).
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
    // Taken by value because the escaping row fills in its answer inside the loop.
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
        // The client goes back after a failed call just as after a good one; otherwise each
        // backend error would cost the pool one client.
        EXPECT_EQ(p->returned, 1);
    }
}

TEST(Bridge, NoBackendClientGivesInternalError) {
    auto p = std::make_shared<FakePool>();
    // The pool's own text reaches the caller unchanged, under code -32603 and without data.
    p->failure = Err("ConnectionCreator is nil, can not create connection");
    handler h(p);
    EXPECT_EQ(handle(h, R"({"method":"A.b"})"),
              R"({"code":-32603,"message":"ConnectionCreator is nil, can not create connection"})");
    // No client was obtained, so there is nothing to hand back and Put must not be called.
    EXPECT_EQ(p->returned, 0);
}

TEST(Bridge, SplitMethod) {
    struct Row {
        std::string name, target, method;
        bool ok;
    };

    // The first dot ends the target and the second ends the method: "A.b.c.d" gives A and b, and
    // "A..b" gives A with an empty method. Only a name without any dot is refused.
    for (const auto& r : std::vector<Row>{{"A.b", "A", "b", true},
                                          {"A.b.c.d", "A", "b", true},
                                          {".", "", "", true},
                                          {"A..b", "A", "", true},
                                          {"Ab", "", "", false},
                                          {"", "", "", false}}) {
        // New strings for each row, so the empty values expected after a refusal cannot be left
        // over from an earlier row.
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
        // The pool starts with one client and has one place in its queue, so Available is 1 again
        // only when the client used by a call really came back.
        auto p = pool::grpcpool::New(1, 5, NewClientCreator({.UserAgent = "kavrilon-gateway-test"}),
                                     NewConnectionCreator(addr));
        // Not an ASSERT, because gtest's fatal checks return without a value and this function has
        // to return one.
        EXPECT_TRUE(p);
        return *p;
    }

    // gtest builds a new fixture for each test, so the recorded calls start from none.
    test::FakeBackend backend;
};

TEST_F(BridgeWithBackend, ClientReturnsToThePoolAfterEachReply) {
    auto p = makePool(backend.Address());
    handler h(p);
    backend.Set({.Result = "21.5"});
    EXPECT_EQ(handle(h, R"({"method":"Sensor.read","params":["7","celsius"]})"),
              R"({"result":"21.5"})");
    EXPECT_EQ(p->Available(), 1);
    // Fatal, since the next line reads the first recorded call.
    ASSERT_EQ(backend.Calls().size(), 1u);
    EXPECT_EQ(backend.Calls()[0].Input.target(), "Sensor");

    // The gRPC code NOT_FOUND is 5, which comes back in data.code, while the outer code stays
    // -32000.
    backend.Set({.Status = {::grpc::StatusCode::NOT_FOUND, "no such target"}});
    EXPECT_EQ(
        handle(h, R"({"method":"Nope.x"})"),
        R"({"code":-32000,"message":"rpc error: code = NotFound desc = no such target","data":{"code":5,"message":"no such target"}})");
    EXPECT_EQ(p->Available(), 1);

    EXPECT_EQ(handle(h, R"({"method":"nodot"})").rfind(R"({"code":-32600,)", 0), 0u);
    EXPECT_EQ(p->Available(), 1);
    // Still two: the request without a dot was answered by the bridge and never reached the
    // backend.
    EXPECT_EQ(backend.Calls().size(), 2u);
}

TEST_F(BridgeWithBackend, BackendDownThenUp) {
    // Read while the backend is still running, so that a second one can later listen on the same
    // port.
    const int port = backend.Port();
    backend.Stop();
    // Nothing is listening now, and the pool still has to fill: creating the client does not need
    // a reachable backend, so the failure shows up only in the call.
    auto p = makePool("127.0.0.1:" + std::to_string(port));
    handler h(p);
    EXPECT_EQ(
        handle(h, R"({"method":"A.b"})"),
        R"({"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}})");
    // An unavailable backend does not make the pool drop the client; the same one is used again
    // below.
    EXPECT_EQ(p->Available(), 1);

    test::FakeBackend again(port);
    again.Set({.Result = "back"});
    std::string reply;
    // gRPC waits between attempts to reconnect, so calls may go on failing for a while after the
    // backend is back. The loop allows 60 tries with 250ms between them, about 15 seconds plus the
    // time of the calls.
    for (int i = 0; i < 60 && reply != R"({"result":"back"})"; ++i) {
        reply = handle(h, R"({"method":"A.b"})");
        // Checked on each try, so a client lost after any single failure would be noticed at once.
        EXPECT_EQ(p->Available(), 1);
        if (reply != R"({"result":"back"})") {
            std::this_thread::sleep_for(250ms);
        }
    }
    // The loop also ends when its tries run out, so the final reply is checked once more here.
    EXPECT_EQ(reply, R"({"result":"back"})");
}

}  // namespace
}  // namespace gw::protocol::jsonrpc
