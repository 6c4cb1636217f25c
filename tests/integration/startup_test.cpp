// The start-up sequence of the real binary: settings, output order, the HTTP
// side and the fatal exits.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "commons/http/client.hpp"
#include "integration/process.hpp"
#include "support/free_port.hpp"
#include "tls/certs.hpp"
#include "version.hpp"

namespace gw::test {
namespace {

using namespace std::chrono_literals;

// Each test starts the gateway as a child in a fresh directory and judges it from outside: by its
// exit status, the exact text it wrote and its replies on the port. Tests of a fatal setting wait
// for the exit and then match standard error. Tests of a running service wait for the address line
// first and connect only after it. Expected text is built as a regex from a timestamp pattern and
// quoted literals, and the shared base environment is changed per test. The limit here bounds each
// wait for an exit or for a log line.
constexpr auto startLimit = 10000ms;
// Already a regex, so it is joined on as it stands and not passed through quoteRegex. It ends in a
// space, so the entry's text follows it directly.
const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string quoteRegex(std::string_view text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The backend address has a valid form, so it passes the start-up check although these tests put
// no backend there. Callers add to the returned map or overwrite its entries before starting the
// child.
std::map<std::string, std::string> envFor(const std::string& addr) {
    return {{"CONFIGURATOR_SERVER_ADDR", addr},
            {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "127.0.0.1:1"}};
}

// One GET on a fresh connection, retried while the listener is not up yet.
std::optional<bhttp::response<bhttp::string_body>> get(
    unsigned short port, const std::string& target, std::optional<net::ip::address> source = {}) {
    const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    // The pause is the loop's step expression, so it runs only after a failed try. The deadline is
    // checked before a try, not during one.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        HttpClient c;
        if (c.Connect(server, source) && c.Get(target)) {
            // Once the request is sent, the result of the read is final: a failed read is
            // returned, not retried.
            return c.Read();
        }
    }
    return std::nullopt;
}

// A settings file that exists but is empty is fatal even though the environment holds usable
// settings. A missing file is not, as EnvironmentOnlyStartsAndServes shows.
TEST(Startup, EmptySettingsFileEndsWithConfigError) {
    TempDir dir;
    dir.Write("config.json", "");
    Process p(dir.path, envFor("127.0.0.1:" + std::to_string(freePort())));
    ASSERT_TRUE(p.Started());
    auto status = p.Wait(startLimit);
    ASSERT_TRUE(status) << "still running";
    // Wait reports death by a signal as 128 plus its number, so a crash cannot pass for the
    // orderly exit with 1.
    EXPECT_EQ(*status, 1);
    // One entry, no version lines before it.
    EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(prefix + "Config error\n"))) << p.Stderr();
}

// Every name that can never be sent as metadata, in either list, and a backend
// address list with an item that does not parse stop start-up with the setting
// and what is wrong; the process writes nothing else.
TEST(Startup, UnforwardableNamesAndBadBackendAddressesEndWithConfigError) {
    struct Row {
        const char* variable;
        std::string value;
        std::string text;  // after "Config error: "
    };

    const std::string headers = "gRpc.ForwardHeaders: ";
    const std::string meta = "gRpc.ForwardCallMeta: ";
    // Starts with the quote that closes the name, so a row adds only the opening one: headers +
    // "\"te" + connection gives gRpc.ForwardHeaders: "te" cannot be forwarded: a
    // connection-specific header.
    const std::string connection = "\" cannot be forwarded: a connection-specific header";
    // Messages repeat the name in the case it was given, while the check ignores case, as
    // "Grpc-Status" shows. Some lists put the bad item second, so a check that stops after the
    // first would fail here. Address items count from 1 and empty ones count too: in "a:1,,b:2"
    // the empty item is number 2.
    const std::vector<Row> rows = {
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[cookie, ':path']",
         headers + "\":path\" cannot be forwarded: an HTTP/2 pseudo-header"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[Connection]", headers + "\"Connection" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[keep-alive]", headers + "\"keep-alive" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[proxy-connection]",
         headers + "\"proxy-connection" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[Transfer-Encoding]",
         headers + "\"Transfer-Encoding" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[upgrade]", headers + "\"upgrade" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[te]", headers + "\"te" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[Host]", headers + "\"Host" + connection},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[content-type]",
         headers + "\"content-type\" cannot be forwarded: the gateway sets it itself"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[User-Agent]",
         headers + "\"User-Agent\" cannot be forwarded: the gateway sets it itself"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[grpc-timeout]",
         headers +
             "\"grpc-timeout\" cannot be forwarded: names beginning \"grpc-\" are reserved by "
             "gRPC"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[x-trace-bin]",
         headers +
             "\"x-trace-bin\" cannot be forwarded: names ending \"-bin\" are binary metadata"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "['x request']",
         headers +
             "\"x request\" cannot be forwarded: not a metadata name (letters, digits, '-', '_' "
             "and '.' only)"},
        {"CONFIGURATOR_GRPC_FORWARDHEADERS", "['']",
         headers + "\"\" cannot be forwarded: an empty name"},
        {"CONFIGURATOR_GRPC_FORWARDCALLMETA", "[authorization, Grpc-Status]",
         meta +
             "\"Grpc-Status\" cannot be forwarded: names beginning \"grpc-\" are reserved by gRPC"},
        {"CONFIGURATOR_GRPC_FORWARDCALLMETA", "[host]", meta + "\"host" + connection},
        {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "backend",
         "gRpc.Addr item 1 \"backend\": no port (host:port)"},
        {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "127.0.0.1:50051,127.0.0.2:0",
         "gRpc.Addr item 2 \"127.0.0.2:0\": the port is not a number from 1 to 65535"},
        {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "a:1,,b:2", "gRpc.Addr item 2 \"\": empty"},
        {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "::1:50051",
         "gRpc.Addr item 1 \"::1:50051\": an IPv6 address goes in brackets ([::1]:port)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.variable) + "=" + r.value);
        TempDir dir;
        auto env = envFor("127.0.0.1:" + std::to_string(freePort()));
        // Replaces the valid backend address in the address rows and adds a variable in the
        // others, so the setting under test is the only bad one.
        env[r.variable] = r.value;
        Process p(dir.path, env);
        ASSERT_TRUE(p.Started());
        auto status = p.Wait(startLimit);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 1);
        // regex_match must cover the whole of standard error, so one extra line fails the row. The
        // message needs quoting because some rows hold brackets, dots and parentheses.
        EXPECT_TRUE(std::regex_match(
            p.Stderr(), std::regex(prefix + quoteRegex("Config error: " + r.text) + "\n")))
            << p.Stderr();
    }
}

// The counterpart of the table above: ordinary names in mixed case are accepted, and the same name
// may stand in both lists. Reaching the address line proves it, since a config error ends the
// process before that line.
TEST(Startup, ForwardableNamesAndCallSettingsStart) {
    TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    auto env = envFor(addr);
    env["CONFIGURATOR_GRPC_FORWARDHEADERS"] = "[Cookie, Authorization, X-Forwarded-For]";
    env["CONFIGURATOR_GRPC_FORWARDCALLMETA"] = "[x-request-id, AUTHORIZATION]";
    env["CONFIGURATOR_GRPC_CALLTIMEOUT"] = "15";
    env["CONFIGURATOR_WEBSOCKET_MAXCONCURRENTCALLS"] = "8";
    Process p(dir.path, env);
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForStderr("Address: " + addr, startLimit)) << p.Stderr();
    // With a zero limit Wait only polls. An empty result means the child had not ended by then.
    EXPECT_FALSE(p.Wait(0ms)) << "the service must keep running";
}

TEST(Startup, EnvironmentOnlyStartsAndServes) {
    TempDir dir;
    const unsigned short port = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Process p(dir.path, envFor(addr));
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForStderr("Address: ", startLimit)) << p.Stderr();

    // A missing settings file is reported on standard output, not in the log, and start-up goes
    // on. The child learns of this directory only through its working directory.
    EXPECT_EQ(p.Stdout(),
              "Failed to find configuration " + (dir.path / "config.json").string() + "\n");

    // Version, web address, banner (its own entry, the prefix alone on its
    // line), the pool's line when there is a pool, then the address line.
    const std::string want = prefix + "Version: 1\\.0\\.0\n" +                     //
                             prefix + "Url: " + quoteRegex(version::Url) + "\n" +  //
                             prefix + quoteRegex(version::Banner) + "\n" +         //
                             "(" + prefix + "Client of GRPC is created\n)?" +      //
                             prefix + "Address: " + quoteRegex(addr) + ", UseTLS: false\n";
    // The pool's line is an optional group, so the match holds with or without it, but nothing
    // else may stand between the entries.
    EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(want))) << p.Stderr();

    struct Row {
        std::string target;
        const char* source;
        int status;
    };

    const Row rows[] = {
        {"/", "127.0.0.1", 404},
        {"/rpc/", "127.0.0.1", 404},
        {"/debug/requests", "127.0.0.1", 200},
        {"/debug/events", "127.0.0.1", 200},
        {"/debug/requests", "127.0.0.2", 401},
        {"/debug/events", "127.0.0.2", 401},
    };
    for (const Row& r : rows) {
        auto res = get(port, r.target, net::ip::make_address(r.source));
        ASSERT_TRUE(res) << r.target;
        EXPECT_EQ(res->result_int(), r.status) << r.target << " from " << r.source;
        if (r.status == 200) {
            EXPECT_EQ((*res)[bhttp::field::content_type], "text/html; charset=utf-8");
        } else if (r.status == 401) {
            EXPECT_EQ(res->body(), "not allowed");
        } else {
            EXPECT_EQ(res->body(), "404 page not found\n");
        }
    }
    EXPECT_FALSE(p.Wait(0ms)) << "the service must keep running";
}

// With the flag on, the log says so and the listener serves HTTPS only: a plain HTTP
// request gets no reply.
TEST(Startup, TlsFlagServesHttpsOnly) {
    TempDir dir;
    const unsigned short port = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto env = envFor(addr);
    env["CONFIGURATOR_SERVER_TLS"] = "yes";
    // The pair must load (tests/tls covers the pairs that do not).
    TestCerts certs;
    ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log");
    env["CONFIGURATOR_SERVER_CERTFILE"] = certs.Path("server.pem");
    env["CONFIGURATOR_SERVER_KEYFILE"] = certs.Path("server.key");
    Process p(dir.path, env);
    ASSERT_TRUE(p.Started());
    // Waiting for the whole line, newline included, also checks the flag: if it said false, this
    // text would never appear and the wait would fail.
    ASSERT_TRUE(p.WaitForStderr("Address: " + addr + ", UseTLS: true\n", startLimit)) << p.Stderr();

    // The gateway's 404 over TLS, its certificate verified against the test CA.
    const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(certs.Path("ca.pem"));
    // An asio client context does not verify the peer unless told to. With this, the handshake
    // below fails unless the certificate chains to the test CA.
    ctx.set_verify_mode(net::ssl::verify_peer);
    net::ssl::stream<tcp::socket> tls(ioc, ctx);
    boost::system::error_code ec;
    // The address line comes before the listener is bound, as ListenFailureIsFatalAfterAddressLine
    // shows, so the first connects may be refused.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        // Closing drops what a failed try left behind, and connect opens the socket again. The
        // error code of the close is overwritten by the connect, so after the loop ec holds the
        // last connect's result.
        tls.lowest_layer().close(ec);
        tls.lowest_layer().connect(server, ec);
        if (!ec) {
            break;
        }
    }
    ASSERT_FALSE(ec) << ec.message();
    tls.handshake(net::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(tls, req, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(tls, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 404);

    // Plain HTTP on the same port: closed without a reply.
    HttpClient plain;
    // Connecting and sending still succeed, because TLS begins only above TCP. The refusal shows
    // up in the read, which yields no response.
    ASSERT_TRUE(plain.Connect(server));
    ASSERT_TRUE(plain.Get("/"));
    EXPECT_FALSE(plain.Read());
}

TEST(Startup, ListenFailureIsFatalAfterAddressLine) {
    net::io_context ioc;
    // Port 0 lets the system pick a free port, and the acceptor listens on it at once. It must
    // outlive the loop, or the first row's address would be free again.
    tcp::acceptor busy(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::string busyAddr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());

    struct Row {
        std::string addr;
        std::string error;
    };

    // The first address fails at the bind, the others already when the address is taken apart: one
    // has no port, and 70000 is above 65535. All three are still logged as given before the error.
    const Row rows[] = {
        {busyAddr, "listen tcp " + busyAddr + ": bind: Address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
    };
    for (const Row& r : rows) {
        TempDir dir;
        Process p(dir.path, envFor(r.addr));
        ASSERT_TRUE(p.Started());
        auto status = p.Wait(startLimit);
        ASSERT_TRUE(status) << r.addr << " still running";
        EXPECT_EQ(*status, 1) << r.addr;
        // The leading [\s\S]* takes in the version lines and the banner; a plain dot would stop at
        // a newline. The error must directly follow the address line and be the last entry.
        const std::string want = R"([\s\S]*)" + prefix + "Address: " + quoteRegex(r.addr) +
                                 ", UseTLS: false\n" + prefix + quoteRegex(r.error) + "\n";
        EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(want))) << p.Stderr();
    }
}

}  // namespace
}  // namespace gw::test
