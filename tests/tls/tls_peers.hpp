// The in-process ends of the TLS tests: an echo server whose handshakes use whatever context
// a function gives at that moment, and a blocking client.
#pragma once

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace gw::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

/// Listens on 127.0.0.1 (any port) on a thread of its own; each connection takes the
/// context `contextFor` gives when it arrives, shakes hands, then echoes what it reads
/// until the peer goes.
class EchoServer {
  public:
    explicit EchoServer(std::function<ssl::context&()> contextFor)
        : contextFor(std::move(contextFor)),
          acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread = std::thread([this] { ioc.run(); });
    }

    // The connections close with their streams, once the thread has stopped.
    ~EchoServer() {
        ioc.stop();
        thread.join();
    }

    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    EchoServer(EchoServer&&) = delete;
    EchoServer& operator=(EchoServer&&) = delete;

    [[nodiscard]] unsigned short Port() const { return acceptor.local_endpoint().port(); }

    /// Each handshake's outcome so far, in order: "ok" or the error's text.
    std::vector<std::string> Outcomes() {
        const std::lock_guard<std::mutex> lock(mtx);
        return outcomes;
    }

    /// The serial (hex, as openssl prints it) of the certificate the server side of
    /// connection `i` (in the order handshakes ended well) presents now.
    std::string ServedSerial(std::size_t i) {
        std::string serial;
        std::promise<void> done;
        net::post(ioc, [&] {
            if (i < good.size()) {
                X509* cert = SSL_get_certificate(good[i]->native_handle());
                if (cert != nullptr) {
                    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
                    char* hex = BN_bn2hex(bn);
                    serial = hex;
                    OPENSSL_free(hex);
                    BN_free(bn);
                }
            }
            done.set_value();
        });
        done.get_future().wait();
        return serial;
    }

  private:
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) {
                return;
            }
            auto stream = std::make_shared<TlsStream>(std::move(socket), contextFor());
            streams.push_back(stream);
            stream->async_handshake(ssl::stream_base::server,
                                    [this, stream](boost::system::error_code hs) {
                                        record(hs ? hs.message() : "ok");
                                        if (!hs) {
                                            good.push_back(stream);
                                            echo(stream);
                                        }
                                    });
            accept();
        });
    }

    void echo(const std::shared_ptr<TlsStream>& stream) {
        auto buf = std::make_shared<std::array<char, 1024>>();
        stream->async_read_some(
            net::buffer(*buf), [this, stream, buf](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                    return;
                }
                net::async_write(*stream, net::buffer(buf->data(), n),
                                 [this, stream, buf](boost::system::error_code wec, std::size_t) {
                                     if (!wec) {
                                         echo(stream);
                                     }
                                 });
            });
    }

    void record(std::string outcome) {
        const std::lock_guard<std::mutex> lock(mtx);
        outcomes.push_back(std::move(outcome));
    }

    std::function<ssl::context&()> contextFor;
    net::io_context ioc;
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<TlsStream>> streams;  // only on the server's thread
    std::vector<std::shared_ptr<TlsStream>> good;     // only on the server's thread
    std::mutex mtx;                                   // guards outcomes
    std::vector<std::string> outcomes;
    std::thread thread;
};

/// A blocking TLS client on the test's thread: connect, then `prepare` the SSL, then the
/// handshake, whose error is returned.
struct TlsClient {
    explicit TlsClient(ssl::context& ctx) : stream(ioc, ctx) {}

    boost::system::error_code Connect(unsigned short port,
                                      const std::function<void(SSL*)>& prepare = {}) {
        boost::system::error_code ec;
        stream.lowest_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (ec) {
            return ec;
        }
        if (prepare) {
            prepare(stream.native_handle());
        }
        stream.handshake(ssl::stream_base::client, ec);
        return ec;
    }

    /// Writes `text` and reads what comes back, up to its length; the error's text on failure.
    std::string Echo(const std::string& text) {
        boost::system::error_code ec;
        net::write(stream, net::buffer(text), ec);
        if (ec) {
            return "write: " + ec.message();
        }
        std::string back(text.size(), '\0');
        net::read(stream, net::buffer(back), ec);
        return ec ? "read: " + ec.message() : back;
    }

    net::io_context ioc;
    TlsStream stream;
};

}  // namespace gw::test
