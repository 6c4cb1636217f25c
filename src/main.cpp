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

// Placeholder for the backend call-tracing pages, loopback peers only.
http::Handler debugPage(std::string title) {
    return [title = std::move(title)](http::Exchange& ex) -> boost::asio::awaitable<void> {
        http::Response& res = ex.response();
        res.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<!DOCTYPE html>\n<html><head><title>/debug/" + title +
                     "</title></head>\n<body><h1>/debug/" + title +
                     "</h1><p>Nothing traced yet.</p></body></html>\n";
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

    // TODO(websocket): build the server's Options from cfg.Websocket with NewOptions.

    printVersion();

    http::Router router;
    // TODO(websocket, jsonrpc): create the WebSocket server from the Options,
    // create the JSON-RPC bridge (it creates the backend pool), register it
    // under "jsonrpc", add the connection listener that logs "Client have been
    // connected" / "Client have been disconnected", and mount the server's
    // upgrade handler on "/rpc".
    // TODO(jsonrpc): the bridge fills the call-tracing pages; until then they are placeholders.
    router.HandleLoopbackOnly("/debug/requests", debugPage("requests"));
    router.HandleLoopbackOnly("/debug/events", debugPage("events"));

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
