// Calls over TLS to a grpcio server, straight and through a CONNECT proxy (TLS inside the
// tunnel): the server's own answer comes back, and the proxy saw only the tunnel's request.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "server_grpc/client.hpp"
#include "server_grpc/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "tls/backend_context.hpp"
#include "tls/certs.hpp"
#include "version.hpp"

namespace gw::server_grpc {
namespace {

using namespace std::chrono_literals;

std::string sourceDir() {
    const char* source = std::getenv("GW_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe): tests
    return source != nullptr ? source : "../..";
}

// grpcio with TLS (tests/tls/grpc_tls_server.py): it serves no method, so a call that
// reaches it over TLS and HTTP/2 gets its 12.
struct TlsServer {
    explicit TlsServer(const test::TestCerts& certs)
        : process(certs.dir.Mkdir("grpc"), {{"PATH", "/usr/bin:/bin"}}, "/usr/bin/python3",
                  {sourceDir() + "/tests/tls/grpc_tls_server.py", "--cert",
                   certs.Path("server.pem"), "--key", certs.Path("server.key")}) {
        if (process.WaitForStderr("listening on port ", 20s)) {
            std::smatch m;
            const std::string err = process.Stderr();
            if (std::regex_search(err, m, std::regex("listening on port (\\d+)"))) {
                Port = std::stoi(m[1]);
            }
        }
    }

    test::Process process;
    int Port = 0;
};

// As the gateway names itself; the client keeps a view of it.
const std::string userAgent = "kavrilon-gateway/" + std::string(version::Version);

TEST(Tls, CallsReachTheServerStraightAndInsideTheTunnel) {
    test::TestCerts certs;
    ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log");
    TlsServer server(certs);
    ASSERT_NE(server.Port, 0) << server.process.Stderr();
    auto loaded = tls::LoadBackendContext({{"gRpc.CaFile", certs.Path("ca.pem")}, {}, {}});
    ASSERT_TRUE(loaded) << loaded.error().Error();
    test::ConnectProxy proxy;

    struct Row {
        const char* name;
        bool tunnel;
        std::string addr;  // one address a row, as each opens its own connection
    };

    const std::vector<Row> rows{
        {"straight", false, "localhost:" + std::to_string(server.Port)},
        {"through the proxy", true, "127.0.0.1:" + std::to_string(server.Port)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.tunnel) {
            setenv("grpc_proxy", ("http://" + proxy.Address()).c_str(),
                   1);  // NOLINT(concurrency-mt-unsafe)
        }
        auto client = NewKavrilonApiServerClient(
            OpenConnection(row.addr, {}, {loaded->Context, ""}), {.UserAgent = userAgent});
        ServerInput in;
        in.set_target("a");
        in.set_method("b");
        auto r = test::RunAwaitable(client->Exec(in));
        unsetenv("grpc_proxy");  // NOLINT(concurrency-mt-unsafe)
        EXPECT_EQ(r.Status.Code, 12) << r.Status.Message;
        EXPECT_EQ(proxy.Requests().size(), row.tunnel ? 1U : 0U);
    }
    ASSERT_EQ(proxy.Requests().size(), 1U);
    EXPECT_EQ(proxy.Requests()[0], "CONNECT " + rows[1].addr + " HTTP/1.1");
}

}  // namespace
}  // namespace gw::server_grpc
