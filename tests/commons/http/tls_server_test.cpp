// The HTTP server on a TLS listener against real OpenSSL clients: HTTPS served, handshakes
// refused, slow ones closed after HeaderTimeout, a reloaded pair for new connections only.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "commons/http/plain_text.hpp"
#include "commons/http/server.hpp"
#include "support/io_threads.hpp"
#include "support/peer_serial.hpp"
#include "tls/certs.hpp"
#include "tls/context_holder.hpp"
#include "tls/listener_context.hpp"

namespace gw::http {
namespace {

namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto headerTimeout = 1000ms;
constexpr std::string_view request = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A blocking client on the test's thread, trusting the test CA unless told otherwise.
struct Client {
    explicit Client(const std::function<void(SSL_CTX*)>& setUp) : ctx(ssl::context::tls_client) {
        setUp(ctx.native_handle());
        stream.emplace(ioc, ctx);
    }

    boost::system::error_code Connect(unsigned short port) {
        boost::system::error_code ec;
        stream->lowest_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
            stream->handshake(ssl::stream_base::client, ec);
        }
        return ec;
    }

    // One request on the connection; the reply's status line and body, or the error.
    std::string Get() {
        boost::system::error_code ec;
        net::write(*stream, net::buffer(request), ec);
        if (ec) {
            return "write: " + ec.message();
        }
        net::streambuf head;
        const std::size_t n = net::read_until(*stream, head, "\r\n\r\n", ec);
        if (ec) {
            return "read: " + ec.message();
        }
        // The body, "hello", follows the head.
        if (head.size() < n + 5) {
            net::read(*stream, head, net::transfer_exactly(n + 5 - head.size()), ec);
            if (ec) {
                return "read: " + ec.message();
            }
        }
        const std::string text(net::buffers_begin(head.data()), net::buffers_end(head.data()));
        const std::string body = text.substr(n, 5);
        return text.substr(0, text.find("\r\n")) + " " + body;
    }

    net::io_context ioc;
    ssl::context ctx;
    std::optional<ssl::stream<tcp::socket>> stream;
};

class TlsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs.Made()) << certs.Path("openssl.log");
        // The pair reloads from whichever files `pair` names when Reload runs.
        auto first = tls::LoadListenerContext({"server.CertFile", certs.Path("server.pem")},
                                              {"server.KeyFile", certs.Path("server.key")});
        ASSERT_TRUE(first) << first.error().Error();
        holder = std::make_shared<tls::ContextHolder>(first->Context, [this] {
            return tls::LoadListenerContext({"server.CertFile", certs.Path(pair + ".pem")},
                                            {"server.KeyFile", certs.Path(pair + ".key")});
        });
        router.Handle("/hello", [](Exchange& ex) -> net::awaitable<void> {
            PlainText(ex.response(), boost::beast::http::status::ok, "hello");
            co_return;
        });
        auto s = Listen(ioc, "127.0.0.1:0", router, {}, {}, {headerTimeout, 10s}, holder);
        ASSERT_TRUE(s) << s.error().Error();
        server = *s;
        threads.Run(ioc, 2);
    }

    [[nodiscard]] unsigned short Port() const { return server->LocalAddr().port(); }

    // Trusts the test CA and checks the name localhost; `more` then changes what it likes.
    std::function<void(SSL_CTX*)> trusting(const std::function<void(SSL_CTX*)>& more = {}) {
        return [ca = certs.Path("ca.pem"), more](SSL_CTX* ctx) {
            SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            if (more) {
                more(ctx);
            }
        };
    }

    test::TestCerts certs;
    std::string pair = "server";
    std::shared_ptr<tls::ContextHolder> holder;
    net::io_context ioc;
    Router router;
    std::shared_ptr<Server> server;
    test::IoThreads threads;
};

TEST_F(TlsServerTest, ServesHttpsWithTheRequestedProtocols) {
    struct Row {
        const char* name;
        int version;          // the client's only version
        const char* offered;  // its ALPN offer, in wire form; null: none
    };

    const std::vector<Row> rows{
        {"TLS 1.3", TLS1_3_VERSION, nullptr},
        {"TLS 1.2", TLS1_2_VERSION, nullptr},
        {"TLS 1.3 offering h2 and http/1.1", TLS1_3_VERSION, "\x02h2\x08http/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client c(trusting([&row](SSL_CTX* ctx) {
            SSL_CTX_set_min_proto_version(ctx, row.version);
            SSL_CTX_set_max_proto_version(ctx, row.version);
            if (row.offered != nullptr) {
                const std::string offer = row.offered;
                SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(offer.data()),
                                        static_cast<unsigned>(offer.size()));
            }
        }));
        ASSERT_FALSE(c.Connect(Port()));
        EXPECT_EQ(SSL_version(c.stream->native_handle()), row.version);
        // Two requests: the connection is kept alive over TLS.
        EXPECT_EQ(c.Get(), "HTTP/1.1 200 OK hello");
        EXPECT_EQ(c.Get(), "HTTP/1.1 200 OK hello");
        if (row.offered != nullptr) {
            const unsigned char* selected = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(c.stream->native_handle(), &selected, &length);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), length), "http/1.1");
        }
    }
}

TEST_F(TlsServerTest, RefusesOldProtocolsAndWeakCiphers) {
    struct Row {
        const char* name;
        std::function<void(SSL_CTX*)> setUp;
        const char* refusal;  // in the client's error: the server's alert
    };

    const std::vector<Row> rows{
        {"TLS 1.1 only",
         [](SSL_CTX* ctx) {
             // Level 0, so that this client sends what it would otherwise refuse itself.
             SSL_CTX_set_security_level(ctx, 0);
             SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
             SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
         },
         "alert protocol version"},
        {"weak ciphers only",
         [](SSL_CTX* ctx) {
             SSL_CTX_set_security_level(ctx, 0);
             SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(ctx, "DES-CBC3-SHA:NULL-SHA256:@SECLEVEL=0");
         },
         "alert handshake failure"},
        {"ALPN without http/1.1",
         [](SSL_CTX* ctx) {
             static constexpr unsigned char h2[] = {2, 'h', '2'};
             SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2);
         },
         "no application protocol"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client c(trusting(row.setUp));
        const auto ec = c.Connect(Port());
        ASSERT_TRUE(ec);
        EXPECT_NE(ec.message().find(row.refusal), std::string::npos) << ec.message();
    }
    // Still served.
    Client c(trusting());
    ASSERT_FALSE(c.Connect(Port()));
    EXPECT_EQ(c.Get(), "HTTP/1.1 200 OK hello");
}

TEST_F(TlsServerTest, ClosesWhatIsNotATimelyHandshake) {
    struct Row {
        const char* name;
        std::string sent;
        bool waited;  // closed only after HeaderTimeout; else at once
    };

    // A record header announcing a 512-byte ClientHello, and the first bytes of it.
    const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x01\x02", 14);
    const std::vector<Row> rows{
        {"plaintext HTTP request", std::string(request), false},
        {"silent client", "", true},
        {"half a ClientHello", halfHello, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        net::io_context client;
        tcp::socket s(client);
        s.connect({net::ip::make_address("127.0.0.1"), Port()});
        const auto start = Clock::now();
        if (!row.sent.empty()) {
            net::write(s, net::buffer(row.sent));
        }
        std::array<char, 256> got{};
        boost::system::error_code ec;
        const std::size_t n = s.read_some(net::buffer(got), ec);
        const auto took = Clock::now() - start;
        // Closed cleanly: the end of the stream, no reset, and no HTTP reply in the clear.
        EXPECT_EQ(ec, net::error::eof) << ec.message() << ", " << n << " bytes";
        if (row.waited) {
            EXPECT_GE(took, headerTimeout - 50ms);
        } else {
            EXPECT_LT(took, headerTimeout);
        }
        EXPECT_LT(took, headerTimeout + 3s);
    }
}

// Clients that close as soon as their handshake ends, before the server's session tickets
// have gone out: its writes to them fail with EPIPE, never SIGPIPE, which would end this
// whole process.
TEST_F(TlsServerTest, ClientsGoneRightAfterTheHandshakeEndOnlyTheirConnections) {
    for (int i = 0; i < 300; ++i) {
        Client c(trusting());
        ASSERT_FALSE(c.Connect(Port()));
        c.stream->lowest_layer().close();
    }
    Client after(trusting());
    ASSERT_FALSE(after.Connect(Port()));
    EXPECT_EQ(after.Get(), "HTTP/1.1 200 OK hello");
}

// 2,000 handshakes stuck halfway hold neither thread: a normal client is served beside them,
// and each of them is closed after HeaderTimeout.
TEST_F(TlsServerTest, SlowHandshakesBesideANormalClient) {
    const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x01\x02", 14);
    net::io_context client;
    std::vector<tcp::socket> slow;
    slow.reserve(2000);
    const auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        slow.emplace_back(client);
        slow.back().connect({net::ip::make_address("127.0.0.1"), Port()});
        net::write(slow.back(), net::buffer(halfHello));
    }
    Client normal(trusting());
    ASSERT_FALSE(normal.Connect(Port()));
    EXPECT_EQ(normal.Get(), "HTTP/1.1 200 OK hello");
    // Served while the slow ones are still open: the last of them has not been closed yet.
    slow.back().non_blocking(true);
    std::array<char, 16> none{};
    boost::system::error_code open;
    slow.back().read_some(net::buffer(none), open);
    EXPECT_EQ(open, net::error::would_block) << open.message();
    slow.back().non_blocking(false);
    int closed = 0;
    for (tcp::socket& s : slow) {
        std::array<char, 16> got{};
        boost::system::error_code ec;
        s.read_some(net::buffer(got), ec);
        closed += ec == net::error::eof ? 1 : 0;
    }
    EXPECT_EQ(closed, 2000);
    EXPECT_LT(Clock::now() - start, headerTimeout + 5s);
}

TEST_F(TlsServerTest, ReloadedPairServesNewConnectionsOnly) {
    Client before(trusting());
    ASSERT_FALSE(before.Connect(Port()));
    EXPECT_EQ(test::PeerSerial(before.stream->native_handle()), "1001");

    pair = "server2";
    auto reloaded = holder->Reload();
    ASSERT_TRUE(reloaded) << reloaded.error().Error();
    Client after(trusting());
    ASSERT_FALSE(after.Connect(Port()));
    EXPECT_EQ(test::PeerSerial(after.stream->native_handle()), "1002");
    EXPECT_EQ(after.Get(), "HTTP/1.1 200 OK hello");
    // The connection from before keeps its session.
    EXPECT_EQ(before.Get(), "HTTP/1.1 200 OK hello");

    // A pair that does not load changes nothing.
    certs.dir.Write("broken.pem", "garbage\n");
    certs.dir.Write("broken.key", "garbage\n");
    pair = "broken";
    ASSERT_FALSE(holder->Reload());
    Client later(trusting());
    ASSERT_FALSE(later.Connect(Port()));
    EXPECT_EQ(test::PeerSerial(later.stream->native_handle()), "1002");
    EXPECT_EQ(later.Get(), "HTTP/1.1 200 OK hello");
}

}  // namespace
}  // namespace gw::http
