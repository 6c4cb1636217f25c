// End to end: the real gateway binary between a Boost.Beast WebSocket client
// and an in-process gRPC backend, both on loopback.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "support/fake_backend.hpp"
#include "support/free_port.hpp"
#include "support/ws_client.hpp"
#include "version.hpp"

namespace gw::test {
namespace {

using namespace std::chrono_literals;
using test::WsClient;

// Bounds both the wait for the gateway's address line and, in the start-up failure test, the wait
// for its exit.
constexpr auto startLimit = 10000ms;

// Both bars are always written and a comma goes only between params, so empty parts stay visible:
// an empty target and method give "||", and the params "", "b", "" give ",b,".
std::string join(const ServerInput& in) {
    std::string out = in.target() + "|" + in.method() + "|";
    for (int i = 0; i < in.params_size(); ++i) {
        out += (i > 0 ? "," : "") + in.params(i);
    }
    return out;
}

// The backend of most tests: answers "target|method|p1,p2"; target "Slow"
// answers after 20 s, "Missing" with NOT_FOUND, "Result" with params[0].
Behaviour standardBehaviour(const ServerInput& in) {
    if (in.target() == "Slow") {
        return {.Result = "slow", .Delay = 20000ms};
    }
    if (in.target() == "Missing") {
        return {.Status = {::grpc::StatusCode::NOT_FOUND, "no such target"}};
    }
    if (in.target() == "Invalid") {  // a result that is not valid UTF-8
        // Two separate faults: 0xff can't occur in UTF-8, and 0xc3 needs a continuation byte,
        // which "(" is not. The "(" also ends the hex escape; a hex digit there would be read as
        // part of it.
        return {.Result = "a\xff\xc3(b"};
    }
    // Lets a test choose the exact result text through its first param; without params the result
    // is empty.
    if (in.target() == "Result") {
        return {.Result = in.params_size() > 0 ? in.params(0) : ""};
    }
    return {.Result = join(in)};
}

// The gateway binary in a directory of its own, with a config.json naming
// its listen address and the backend.
class Gateway {
  public:
    // The config must be on disk before the process is created, so the process is made in the body
    // and not in the initializer list. poolJSON goes in as raw JSON, and when empty the "pool" key
    // is left out altogether.
    explicit Gateway(const std::string& backendAddr, const std::string& poolJSON = "")
        : port(freePort()) {
        dir.Write("config.json", R"({"server":{"Addr":"127.0.0.1:)" + std::to_string(port) +
                                     R"("},"gRpc":{"Addr":")" + backendAddr + "\"" +
                                     (poolJSON.empty() ? "" : ",\"pool\":" + poolJSON) + "}}");
        process = std::make_unique<Process>(dir.path, std::map<std::string, std::string>{});
    }

    // A process that didn't start fails at once, without using up the wait.
    bool Up() { return process->Started() && process->WaitForStderr("Address: ", startLimit); }

    // A connected client; retried while the listener is not up yet.
    std::unique_ptr<WsClient> Client() {
        // Up to 100 attempts with 20 ms between them, so about 2 s plus the time the connects
        // take. Each attempt uses a new WsClient, so nothing of a failed one carries over.
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto c = std::make_unique<WsClient>();
            if (!c->Connect(port)) {
                return c;
            }
            std::this_thread::sleep_for(20ms);
        }
        // Null means no attempt succeeded; callers check for it before they use the client.
        return nullptr;
    }

    // Members are destroyed in reverse order, so the process goes before the directory it was
    // given. Keep dir declared first.
    TempDir dir;
    unsigned short port;
    std::unique_ptr<Process> process;
};

// Takes the next message as the reply without matching ids, so no earlier call on this client may
// still be waiting for its answer. The checks are EXPECT because ASSERT can't be used in a
// function that returns a value; after a failure the caller still gets whatever data was read.
std::string call(WsClient& c, const std::string& envelope) {
    EXPECT_FALSE(c.Send(envelope));
    auto m = c.Read();
    EXPECT_FALSE(m.ec) << m.ec.message() << " for " << envelope;
    return m.data;
}

// Each test gets its own backend, gateway and connection, which is why tests can compare the
// backend's call count with exact numbers. On teardown the client goes first, then the gateway,
// then the backend.
class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the gateway exists, so no call can arrive ahead of the handler.
        backend.SetHandler(standardBehaviour);
        gateway = std::make_unique<Gateway>(backend.Address());
        ASSERT_TRUE(gateway->Up()) << gateway->process->Stderr();
        client = gateway->Client();
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // client unchecked.
        ASSERT_TRUE(client);
    }

    FakeBackend backend;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<WsClient> client;
};

struct Case {
    const char* name;
    std::string body;   // the envelope's body
    // Compared whole only when it ends in "}"; otherwise it is just the start of the reply. A new
    // prefix row must therefore not end in "}".
    std::string reply;  // the whole reply envelope expected for id 1
    // Whether the backend's call count must grow by one or stay as it was.
    bool reachesBackend;
};

TEST_F(E2E, BodiesAndReplies) {
    // Stops right before the error's value, so a row can add a full error or only its beginning.
    const std::string envErr = R"({"protocol":"jsonrpc","id":1,"error":)";
    // One dot is enough to pass: either side may be empty, and anything after a second dot is
    // dropped, so "Sensor.read.raw" calls "read". Keys match in any case, and the id inside the
    // body is ignored: the reply carries the envelope's 1, not 9. Values of the wrong type give
    // -32700, while a missing, null, empty or dotless method gives -32600.
    const std::vector<Case> cases = {
        {"with params", R"({"method":"Sensor.read","params":["7","celsius"]})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|7,celsius"}})", true},
        {"no params", R"({"method":"Sensor.read"})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|"}})", true},
        {"params null", R"({"method":"Sensor.read","params":null})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|"}})", true},
        {"null element", R"({"method":"Sensor.read","params":[null,"b",""]})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|,b,"}})", true},
        {"second dot dropped", R"({"method":"Sensor.read.raw","params":["1"]})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|1"}})", true},
        {"empty target", R"({"method":".read"})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"|read|"}})", true},
        {"empty method", R"({"method":"Sensor."})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor||"}})", true},
        {"both empty", R"({"method":"."})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"||"}})", true},
        {"key case", R"({"METHOD":"Sensor.read","jsonrpc":"2.0","id":9})",
         R"({"protocol":"jsonrpc","id":1,"body":{"result":"Sensor|read|"}})", true},
        {"empty result", R"({"method":"Result.x","params":[""]})",
         R"({"protocol":"jsonrpc","id":1,"body":{}})", true},
        {"not found", R"({"method":"Missing.x"})",
         envErr +
             R"({"code":-32000,"message":"rpc error: code = NotFound desc = no such target","data":{"code":5,"message":"no such target"}},"body":null})",
         true},
        {"param not a text", R"({"method":"Sensor.read","params":[1]})",
         envErr + R"({"code":-32700,"message":)", false},
        {"method not a text", R"({"method":7})", envErr + R"({"code":-32700,"message":)", false},
        {"array body", R"([1,2])", envErr + R"({"code":-32700,"message":)", false},
        {"text body", R"("Sensor.read")", envErr + R"({"code":-32700,"message":)", false},
        {"no dot", R"({"method":"read"})",
         envErr +
             R"({"code":-32600,"message":"invalid request: method \"read\" is not of the form Target.method"},"body":null})",
         false},
        {"no method", R"({"params":["1"]})",
         envErr +
             R"({"code":-32600,"message":"invalid request: method \"\" is not of the form Target.method"},"body":null})",
         false},
        {"empty object", R"({})",
         envErr + R"({"code":-32600,"message":"invalid request: method \"\")", false},
        {"method null", R"({"method":null})", envErr + R"({"code":-32600,"message":)", false},
        {"method empty", R"({"method":""})", envErr + R"({"code":-32600,)", false},
    };
    // All rows share one connection, so a row that made the gateway close it would fail the rows
    // after it too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend's record grows from row to row, so only the difference counts.
        const auto before = backend.Calls().size();
        std::string reply = call(*client, R"({"protocol":"jsonrpc","id":1,"body":)" + c.body + "}");
        if (c.reply.ends_with("}")) {
            EXPECT_EQ(reply, c.reply);
        } else {  // a reader's text we do not pin: the start, no data, body null
            // rfind with position 0 can match only at the start, which makes this a "starts with"
            // check.
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
            EXPECT_TRUE(reply.ends_with("\"},\"body\":null}")) << reply;
            EXPECT_EQ(reply.find("\"data\""), std::string::npos) << reply;
        }
        // Counted after the reply has come, when a forwarded call has already been through the
        // backend.
        EXPECT_EQ(backend.Calls().size(), before + (c.reachesBackend ? 1 : 0));
    }
}

TEST_F(E2E, CallsCarryTheGatewaysUserAgent) {
    EXPECT_EQ(call(*client, R"({"protocol":"jsonrpc","id":1,"body":{"method":"A.b"}})"),
              R"({"protocol":"jsonrpc","id":1,"body":{"result":"A|b|"}})");
    // Fatal, because back() on an empty list would be undefined.
    ASSERT_EQ(backend.Calls().size(), 1u);
    EXPECT_EQ(backend.Calls().back().UserAgent,
              "kavrilon-gateway/" + std::string(version::Version));
}

TEST_F(E2E, InvalidRequestKeepsTheConnection) {
    EXPECT_EQ(
        call(*client, R"({"protocol":"jsonrpc","id":1,"body":{"method":"read"}})"),
        R"({"protocol":"jsonrpc","id":1,"error":{"code":-32600,"message":"invalid request: method \"read\" is not of the form Target.method"},"body":null})");
    EXPECT_EQ(call(*client, R"({"protocol":"jsonrpc","id":2,"body":{"method":"A.b"}})"),
              R"({"protocol":"jsonrpc","id":2,"body":{"result":"A|b|"}})");
    // Only the second call may have reached the backend; the rejected one is answered by the
    // gateway itself.
    EXPECT_TRUE(backend.Calls().size() == 1);
}

TEST_F(E2E, ResultTextIsEscaped) {
    // The text crosses JSON twice: the gateway decodes these escapes, the backend returns the
    // plain text as its result, and the gateway escapes it again for the reply. Escapes in a raw
    // literal stay as typed, so the 0xff byte has to come from an ordinary literal.
    std::string body = R"({"method":"Result.x","params":[)";
    // The params travel as JSON text: write the result with JSON escapes.
    body += R"("a<b>&\"q\"\\\n\t\u0001 \u2028 \u2029 )";
    // Invalid UTF-8 inside the request's string: the reader turns it into
    // U+FFFD, which is valid text and travels as such.
    body += "\xff";
    body += R"( end"]})";
    std::string reply = call(*client, R"({"protocol":"jsonrpc","id":1,"body":)" + body + "}");
    EXPECT_EQ(
        reply,
        R"({"protocol":"jsonrpc","id":1,"body":{"result":"a\u003cb\u003e\u0026\"q\"\\\n\t\u0001 \u2028 \u2029 )"
        "\xef\xbf\xbd end\"}}");
}

TEST_F(E2E, InvalidUTF8FromTheBackend) {
    EXPECT_EQ(call(*client, R"({"protocol":"jsonrpc","id":1,"body":{"method":"Invalid.x"}})"),
              R"({"protocol":"jsonrpc","id":1,"body":{"result":"a\ufffd\ufffd(b"}})");
}

TEST_F(E2E, ConcurrentClientsGetEveryReplyPairedById) {
    constexpr int clients = 50;
    constexpr int callsPerClient = 20;
    std::atomic<int> good{0};
    // Each thread writes only its own element, so no lock is needed; the elements are read after
    // the joins.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            auto ws = gateway->Client();
            if (!ws) {
                failures[c] = "no connection";
                return;
            }
            // Send all calls at once; they are answered one after another.
            for (int i = 0; i < callsPerClient; ++i) {
                // The quoted tag serves as both the envelope id and the param. For client 3, call
                // 7, the reply must have the id "3-7" and the result "Echo|say|3-7", so a reply
                // paired with the wrong call or client shows up.
                std::string id = "\"" + std::to_string(c) + "-" + std::to_string(i) + "\"";
                if (ws->Send(R"({"protocol":"jsonrpc","id":)" + id +
                             R"(,"body":{"method":"Echo.say","params":[)" + id + "]}}")) {
                    failures[c] = "send failed";
                    return;
                }
            }
            std::set<std::string> seen;
            for (int i = 0; i < callsPerClient; ++i) {
                auto m = ws->Read(10s);
                if (m.ec) {
                    failures[c] = "read: " + m.ec.message();
                    return;
                }
                // The i-th reply must belong to the i-th call sent, so this checks the order as
                // well as the pairing.
                std::string tag = std::to_string(c) + "-" + std::to_string(i);
                std::string want = R"({"protocol":"jsonrpc","id":")" + tag +
                                   R"(","body":{"result":"Echo|say|)" + tag + R"("}})";
                if (m.data != want) {
                    failures[c] = "got " + m.data + " want " + want;
                    return;
                }
                seen.insert(tag);
            }
            if (seen.size() == callsPerClient) {
                good.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ(failures[c], "") << "client " << c;
    }
    EXPECT_EQ(good.load(), clients);
    // 50 clients times 20 calls is exactly 1000: none lost and none sent twice.
    EXPECT_EQ(backend.Calls().size(), static_cast<std::size_t>(clients * callsPerClient));
}

TEST_F(E2E, SlowCallDoesNotDelayAnotherClient) {
    ASSERT_FALSE(client->Send(R"({"protocol":"jsonrpc","id":1,"body":{"method":"Slow.x"}})"));
    // Wait until the slow call is at the backend, so the other call surely overlaps it.
    for (int i = 0; i < 200 && backend.Calls().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(backend.Calls().size(), 1u);
    // A second connection is needed, since calls on one connection are answered one at a time by
    // default. The slow reply is never read.
    auto other = gateway->Client();
    ASSERT_TRUE(other);
    // The slow call takes 20 s; this one is answered well within the read limit.
    EXPECT_EQ(call(*other, R"({"protocol":"jsonrpc","id":2,"body":{"method":"Fast.x"}})"),
              R"({"protocol":"jsonrpc","id":2,"body":{"result":"Fast|x|"}})");
}

TEST_F(E2E, DebugPagesFromLoopback) {
    // One successful and one failed call, so that the requests page has both a normal entry and a
    // NotFound to show.
    call(*client, R"({"protocol":"jsonrpc","id":1,"body":{"method":"Sensor.read"}})");
    call(*client, R"({"protocol":"jsonrpc","id":2,"body":{"method":"Missing.x"}})");
    namespace http = boost::beast::http;
    // The 11 is Beast's notation for HTTP/1.1. The request goes to the same port as the WebSocket
    // clients.
    http::request<http::string_body> req{http::verb::get, "/debug/requests", 11};
    req.set(http::field::host, "127.0.0.1");
    auto res = test::HTTPRequest(gateway->port, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("Sensor.read"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("Missing.x"), std::string::npos);
    EXPECT_NE(res.body().find("NotFound"), std::string::npos);
    EXPECT_NE(res.body().find("<svg"), std::string::npos);

    // The same request object is sent again with only its target changed.
    req.target("/debug/events");
    res = test::HTTPRequest(gateway->port, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("client connected"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("backend client created"), std::string::npos);
}

TEST(E2EBackend, DownThenUpInTheSameProcess) {
    unsigned short backendPort = 0;
    {
        // The gateway's config fixes the backend address before any backend runs, so the port must
        // be known in advance. The probe's destructor frees it at the end of this block.
        FakeBackend probe;  // learn a free port, then free it again
        backendPort = static_cast<unsigned short>(probe.Port());
    }
    Gateway gateway("127.0.0.1:" + std::to_string(backendPort));
    ASSERT_TRUE(gateway.Up()) << gateway.process->Stderr();
    auto client = gateway.Client();
    ASSERT_TRUE(client);
    const std::string unavailable =
        R"({"protocol":"jsonrpc","id":1,"error":{"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}},"body":null})";
    EXPECT_EQ(call(*client, R"({"protocol":"jsonrpc","id":1,"body":{"method":"A.b"}})"),
              unavailable);

    // Must take the very port written in the config, as the running gateway is not restarted.
    FakeBackend backend(backendPort);
    backend.SetHandler(standardBehaviour);
    // The connection retries by itself (1 s, then 1.6 s, ...): poll, bounded.
    std::string reply;
    // Up to 60 tries with 250 ms between them, at least 15 s in all, which leaves room for several
    // reconnects. Each call reads its reply before the next is sent, and reply keeps the last one,
    // so a failure shows the final error.
    for (int i = 0; i < 60; ++i) {
        reply = call(*client, R"({"protocol":"jsonrpc","id":2,"body":{"method":"A.b"}})");
        if (reply.find("\"result\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(reply, R"({"protocol":"jsonrpc","id":2,"body":{"result":"A|b|"}})");
}

TEST(E2EStartup, InvalidPoolCapacitiesEndStartUp) {
    // An initial capacity of 5 can't fit a maximum of 2. Up() is not called, because this gateway
    // is expected to exit and not to serve.
    Gateway gateway("127.0.0.1:1", R"({"InitialCapacity":5,"MaxCapacity":2})");
    ASSERT_TRUE(gateway.process->Started());
    auto status = gateway.process->Wait(startLimit);
    // The status is empty when the wait ran out, so it is checked before it is dereferenced.
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(gateway.process->Stderr().find("invalid capacity settings\n"), std::string::npos)
        << gateway.process->Stderr();
}

}  // namespace
}  // namespace gw::test
