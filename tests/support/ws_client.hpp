// A Boost.Beast WebSocket client for wire tests, with every operation bounded
// in time. It runs on an io_context of its own, driven by the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace gw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

class WsClient {
  public:
    struct Message {
        error_code ec;
        std::string data;
        bool binary = false;
    };

    WsClient() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) {
                pings.push_back({std::chrono::steady_clock::now(), std::string(payload)});
            }
        });
    }

    struct Ping {
        std::chrono::steady_clock::time_point at;
        std::string payload;
    };

    std::vector<Ping> pings;  // pings received while reading

    error_code Connect(std::uint16_t port, std::string target = "/rpc") {
        error_code ec;
        beast::get_lowest_layer(ws_).connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (ec) {
            return ec;
        }
        return run([&](auto done) { ws_.async_handshake("127.0.0.1", target, done); }, 3s);
    }

    error_code Send(std::string_view data, bool binary = false) {
        ws_.binary(binary);
        return run(
            [&](auto done) {
                ws_.async_write(net::buffer(data.data(), data.size()),
                                [done](error_code ec, std::size_t) { done(ec); });
            },
            3s);
    }

    /// The next data message; ec is timed_out when none came in time (the
    /// stream is unusable after that).
    Message Read(std::chrono::milliseconds timeout = 3s) {
        beast::flat_buffer buf;
        Message m;
        m.ec = run(
            [&](auto done) {
                ws_.async_read(buf, [done](error_code ec, std::size_t) { done(ec); });
            },
            timeout);
        m.data = beast::buffers_to_string(buf.data());
        m.binary = ws_.got_binary();
        return m;
    }

    error_code Pong(std::string_view payload = "") {
        return run(
            [&](auto done) {
                ws_.async_pong(websocket::ping_data(payload.data(), payload.size()), done);
            },
            3s);
    }

    error_code Close(websocket::close_code code = websocket::close_code::normal) {
        return run([&](auto done) { ws_.async_close(code, done); }, 3s);
    }

    /// The close frame the server sent, once a read has failed with `closed`.
    [[nodiscard]] websocket::close_reason Reason() const { return ws_.reason(); }

    /// Drops the TCP connection without a close frame.
    void Drop() {
        error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

  private:
    // Starts one operation and drives it for at most `timeout`.
    template <class Start>
    error_code run(Start start, std::chrono::milliseconds timeout) {
        bool done = false;
        error_code result;
        start([&done, &result](error_code ec) {
            done = true;
            result = ec;
        });
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done) {
            error_code ignored;
            beast::get_lowest_layer(ws_).cancel(ignored);
            ioc_.restart();
            ioc_.run_for(1s);
            return net::error::timed_out;
        }
        return result;
    }

    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
};

/// One plain HTTP request to 127.0.0.1:port, bounded in time.
inline beast::http::response<beast::http::string_body> HTTPRequest(
    std::uint16_t port, beast::http::request<beast::http::string_body> req) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    socket.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](error_code ec) {
            if (ec) {
                return;
            }
            req.prepare_payload();
            beast::http::async_write(socket, req, [&](error_code wec, std::size_t) {
                if (wec) {
                    return;
                }
                beast::http::async_read(socket, buf, res, [](error_code, std::size_t) {});
            });
        });
    ioc.run_for(3s);
    return res;
}

}  // namespace gw::test
