// The gateway binary with TLS settings: a pair that does not load stops start-up with
// "Config error", an expired one is a warning, and SIGHUP reloads the listener's pair, which
// new connections see while those already open are still served.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <signal.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "support/free_port.hpp"
#include "support/peer_serial.hpp"
#include "tls/certs.hpp"

namespace gw::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Bounds each wait separately, not a whole test, so a test with several waits can take several
// times as long before it fails.
constexpr auto startLimit = 10000ms;

// Whether a TCP connection to 127.0.0.1:port opens within the start-up time limit.
bool listening(unsigned short port) {
    namespace net = boost::asio;
    // The pause is in the loop's step, so the first try is made at once and later ones follow a
    // failure by 10 ms.
    for (auto until = std::chrono::steady_clock::now() + startLimit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        // Each try gets a new socket, as one whose connect failed is not fit for another attempt.
        // It closes at the end of the round, so a successful probe leaves no connection open.
        net::io_context ioc;
        net::ip::tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
            return true;
        }
    }
    return false;
}

// A TLS connection to 127.0.0.1:port trusting `ca`, as a client of the gateway sees it.
struct HttpsClient {
    explicit HttpsClient(const std::string& ca) {
        ctx.load_verify_file(ca);
        ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    }

    // Gives the first error met: when the TCP connect fails, the handshake is skipped and the
    // connect's error is returned. An error code converts to true on failure, so callers assert
    // false for success.
    boost::system::error_code Connect(unsigned short port) {
        boost::system::error_code ec;
        stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
            stream.handshake(boost::asio::ssl::stream_base::client, ec);
        }
        return ec;
    }

    // The serial of the certificate the gateway presented, in hex.
    std::string Serial() { return PeerSerial(stream.native_handle()); }

    // The status line of the reply to a GET of `/` (the gateway's 404) on the connection.
    std::string StatusLine() {
        boost::system::error_code ec;
        boost::asio::write(
            stream,
            boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")), ec);
        // The read may take in more than the first line, and the rest of the reply is dropped with
        // this string or left unread. Call this once per connection, since a second call could
        // start in the middle of the first reply.
        std::string head;
        if (!ec) {
            boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n", ec);
        }
        // Returning the error's text in place of the status line lets a failed comparison show
        // what went wrong.
        return ec ? ec.message() : head.substr(0, head.find("\r\n"));
    }

    boost::asio::io_context ioc;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    // Declared after ioc and ctx because it is built from both; members are destroyed in reverse
    // order, so it also goes before them.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{ioc, ctx};
};

// Runs the gateway as a separate process, set up through environment variables alone, and watches
// it through its exit status, its standard error and real connections.
class TlsStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log");
        certs.dir.Write("garbage.pem", "garbage\n");
        certs.dir.Mkdir("a-directory.pem");
    }

    // The gateway's environment: the two addresses, two io threads, and `more`.
    Env env(const Env& more) const {
        Env e{{"CONFIGURATOR_SERVER_ADDR", "127.0.0.1:" + std::to_string(freePort())},
              {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "127.0.0.1:1"},
              {"CONFIGURATOR_SERVER_THREADS", "2"}};
        // Entries in `more` replace the defaults of the same name, which is how the reload test
        // puts in a port it knows.
        for (const auto& [k, v] : more) {
            e[k] = v;
        }
        return e;
    }

    Env listener(const std::string& cert, const std::string& key) const {
        // An empty name gives an empty setting and not the directory's own path, so listener("",
        // "") stands for files that are not set.
        return {{"CONFIGURATOR_SERVER_TLS", "true"},
                {"CONFIGURATOR_SERVER_CERTFILE", cert.empty() ? "" : certs.Path(cert)},
                {"CONFIGURATOR_SERVER_KEYFILE", key.empty() ? "" : certs.Path(key)}};
    }

    std::string quoted(const std::string& name) const { return "\"" + certs.Path(name) + "\""; }

    TestCerts certs;
};

TEST_F(TlsStartup, FilesThatDoNotLoadStopStartUp) {
    struct Row {
        std::string what;
        Env settings;
        std::string line;  // the last line of standard error, after its time stamp
    };

    // With neither file set, the certificate is the one reported. The two backend rows leave the
    // listener's TLS settings out, so their errors can come only from the gRpc ones.
    const std::vector<Row> rows = {
        {"no files", listener("", ""), "Config error: server.CertFile is not set"},
        {"a missing certificate", listener("none.pem", "server.key"),
         "Config error: server.CertFile " + quoted("none.pem") + ": No such file or directory"},
        {"an unreadable certificate", listener("a-directory.pem", "server.key"),
         "Config error: server.CertFile " + quoted("a-directory.pem") + ": not a regular file"},
        {"garbage for a certificate", listener("garbage.pem", "server.key"),
         "Config error: server.CertFile " + quoted("garbage.pem") + ": holds no PEM certificate"},
        {"a key that does not match", listener("server.pem", "server2.key"),
         "Config error: server.KeyFile " + quoted("server2.key") +
             ": the key does not match the certificate in server.CertFile " + quoted("server.pem")},
        {"garbage for the backend's roots",
         {{"CONFIGURATOR_GRPC_SERVERCONFIG_TLS", "yes"},
          {"CONFIGURATOR_GRPC_SERVERCONFIG_CAFILE", certs.Path("garbage.pem")}},
         "Config error: gRpc.CaFile " + quoted("garbage.pem") + ": holds no PEM certificate"},
        {"a backend client certificate without its key",
         {{"CONFIGURATOR_GRPC_SERVERCONFIG_TLS", "yes"},
          {"CONFIGURATOR_GRPC_SERVERCONFIG_CERTFILE", certs.Path("client.pem")}},
         "Config error: gRpc.KeyFile is not set, but gRpc.CertFile is: a client certificate "
         "needs both"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        Process p(dir.path, env(row.settings));
        ASSERT_TRUE(p.Started());
        auto status = p.Wait(startLimit);
        // An empty result means the process had not ended within the limit, and there would be no
        // status to read below.
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 1);
        const std::string err = p.Stderr();
        // The space before the text parts it from the time stamp, and the match at the end of the
        // output makes sure nothing is logged after the error.
        EXPECT_TRUE(err.ends_with(" " + row.line + "\n")) << err;
        EXPECT_EQ(err.find("Address: "), std::string::npos) << "never listens: " << err;
    }
}

TEST_F(TlsStartup, ExpiredCertificateIsAWarning) {
    TempDir dir;
    Process p(dir.path, env(listener("expired.pem", "expired.key")));
    ASSERT_TRUE(p.Started());
    // This line is the sign that start-up got through the TLS settings. The search below does not
    // wait, so the warning has to be written by the time this line is seen.
    ASSERT_TRUE(p.WaitForStderr(", UseTLS: true\n", startLimit)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("TLS warning: server.CertFile " + quoted("expired.pem") +
                              ": the certificate CN=expired expired on "),
              std::string::npos)
        << p.Stderr();
    // A zero limit only asks whether the process has ended; false means it is still running.
    EXPECT_FALSE(p.Wait(0ms)) << "the service must keep running";
}

TEST_F(TlsStartup, HangupReloadsTheListenersPair) {
    // Copies a pair over live.pem and live.key. The gateway's settings keep naming these two
    // paths, so only the contents change between reloads. Both files have to be in place before
    // SIGHUP is sent, or the reload could read a certificate and a key that do not match.
    const auto use = [this](const std::string& name) {
        for (const char* ext : {".pem", ".key"}) {
            std::filesystem::copy_file(certs.Path(name + ext),
                                       certs.Path(std::string("live") + ext),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    };
    use("server");
    TempDir dir;
    // Chosen here rather than left to env, because the test itself has to connect to it.
    const unsigned short port = freePort();
    auto settings = listener("live.pem", "live.key");
    settings["CONFIGURATOR_SERVER_ADDR"] = "127.0.0.1:" + std::to_string(port);
    Process p(dir.path, env(settings));
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForStderr(", UseTLS: true\n", startLimit)) << p.Stderr();
    // SIGHUP's handler is in place once the gateway listens.
    ASSERT_TRUE(listening(port)) << p.Stderr();
    HttpsClient before(certs.Path("ca.pem"));
    ASSERT_FALSE(before.Connect(port)) << p.Stderr();
    EXPECT_EQ(before.Serial(), "1001");

    use("server2");
    ASSERT_EQ(::kill(p.Pid(), SIGHUP), 0);
    // A successful kill says only that the signal was sent. The log line shows that the reload is
    // done, so the next handshake can be expected to get the new certificate.
    ASSERT_TRUE(p.WaitForStderr("TLS certificate reloaded\n", startLimit)) << p.Stderr();
    HttpsClient after(certs.Path("ca.pem"));
    ASSERT_FALSE(after.Connect(port)) << p.Stderr();
    EXPECT_EQ(after.Serial(), "1002");
    EXPECT_EQ(after.StatusLine(), "HTTP/1.1 404 Not Found");
    // The connection from before the reload is still served, with its certificate.
    EXPECT_EQ(before.StatusLine(), "HTTP/1.1 404 Not Found");

    // Only the key is spoilt; live.pem still holds server2's certificate, so the error must name
    // the key's file.
    certs.dir.Write("live.key", "broken");
    ASSERT_EQ(::kill(p.Pid(), SIGHUP), 0);
    ASSERT_TRUE(
        p.WaitForStderr("TLS certificate reload failed, keeping the previous "
                        "certificate: server.KeyFile " +
                            quoted("live.key") + ": holds no PEM private key\n",
                        startLimit))
        << p.Stderr();
    HttpsClient kept(certs.Path("ca.pem"));
    ASSERT_FALSE(kept.Connect(port)) << p.Stderr();
    // Still server2's serial, from the last reload that worked, and not the 1001 of start-up.
    EXPECT_EQ(kept.Serial(), "1002");

    // Mended, the next SIGHUP loads it, with the warning of its expiry.
    use("expired");
    ASSERT_EQ(::kill(p.Pid(), SIGHUP), 0);
    // The earlier pairs gave no such warning, so this text can come only from the reload of the
    // expired one.
    ASSERT_TRUE(p.WaitForStderr("TLS warning: server.CertFile " + quoted("live.pem"), startLimit))
        << p.Stderr();
    EXPECT_FALSE(p.Wait(0ms)) << "the service must keep running";
}

}  // namespace
}  // namespace gw::test
