// The entry point: load the settings, print the version lines and banner,
// wire the subsystems together and serve HTTP for the rest of the process's life.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "commons/http/http.hpp"
#include "commons/log/log.hpp"
#include "config/config.hpp"
#include "protocol/jsonrpc/rpc.hpp"
#include "protocol/jsonrpc/trace.hpp"
#include "server/options.hpp"
#include "server/server.hpp"
#include "version.hpp"

namespace {

namespace http = gw::http;
namespace log = gw::log;

// Lexical clean-up of a slash-separated path: duplicate separators, "." and
// resolvable ".." elements go; a trailing separator goes unless the path is "/".
std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (rooted) {
                continue;  // nothing above the root
            }
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) {
        return cleanPath(name);
    }
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string workingDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            return buf.data();
        }
        if (errno != ERANGE || buf.size() > (1U << 20)) {
            return "";
        }
        buf.resize(buf.size() * 2);
    }
}

gw::config::Config& loadConfig() {
    (void)::chdir("./");  // stay where we are; a failure does not matter
    const std::string path = joinPath(workingDirectory(), "config.json");
    if (auto err = gw::config::InitConfig(path)) {
        log::Fatal("Config error");
    }
    return *gw::config::GetConfig();
}

void printVersion() {
    log::Printf("Version: %s\n", gw::version::Version);
    log::Printf("Url: %s\n", gw::version::Url);
    log::Println(gw::version::Banner);
}

// A call-tracing page (loopback peers only; the router checks).
http::Handler debugPage(std::string (*render)()) {
    return [render](http::Exchange& ex) -> boost::asio::awaitable<void> {
        http::Response& res = ex.response();
        res.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
        res.body() = render();
        co_return;
    };
}

// Runs the io_context on `threads` threads, the calling one included, for as
// long as it has work: the listener keeps it busy for the process's life.
void serve(boost::asio::io_context& ioc, unsigned threads) {
    auto run = [&ioc] {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                // Connections catch their own failures; this is a last guard
                // so that one stray failure never takes the process down.
                log::Printf("http: serving failed: %v", e.what());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
        pool.emplace_back(run);
    }
    run();
    for (auto& t : pool) {
        t.join();
    }
}

}  // namespace

int main() {
    gw::config::Config& cfg = loadConfig();
    const std::string addr = cfg.Server.Addr;
    const bool tls = cfg.Server.Tls;

    const auto& ws = cfg.Websocket;
    auto options = std::make_shared<gw::server::Options>(gw::server::NewOptions(
        {ws.WriteTimeout, ws.ReadTimeout, ws.PongTimeout, ws.PingTimeout, ws.MaxMessageSize,
         ws.ReadBufferSize, ws.WriteBufferSize, ws.UseBinaryMessage}));

    printVersion();

    http::Router router;
    auto srv = gw::server::New(options);
    srv->RegistProtocol("jsonrpc", gw::protocol::jsonrpc::NewHandler());  // fatal on failure
    srv->OnConnection([](const gw::server::ClientPtr& client) {
        log::Println("Client have been connected");
        gw::protocol::jsonrpc::trace::RecordEvent("client", "client connected");
        client->OnDisconnect([](const gw::server::ClientPtr&) {
            log::Println("Client have been disconnected");
            gw::protocol::jsonrpc::trace::RecordEvent("client", "client disconnected");
        });
    });
    router.Handle("/rpc", srv->HTTPHandler());
    router.HandleLoopbackOnly("/debug/requests", debugPage(&gw::protocol::jsonrpc::trace::RequestsPage));
    router.HandleLoopbackOnly("/debug/events", debugPage(&gw::protocol::jsonrpc::trace::EventsPage));

    log::Printf("Address: %s, UseTLS: %t", addr, tls);

    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    boost::asio::io_context ioc(static_cast<int>(threads));
    auto server = http::Listen(ioc, addr, router, [](const gw::Err& err) { log::Fatal(err); });
    if (!server) {
        log::Fatal(server.error());
    }
    serve(ioc, threads);
    log::Fatal("http: server stopped");
}
