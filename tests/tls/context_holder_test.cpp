// The listener's context holder: a reload reaches new handshakes only, a broken pair
// changes nothing, and Current is safe beside Reload.
#include "tls/context_holder.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tls/certs.hpp"
#include "tls/tls_peers.hpp"

namespace gw::tls {
namespace {

using test::runShell;
using test::TestCerts;

class Holder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log");
        usePair("server");
        auto made = NewListenerContexts(certFile, keyFile);
        ASSERT_TRUE(made) << made.error().Error();
        EXPECT_EQ(made->Warning, "");
        holder = made->Holder;
    }

    // Puts the pair NAME.pem/NAME.key where the holder reads its files, as an operator
    // renewing a certificate does.
    void usePair(const std::string& name) const {
        std::filesystem::copy_file(certs.Path(name + ".pem"), certFile.Path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(certs.Path(name + ".key"), keyFile.Path,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The serial of the certificate a new openssl s_client handshake sees.
    std::string servedToNewClient(unsigned short port) const {
        auto ran =
            runShell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                     certs.Path("ca.pem") + " -verify_return_error -alpn http/1.1 </dev/null");
        EXPECT_EQ(ran.Status, 0) << ran.Output;
        return test::serialIn(certs.dir, ran.Output);
    }

    // An in-process client trusting the test CA, which stays connected.
    std::unique_ptr<test::TlsClient> connect(unsigned short port) {
        auto client = std::make_unique<test::TlsClient>(clientContext);
        const auto ec = client->Connect(port);
        EXPECT_FALSE(ec) << ec.message();
        return client;
    }

    TestCerts certs;
    File certFile{"server.CertFile", certs.Path("live.pem")};
    File keyFile{"server.KeyFile", certs.Path("live.key")};
    std::shared_ptr<ContextHolder> holder;
    boost::asio::ssl::context clientContext = [this] {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        ctx.load_verify_file(certs.Path("ca.pem"));
        ctx.set_verify_mode(boost::asio::ssl::verify_peer);
        return ctx;
    }();
};

TEST_F(Holder, ReloadReachesNewHandshakesOnly) {
    test::EchoServer server([this]() -> boost::asio::ssl::context& { return holder->Current(); });
    EXPECT_EQ(servedToNewClient(server.Port()), "1001");
    auto before = connect(server.Port());  // the server's second connection
    EXPECT_EQ(before->Echo("ping"), "ping");

    usePair("server2");
    auto reloaded = holder->Reload();
    ASSERT_TRUE(reloaded) << reloaded.error().Error();
    EXPECT_EQ(*reloaded, "");
    EXPECT_EQ(servedToNewClient(server.Port()), "1002");

    // The connection from before the reload keeps its certificate and goes on serving.
    EXPECT_EQ(server.ServedSerial(1), "1001");
    EXPECT_EQ(before->Echo("still here"), "still here");
    auto after = connect(server.Port());
    EXPECT_EQ(after->Echo("pong"), "pong");
    EXPECT_EQ(server.ServedSerial(3), "1002");
}

TEST_F(Holder, BrokenPairKeepsThePreviousOne) {
    test::EchoServer server([this]() -> boost::asio::ssl::context& { return holder->Current(); });
    const auto* first = &holder->Current();

    struct Row {
        std::string what;
        std::function<void()> breakIt;
        std::string err;  // the start of the reload's error
    };

    const std::vector<Row> rows = {
        {"garbage for the key", [this] { certs.dir.Write("live.key", "not a key"); },
         "server.KeyFile \"" + keyFile.Path + "\": holds no PEM private key"},
        {"a key that does not match",
         [this] {
             usePair("server");
             std::filesystem::copy_file(certs.Path("server2.key"), keyFile.Path,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "server.KeyFile \"" + keyFile.Path + "\": the key does not match the certificate"},
        {"the certificate gone", [this] { std::filesystem::remove(certFile.Path); },
         "server.CertFile \"" + certFile.Path + "\": No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.breakIt();
        auto reloaded = holder->Reload();
        ASSERT_FALSE(reloaded);
        EXPECT_TRUE(reloaded.error().Error().starts_with(row.err)) << reloaded.error().Error();
        EXPECT_EQ(&holder->Current(), first);
        EXPECT_EQ(servedToNewClient(server.Port()), "1001");
    }
    // Mended, it reloads.
    usePair("expired");
    auto reloaded = holder->Reload();
    ASSERT_TRUE(reloaded) << reloaded.error().Error();
    EXPECT_NE(reloaded->find("expired on"), std::string::npos) << *reloaded;
    EXPECT_NE(&holder->Current(), first);
}

// Handshakes ask on every thread while reloads replace the context: each ask gets a
// context that was loaded and can make a stream (under TSan: the two sides agree).
TEST_F(Holder, CurrentBesideReload) {
    std::set<SSL_CTX*> loaded{holder->Current().native_handle()};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> askers;
    askers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (!stop.load()) {
                // A stream made from it right now: what a handshake does.
                SSL* ssl = SSL_new(holder->Current().native_handle());
                if (ssl == nullptr) {
                    ++bad;
                }
                SSL_free(ssl);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        usePair(i % 2 == 0 ? "server2" : "server");
        auto reloaded = holder->Reload();
        ASSERT_TRUE(reloaded) << reloaded.error().Error();
        loaded.insert(holder->Current().native_handle());
    }
    stop = true;
    for (auto& t : askers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(loaded.size(), 2U);
}

}  // namespace
}  // namespace gw::tls
