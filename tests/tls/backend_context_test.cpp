// The backend's TLS context against real servers: grpcio with TLS and with mutual TLS, and
// openssl s_server without ALPN; and what loading the context refuses.
#include "tls/backend_context.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "support/free_port.hpp"
#include "tls/certs.hpp"
#include "tls/tls_peers.hpp"

namespace gw::tls {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::TestCerts;

// Every grpcio server command line starts from this path. Without GW_SOURCE_DIR the fallback is
// relative, so the script is then found only from a working directory two levels below the source
// root.
std::string sourceDir() {
    const char* source = std::getenv("GW_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe): tests
    return source != nullptr ? source : "../..";
}

// A grpcio server with TLS; the port it serves on, once it serves.
struct GrpcServer {
    // The two argument lists differ only in `--client-ca`, which gives the server the CA for
    // client certificates. The "-mtls" suffix keeps the directories of the two kinds apart:
    // "server" gives grpc-server or grpc-server-mtls.
    GrpcServer(const TestCerts& certs, const std::string& name, bool clientCert)
        : process(certs.dir.Mkdir("grpc-" + name + (clientCert ? "-mtls" : "")),
                  {{"PATH", "/usr/bin:/bin"}}, "/usr/bin/python3",
                  clientCert
                      ? std::vector<std::string>{sourceDir() + "/tests/tls/grpc_tls_server.py",
                                                 "--cert", certs.Path(name + ".pem"), "--key",
                                                 certs.Path(name + ".key"), "--client-ca",
                                                 certs.Path("ca.pem")}
                      : std::vector<std::string>{sourceDir() + "/tests/tls/grpc_tls_server.py",
                                                 "--cert", certs.Path(name + ".pem"), "--key",
                                                 certs.Path(name + ".key")}) {
        // A constructor cannot return a failure, so a server that does not report its port leaves
        // Port at 0 and each test asserts on that before it dials. The number is taken from
        // stderr: "listening on port 50051" gives 50051.
        if (process.WaitForStderr("listening on port ", 20s)) {
            std::smatch m;
            const std::string err = process.Stderr();
            if (std::regex_search(err, m, std::regex("listening on port (\\d+)"))) {
                Port = static_cast<unsigned short>(std::stoi(m[1]));
            }
        }
    }

    Process process;
    unsigned short Port = 0;
};

// openssl s_server with the test's server certificate and no ALPN at all.
struct PlainTlsServer {
    explicit PlainTlsServer(const TestCerts& certs)
        : Port(test::freePort()),
          process(certs.dir.Mkdir("s_server"), {{"PATH", "/usr/bin:/bin"}}, "/usr/bin/openssl",
                  {"s_server", "-accept", "127.0.0.1:" + std::to_string(Port), "-cert",
                   certs.Path("server.pem"), "-key", certs.Path("server.key"), "-www"}) {
        // Polls every 10 ms until s_server prints ACCEPT, for at most 10 s. The loop ends the same
        // way on success and on timeout, so the test looks for ACCEPT again before it uses the
        // port.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until &&
             process.Stdout().find("ACCEPT") == std::string::npos;) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // Must stay declared before `process`: members are initialised in declaration order, and the
    // command line of `process` already contains the port.
    unsigned short Port;
    Process process;
};

// GoogleTest builds a new fixture for each test, so each one gets its own certificates. The
// servers are locals of the test bodies and are destroyed before the fixture, so `certs` outlives
// the processes started with its files.
class Backend : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no server is started without
    // certificates.
    void SetUp() override { ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log"); }

    BackendFiles files(const std::string& ca, const std::string& cert = "",
                       const std::string& key = "") const {
        // An empty name stays an empty string instead of becoming a path, which is how a row
        // leaves a setting unset: files("") asks for the system's roots.
        auto path = [this](const std::string& name) {
            return name.empty() ? std::string() : certs.Path(name);
        };
        // Each path travels with the name of its setting, and the load errors expected below quote
        // both.
        return {
            {"gRpc.CaFile", path(ca)}, {"gRpc.CertFile", path(cert)}, {"gRpc.KeyFile", path(key)}};
    }

    // One connection with the context of `f` to `port` for `host`: the handshake's outcome
    // as CheckHandshake gives it ("ok" or the text), and the client for more.
    std::string dial(const BackendFiles& f, unsigned short port, const std::string& host,
                     std::unique_ptr<test::TlsClient>* keep = nullptr) {
        auto loaded = LoadBackendContext(f);
        if (!loaded) {
            // The prefixes "load: " and "prepare: " tell a failure before the handshake from the
            // handshake's own outcome, which is returned bare.
            return "load: " + loaded.error().Error();
        }
        auto client = std::make_unique<test::TlsClient>(*loaded->Context);
        std::string prepared = "ok";
        // The callback returns nothing, so a refusal from PrepareForHost is carried out in
        // `prepared`. It is looked at before `ec`, so it takes precedence over whatever the
        // connection did.
        const auto ec = client->Connect(port, [&](SSL* ssl) {
            if (auto r = PrepareForHost(ssl, host); !r) {
                prepared = r.error().Error();
            }
        });
        if (prepared != "ok") {
            return "prepare: " + prepared;
        }
        // Takes the SSL handle as well as `ec`, because an outcome can depend on more than the
        // error code: the server without h2 is refused over ALPN.
        auto checked = CheckHandshake(client->stream.native_handle(), ec);
        // The client is handed over after a failed check too, but not after the early returns
        // above, which leave `*keep` as it was. Callers should look at the outcome before they
        // dereference it.
        if (keep != nullptr) {
            *keep = std::move(client);
        }
        return checked ? "ok" : checked.error().Error();
    }

    TestCerts certs;
};

TEST_F(Backend, VerifiesTheServerItDials) {
    GrpcServer localhost(certs, "server", false);
    GrpcServer named(certs, "backend", false);
    PlainTlsServer noAlpn(certs);
    ASSERT_NE(localhost.Port, 0) << localhost.process.Stderr();
    ASSERT_NE(named.Port, 0) << named.process.Stderr();
    ASSERT_NE(noAlpn.process.Stdout().find("ACCEPT"), std::string::npos) << noAlpn.process.Stderr();

    struct Row {
        std::string what;
        unsigned short port;
        BackendFiles files;
        std::string host;  // gRpc.ServerName when set, else the host of gRpc.Addr
        std::string outcome;
    };

    const std::vector<Row> rows = {
        {"the test CA, by name", localhost.Port, files("ca.pem"), "localhost", "ok"},
        {"the test CA, by IP address", localhost.Port, files("ca.pem"), "127.0.0.1", "ok"},
        {"another CA", localhost.Port, files("other-ca.pem"), "localhost",
         "certificate verify failed: unable to get local issuer certificate"},
        {"the system's roots", localhost.Port, files(""), "localhost",
         "certificate verify failed: unable to get local issuer certificate"},
        {"a name the certificate does not have", localhost.Port, files("ca.pem"), "wrong.example",
         "certificate verify failed: hostname mismatch"},
        {"an address the certificate does not have", named.Port, files("ca.pem"), "127.0.0.1",
         "certificate verify failed: IP address mismatch"},
        {"ServerName: the certificate's name at another address", named.Port, files("ca.pem"),
         "backend.example", "ok"},
        {"no wildcard stands for a partial label", named.Port, files("ca.pem"), "x.backend.example",
         "certificate verify failed: hostname mismatch"},
        {"a server without h2", noAlpn.Port, files("ca.pem"), "localhost",
         "TLS: the backend selected no protocol by ALPN, where h2 is needed"},
        {"an empty host", localhost.Port, files("ca.pem"), "",
         "prepare: TLS: the backend's host name is empty"},
    };
    for (const Row& row : rows) {
        // The trace names the row in a failure message, and EXPECT lets the remaining rows run
        // after one fails.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(dial(row.files, row.port, row.host), row.outcome);
    }
}

// A server that requires a client certificate: with one the connection serves (the
// server's HTTP/2 SETTINGS arrive), without one the server ends it once it has asked.
TEST_F(Backend, MutualTls) {
    GrpcServer server(certs, "server", true);
    ASSERT_NE(server.Port, 0) << server.process.Stderr();

    std::unique_ptr<test::TlsClient> with;
    ASSERT_EQ(dial(files("ca.pem", "client.pem", "client.key"), server.Port, "localhost", &with),
              "ok");
    // Nine bytes are one HTTP/2 frame header: three of length, then type, flags and four of stream
    // identifier. Index 3 is therefore the type, and 0x4 is SETTINGS. The test writes nothing
    // first, so these bytes are what the server sends unasked.
    std::array<unsigned char, 9> frame{};
    boost::system::error_code ec;
    boost::asio::read(with->stream, boost::asio::buffer(frame), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(frame[3], 0x4) << "a SETTINGS frame first";

    // In TLS 1.3 the client's side of the handshake ends before the server has checked
    // the client's certificate: the refusal comes on the first read.
    std::unique_ptr<test::TlsClient> without;
    const std::string outcome = dial(files("ca.pem"), server.Port, "localhost", &without);
    // Either course is accepted: the handshake passes and the read has to fail, or the handshake
    // itself reports the refusal. Only `ec` counts in this read; `frame` is reused as space and
    // not examined.
    if (outcome == "ok") {
        boost::asio::read(without->stream, boost::asio::buffer(frame), ec);
        ASSERT_TRUE(ec) << "served without a client certificate";
        // OpenSSL's servers send the certificate_required alert; grpcio's just closes.
        const std::string why = ec.message();
        // "stream truncated" is Asio's error for a peer that closed the connection without a TLS
        // close_notify.
        EXPECT_TRUE(why.find("certificate required") != std::string::npos ||
                    why == "stream truncated")
            << why;
    } else {
        EXPECT_NE(outcome.find("TLS handshake failed: "), std::string::npos) << outcome;
    }
}

TEST_F(Backend, LoadsOrSaysWhatIsWrong) {
    // This file exists but holds no PEM, while none.pem is not written here, so the two CA file
    // rows reach different errors.
    certs.dir.Write("garbage.pem", "garbage");

    struct Row {
        std::string what;
        BackendFiles files;
        std::string err;      // empty: it loads
        std::string warning;  // part of it; empty: none
    };

    const std::string q = "\"";
    // Expected errors are compared whole, so the paths are put together at run time from the
    // fixture's directory. An expired client certificate is expected to load with a warning,
    // whereas a missing half of the pair or a key that does not match is an error.
    const std::vector<Row> rows = {
        {"system roots, no client certificate", files(""), "", ""},
        {"a CA file and a client certificate", files("ca.pem", "client.pem", "client.key"), "", ""},
        {"an expired client certificate", files("ca.pem", "expired.pem", "expired.key"), "",
         "expired on"},
        {"a certificate without its key", files("ca.pem", "client.pem", ""),
         "gRpc.KeyFile is not set, but gRpc.CertFile is: a client certificate needs both", ""},
        {"a key without its certificate", files("ca.pem", "", "client.key"),
         "gRpc.CertFile is not set, but gRpc.KeyFile is: a client certificate needs both", ""},
        {"a missing CA file", files("none.pem"),
         "gRpc.CaFile " + q + certs.Path("none.pem") + q + ": No such file or directory", ""},
        {"garbage for a CA file", files("garbage.pem"),
         "gRpc.CaFile " + q + certs.Path("garbage.pem") + q + ": holds no PEM certificate", ""},
        {"the client key of another certificate", files("ca.pem", "client.pem", "server.key"),
         "gRpc.KeyFile " + q + certs.Path("server.key") + q +
             ": the key does not match the certificate in gRpc.CertFile " + q +
             certs.Path("client.pem") + q,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto loaded = LoadBackendContext(row.files);
        if (row.err.empty()) {
            // ASSERT rather than EXPECT, because the next lines read `loaded->Warning`, which
            // needs a loaded value. The same holds for the error read in the other branch. A
            // failure here ends the test without the later rows.
            ASSERT_TRUE(loaded) << loaded.error().Error();
            if (row.warning.empty()) {
                EXPECT_EQ(loaded->Warning, "");
            } else {
                // Only a part is searched for, as the row gives just the start of the expiry text,
                // "expired on".
                EXPECT_NE(loaded->Warning.find(row.warning), std::string::npos) << loaded->Warning;
            }
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().Error(), row.err);
        }
    }
}

// Needs no server or fixture: the text is made from the verify code alone, with the same
// "certificate verify failed: " prefix that the dialled rows expect.
TEST(VerifyFailure, NamesOpenSslsReason) {
    EXPECT_EQ(VerifyFailureText(X509_V_ERR_CERT_HAS_EXPIRED),
              "certificate verify failed: certificate has expired");
}

}  // namespace
}  // namespace gw::tls
