// A TCP relay on 127.0.0.1 in front of a backend, for tests that need the
// backend to vanish the way a killed process does: Kill() closes every relayed
// socket and the listener at once, without any goodbye at the HTTP/2 level.
// Retarget() sends the connections accepted from then on to another backend
// (two servers behind one address), and the relay notes the GOAWAY and
// RST_STREAM frames the backends send (Frames()) and those the client sends
// (ClientFrames()).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace gw::test {

/// A GOAWAY or RST_STREAM frame from a backend to the client.
struct H2Frame {
    std::uint8_t Type = 0;       // 0x7 GOAWAY, 0x3 RST_STREAM
    std::uint32_t Stream = 0;    // GOAWAY: the last stream id; RST_STREAM: the stream
    std::uint32_t Code = 0;      // the error code
    std::size_t Connection = 0;  // which relayed connection, in order of accept
};

class TcpProxy {
  public:
    static constexpr std::uint8_t Goaway = 0x7;
    static constexpr std::uint8_t RstStream = 0x3;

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

    /// The connections accepted from now on go to targetPort.
    void Retarget(std::uint16_t targetPort) { target = targetPort; }

    /// The GOAWAY and RST_STREAM frames the backends sent so far, in order per connection.
    [[nodiscard]] std::vector<H2Frame> Frames() const {
        std::lock_guard lock(framesMtx);
        return frames;
    }

    /// The GOAWAY and RST_STREAM frames the client sent so far, likewise.
    [[nodiscard]] std::vector<H2Frame> ClientFrames() const {
        std::lock_guard lock(framesMtx);
        return clientFrames;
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
            auto tap = std::make_shared<Tap>(Tap{{}, accepted, 0, &frames});
            // The client's bytes begin with the 24-byte connection preface.
            auto clientTap = std::make_shared<Tap>(Tap{{}, accepted++, 24, &clientFrames});
            server->async_connect(
                {boost::asio::ip::make_address("127.0.0.1"), target.load()},
                [this, client, server, tap, clientTap](boost::system::error_code cec) {
                    if (cec) {
                        boost::system::error_code ignored;
                        client->close(ignored);
                        return;
                    }
                    pump(client, server, clientTap);
                    pump(server, client, tap);
                });
            accept();
        });
    }

    // The frames of one direction of a connection, as they pass.
    struct Tap {
        std::string Pending;  // bytes of a frame not yet whole
        std::size_t Connection = 0;
        std::size_t Skip = 0;                  // bytes still to pass before the first frame
        std::vector<H2Frame>* Into = nullptr;  // guarded by framesMtx
    };

    using TapPtr = std::shared_ptr<Tap>;

    static std::uint32_t be(const std::string& s, std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8U) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
        }
        return v;
    }

    void note(Tap& tap, const char* data, std::size_t n) {
        std::size_t skipped = std::min(tap.Skip, n);
        tap.Skip -= skipped;
        tap.Pending.append(data + skipped, n - skipped);
        std::size_t at = 0;
        while (tap.Pending.size() - at >= 9) {
            std::size_t length = be(tap.Pending, at, 3);
            if (tap.Pending.size() - at < 9 + length) {
                break;
            }
            auto type = static_cast<std::uint8_t>(tap.Pending[at + 3]);
            std::uint32_t stream = be(tap.Pending, at + 5, 4) & 0x7fffffffU;
            if (type == Goaway && length >= 8) {
                std::lock_guard lock(framesMtx);
                tap.Into->push_back({type, be(tap.Pending, at + 9, 4) & 0x7fffffffU,
                                     be(tap.Pending, at + 13, 4), tap.Connection});
            } else if (type == RstStream && length == 4) {
                std::lock_guard lock(framesMtx);
                tap.Into->push_back({type, stream, be(tap.Pending, at + 9, 4), tap.Connection});
            }
            at += 9 + length;
        }
        tap.Pending.erase(0, at);
    }

    void pump(const Socket& from, const Socket& to, const TapPtr& tap) {
        auto buffer = std::make_shared<std::array<char, 16384>>();
        from->async_read_some(
            boost::asio::buffer(*buffer),
            [this, from, to, buffer, tap](boost::system::error_code ec, std::size_t n) {
                boost::system::error_code ignored;
                if (ec) {
                    to->close(ignored);
                    return;
                }
                if (tap) {
                    note(*tap, buffer->data(), n);
                }
                boost::asio::async_write(
                    *to, boost::asio::buffer(*buffer, n),
                    [this, from, to, buffer, tap](boost::system::error_code wec, std::size_t) {
                        if (wec) {
                            boost::system::error_code ignoredToo;
                            from->close(ignoredToo);
                            return;
                        }
                        pump(from, to, tap);
                    });
            });
    }

    boost::asio::io_context io;
    // Keeps the io thread running after Kill, so that Kill can run again.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor;
    std::atomic<std::uint16_t> target;
    std::vector<Socket> sockets;   // touched only on the io thread
    std::size_t accepted = 0;      // likewise
    mutable std::mutex framesMtx;  // guards frames
    std::vector<H2Frame> frames;
    std::vector<H2Frame> clientFrames;
    std::thread thread;
};

}  // namespace gw::test
