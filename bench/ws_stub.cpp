// ws-stub: a WebSocket server that answers every call envelope at once, with no backend
// behind it. ws-load against it measures the floor of one WebSocket round trip on this
// machine's loopback, the hop the gateway adds in front of the backend call.
//
//   ws-stub --listen 127.0.0.1:9100 --threads 2
//
// A connection made to a target with "delay_us=D" in its query (ws://host:port/rpc?delay_us=800)
// has each reply held back D microseconds, as a backend would: its clients then wait between
// replies as they wait on a gateway, and the stub's CPU per message is that of a server whose
// clients sleep between replies (each reply wakes one), not of one that is never idle.
//
// Each message {"protocol":"jsonrpc","id":N,"body":{...,"params":["P"]}} is answered
// with {"protocol":"jsonrpc","id":N,"body":{"result":"P"}}, the shape of the gateway's
// reply, so both carry the same bytes.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "load_common.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto tuple = net::as_tuple(net::use_awaitable);

/// The raw text between `key` and the next `stop` character, or nothing.
std::string_view between(std::string_view text, std::string_view key, char stop) {
    auto at = text.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(at + key.size());
    return text.substr(0, text.find(stop));
}

void answer(std::string_view request, std::string& out) {
    out.clear();
    out += R"({"protocol":"jsonrpc","id":)";
    auto id = between(request, R"("id":)", ',');
    out += id.empty() ? "null" : id;
    out += R"(,"body":{"result":")";
    out += between(request, R"("params":[")", '"');
    out += R"("}})";
}

/// The delay_us=D of a request target's query, or 0.
std::chrono::microseconds delayOf(std::string_view target) {
    auto query = target.find('?');
    auto value =
        between(query == std::string_view::npos ? std::string_view{} : target.substr(query),
                "delay_us=", '&');
    std::int64_t us = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || us > 10'000'000) {
            return std::chrono::microseconds(0);
        }
        us = us * 10 + (c - '0');
    }
    return std::chrono::microseconds(us);
}

net::awaitable<void> session(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    beast::flat_buffer in;
    http::request<http::empty_body> upgrade;
    auto [hec, hn] = co_await http::async_read(sock, in, upgrade, tuple);
    if (hec) {
        co_return;
    }
    const auto delay = delayOf(upgrade.target());
    net::steady_timer hold(sock.get_executor());
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                  websocket::stream_base::none(), false});
    ws.auto_fragment(false);
    ws.text(true);
    auto [ec] = co_await ws.async_accept(upgrade, tuple);
    if (ec) {
        co_return;
    }
    std::string out;
    for (;;) {
        auto [rec, rn] = co_await ws.async_read(in, tuple);
        if (rec) {
            co_return;
        }
        auto data = in.cdata();
        answer(std::string_view(static_cast<const char*>(data.data()), data.size()), out);
        in.consume(in.size());
        if (delay.count() > 0) {
            hold.expires_after(delay);
            co_await hold.async_wait(tuple);
        }
        auto [wec, wn] = co_await ws.async_write(net::buffer(out), tuple);
        if (wec) {
            co_return;
        }
    }
}

net::awaitable<void> acceptLoop(tcp::acceptor& acceptor,
                                std::vector<std::unique_ptr<net::io_context>>& loops) {
    for (std::size_t i = 0;; ++i) {
        auto& loop = *loops[i % loops.size()];
        auto [ec, sock] = co_await acceptor.async_accept(loop, tuple);
        if (ec) {
            // Out of descriptors, most likely: wait a little instead of spinning.
            std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
            net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(tuple);
            continue;
        }
        net::co_spawn(loop, session(std::move(sock)), net::detached);
    }
}

int stubMain(int argc, char** argv) {
    gw::bench::Flags flags(argc, argv, 1);
    std::string host;
    std::string port;
    if (!gw::bench::SplitHostPort(flags.Text("listen", "127.0.0.1:9100"), host, port)) {
        std::fprintf(stderr, "usage: ws-stub --listen HOST:PORT [--threads T]\n");
        return 2;
    }
    auto threads = std::max<std::int64_t>(1, flags.Int("threads", 2));

    std::vector<std::unique_ptr<net::io_context>> loops;
    for (std::int64_t i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<net::io_context>(1));
    }
    tcp::endpoint ep(net::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
    tcp::acceptor acceptor(*loops[0]);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
        acceptor.bind(ep, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::fprintf(stderr, "ws-stub: cannot listen on %s:%s: %s\n", host.c_str(), port.c_str(),
                     ec.message().c_str());
        return 1;
    }
    net::co_spawn(*loops[0], acceptLoop(acceptor, loops), net::detached);
    std::printf("ws-stub listening on %s:%s\n", host.c_str(), port.c_str());
    std::fflush(stdout);

    std::vector<std::thread> pool;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& l : loops) {
        guards.emplace_back(l->get_executor());
        pool.emplace_back([&l] { l->run(); });
    }
    for (auto& t : pool) {
        t.join();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return stubMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws-stub: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ws-stub: unknown exception\n");
    }
    return 1;
}
