// An HTTP CONNECT proxy on 127.0.0.1 for tests: accepts a tunnel to any
// address, records each CONNECT request line, and relays bytes both ways.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace gw::test {

// Runs a small tunnel server on its own io_context, whose handlers all run on the single thread
// started by the constructor. Each accepted client gets a shared tunnel object; its request head
// is read, the target is dialled, and two relay loops then copy bytes, one per direction. Tests
// call the public methods from other threads, so the recorded request lines are the state guarded
// by the mutex. Destruction stops the context and cuts open tunnels without draining them.
class ConnectProxy {
  public:
    ConnectProxy() : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // Queued before the thread starts, since io.run() returns at once when it has no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }

    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    ~ConnectProxy() {
        io.stop();
        thread.join();
    }

    [[nodiscard]] std::string Address() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }

    [[nodiscard]] std::vector<std::string> Requests() const {
        std::lock_guard lock(mtx);
        return requests;
    }

  private:
    // Kept alive by the handlers that capture it: when the last one is gone, both sockets close.
    struct tunnel : std::enable_shared_from_this<tunnel> {
        explicit tunnel(boost::asio::io_context& io) : client(io), server(io) {}

        boost::asio::ip::tcp::socket client;
        boost::asio::ip::tcp::socket server;
        std::string head;
        std::array<char, 16384> up{};
        std::array<char, 16384> down{};
    };

    void accept() {
        auto t = std::make_shared<tunnel>(io);
        acceptor.async_accept(t->client, [this, t](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            // Rearmed first, so a failed request on this connection does not end accepting.
            accept();
            boost::asio::async_read_until(
                t->client, boost::asio::dynamic_buffer(t->head), "\r\n\r\n",
                [this, t](boost::system::error_code ec2, std::size_t n) {
                    if (ec2) {
                        return;
                    }
                    std::string line = t->head.substr(0, t->head.find("\r\n"));
                    {
                        // Recorded before dialling, so targets that cannot be reached are listed
                        // too, and a client that has seen the 200 finds its line here.
                        std::lock_guard lock(mtx);
                        requests.push_back(line);
                    }
                    // "CONNECT host:port HTTP/1.1"
                    auto target = line.substr(8, line.rfind(' ') - 8);
                    auto colon = target.rfind(':');
                    boost::asio::ip::tcp::resolver resolver(io);
                    boost::system::error_code rec;
                    auto eps =
                        resolver.resolve(target.substr(0, colon), target.substr(colon + 1), rec);
                    if (rec) {
                        return;
                    }
                    boost::asio::connect(t->server, eps, rec);
                    if (rec) {
                        boost::asio::write(
                            t->client,
                            boost::asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")),
                            rec);
                        return;
                    }
                    boost::asio::write(t->client,
                                       boost::asio::buffer(std::string(
                                           "HTTP/1.1 200 Connection established\r\n\r\n")),
                                       rec);
                    // The read may go past the blank line: with 50 bytes in head and n = 40, the
                    // last 10 already belong to the tunnel and must reach the server before
                    // relayed bytes.
                    std::string rest = t->head.substr(n);
                    if (!rest.empty()) {
                        boost::asio::write(t->server, boost::asio::buffer(rest), rec);
                    }
                    relay(t, t->client, t->server, t->up);
                    relay(t, t->server, t->client, t->down);
                });
        });
    }

    void relay(const std::shared_ptr<tunnel>& t, boost::asio::ip::tcp::socket& from,
               boost::asio::ip::tcp::socket& to, std::array<char, 16384>& buf) {
        // The next read starts only once the write is complete, so buf is never overwritten while
        // being sent. The references point into *t, which the captured t keeps alive.
        from.async_read_some(
            boost::asio::buffer(buf),
            [this, t, &from, &to, &buf](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                    boost::system::error_code ignored;
                    // Also aborts the opposite loop's pending read on this socket, and that loop
                    // then closes the other side.
                    to.close(ignored);
                    return;
                }
                boost::asio::async_write(
                    to, boost::asio::buffer(buf.data(), n),
                    [this, t, &from, &to, &buf](boost::system::error_code wec, std::size_t) {
                        if (!wec) {
                            relay(t, from, to, buf);
                        }
                    });
            });
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::thread thread;
    mutable std::mutex mtx;
    std::vector<std::string> requests;
};

}  // namespace gw::test
