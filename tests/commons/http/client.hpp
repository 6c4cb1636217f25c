// A small HTTP/1.1 client for the server tests: every operation is bounded in
// time and talks to loopback only.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace gw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

inline constexpr std::chrono::seconds ioLimit{5};

/// One client connection. Connect binds the local end to `source` first when
/// given (to appear as another loopback address).
class HttpClient {
  public:
    bool Connect(const tcp::endpoint& server, std::optional<net::ip::address> source = {}) {
        return run([&]() -> net::awaitable<bool> {
            auto& sock = stream.socket();
            if (!sock.is_open()) {
                sock.open(server.protocol());
            }
            if (source) {
                sock.bind(tcp::endpoint(*source, 0));
            }
            stream.expires_after(ioLimit);
            auto [ec] = co_await stream.async_connect(server, net::as_tuple(net::use_awaitable));
            co_return !ec;
        });
    }

    /// Creates the socket ahead of Connect (for a test that then runs out of descriptors).
    void Open() { stream.socket().open(tcp::v4()); }

    /// Writes raw bytes.
    bool Send(const std::string& bytes) {
        return run([&]() -> net::awaitable<bool> {
            stream.expires_after(ioLimit);
            auto [ec, n] = co_await net::async_write(stream, net::buffer(bytes),
                                                     net::as_tuple(net::use_awaitable));
            co_return !ec;
        });
    }

    /// Writes one GET request for `target`.
    bool Get(const std::string& target, const std::string& extraHeaders = "") {
        return Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n");
    }

    /// Reads one response; empty when the connection ended or the time ran out.
    std::optional<bhttp::response<bhttp::string_body>> Read() {
        std::optional<bhttp::response<bhttp::string_body>> out;
        run([&]() -> net::awaitable<bool> {
            bhttp::response<bhttp::string_body> res;
            stream.expires_after(ioLimit);
            auto [ec, n] =
                co_await bhttp::async_read(stream, buffer, res, net::as_tuple(net::use_awaitable));
            if (!ec) {
                out = std::move(res);
            }
            co_return !ec;
        });
        return out;
    }

    /// Reads whatever arrives until the peer closes or what came ends with `until`.
    std::string ReadRaw(std::string_view until = {}) {
        std::string out = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        run([&]() -> net::awaitable<bool> {
            char chunk[4096];
            while (until.empty() || !out.ends_with(until)) {
                stream.expires_after(ioLimit);
                auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk),
                                                               net::as_tuple(net::use_awaitable));
                out.append(chunk, n);
                if (ec) {
                    break;
                }
            }
            co_return true;
        });
        return out;
    }

    /// Whether the server closed the connection (a read ends without data).
    bool Closed() {
        bool closed = false;
        run([&]() -> net::awaitable<bool> {
            char c;
            stream.expires_after(ioLimit);
            auto [ec, n] = co_await stream.async_read_some(net::buffer(&c, 1),
                                                           net::as_tuple(net::use_awaitable));
            closed = ec && ec != beast::error::timeout;
            co_return closed;
        });
        return closed;
    }

  private:
    template <class F>
    bool run(F f) {
        auto fut = net::co_spawn(ioc, f(), net::use_future);
        ioc.restart();
        ioc.run_for(ioLimit + std::chrono::seconds(1));
        if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return false;
        }
        try {
            return fut.get();
        } catch (...) {
            return false;
        }
    }

    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
};

}  // namespace gw::test
