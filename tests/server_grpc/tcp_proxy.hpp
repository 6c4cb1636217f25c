// A TCP relay on 127.0.0.1 in front of a backend, for tests that need the
// backend to vanish the way a killed process does: Kill() closes every relayed
// socket and the listener at once, without any goodbye at the HTTP/2 level.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace gw::test {

class TcpProxy {
  public:
    explicit TcpProxy(std::uint16_t targetPort)
        : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), target(targetPort) {
        accept();
        thread = std::thread([this] { io.run(); });
    }

    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    ~TcpProxy() {
        Kill();
        work.reset();
        thread.join();
    }

    [[nodiscard]] std::string Address() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }

    /// Closes the listener and every relayed connection; returns when done.
    void Kill() {
        std::promise<void> done;
        boost::asio::post(io, [this, &done] {
            boost::system::error_code ec;
            acceptor.close(ec);
            for (auto& s : sockets) {
                s->close(ec);
            }
            sockets.clear();
            done.set_value();
        });
        done.get_future().wait();
    }

  private:
    using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) {
                return;
            }
            auto client = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
            auto server = std::make_shared<boost::asio::ip::tcp::socket>(io);
            sockets.push_back(client);
            sockets.push_back(server);
            server->async_connect({boost::asio::ip::make_address("127.0.0.1"), target},
                                  [this, client, server](boost::system::error_code cec) {
                                      if (cec) {
                                          boost::system::error_code ignored;
                                          client->close(ignored);
                                          return;
                                      }
                                      pump(client, server);
                                      pump(server, client);
                                  });
            accept();
        });
    }

    void pump(const Socket& from, const Socket& to) {
        auto buffer = std::make_shared<std::array<char, 16384>>();
        from->async_read_some(
            boost::asio::buffer(*buffer),
            [this, from, to, buffer](boost::system::error_code ec, std::size_t n) {
                boost::system::error_code ignored;
                if (ec) {
                    to->close(ignored);
                    return;
                }
                boost::asio::async_write(
                    *to, boost::asio::buffer(*buffer, n),
                    [this, from, to, buffer](boost::system::error_code wec, std::size_t) {
                        if (wec) {
                            boost::system::error_code ignoredToo;
                            from->close(ignoredToo);
                            return;
                        }
                        pump(from, to);
                    });
            });
    }

    boost::asio::io_context io;
    // Keeps the io thread running after Kill, so that Kill can run again.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t target;
    std::vector<Socket> sockets;  // touched only on the io thread
    std::thread thread;
};

}  // namespace gw::test
