// The entry point: loads the settings, wires the subsystems together and serves HTTP.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/admin.hpp"
#include "commons/cores.hpp"
#include "commons/http/server.hpp"
#include "commons/log/log.hpp"
#include "commons/metadata.hpp"
#include "config/config.hpp"
#include "metrics/figures.hpp"
#include "protocol/jsonrpc/rpc.hpp"
#include "server/options.hpp"
#include "server/origins.hpp"
#include "server/server.hpp"
#include "server_grpc/client.hpp"
#include "trace/recorder.hpp"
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
    if (!gw::config::InitConfig(path)) {
        log::Fatal("Config error");
    }
    return *gw::config::GetConfig();
}

void printVersion() {
    log::Printf("Version: %s\n", gw::version::Version);
    log::Printf("Url: %s\n", gw::version::Url);
    log::Println(gw::version::Banner);
}

// The backend connection's state for readiness and the metrics: that of the admin
// listener's own thread's connection to the backend address, asked on that thread (its
// io_context runs the admin listener), connecting in the background from the start.
std::function<gw::metrics::BackendState()> backendStateProbe(boost::asio::io_context& io,
                                                             const std::string& addr) {
    auto cc = gw::server_grpc::OpenConnection(addr);
    if (!cc) {
        return {};
    }
    auto probe = [&io, cc = std::move(*cc)] {
        switch (gw::server_grpc::StateOn(io, cc)) {
            case gw::server_grpc::ConnectionState::Ready:
                return gw::metrics::BackendState::Ready;
            case gw::server_grpc::ConnectionState::TransientFailure:
                return gw::metrics::BackendState::TransientFailure;
            default:
                return gw::metrics::BackendState::Connecting;
        }
    };
    boost::asio::post(io, [probe] { (void)probe(); });  // start connecting now
    return probe;
}

// Whether the process started with `sig` ignored: a shell starts background
// jobs with SIGINT ignored, which then stays so.
bool ignoredAtStart(int sig) {
    struct sigaction current {};

    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The drain on SIGTERM or SIGINT: the listener closes, every client finishes
// the call it is in and gets the close 1001; once all are gone, or the
// shutdown time limit has passed, the process ends with status 0. A second
// signal ends it at once with status 1. Everything here runs on `ioc`.
class drainOnSignal {
  public:
    drainOnSignal(boost::asio::io_context& ioc, std::chrono::seconds limit)
        : ioc(ioc), signals(ioc), deadline(ioc), limit(limit) {
        signals.add(SIGTERM);
        if (!ignoredAtStart(SIGINT)) {
            signals.add(SIGINT);
        }
    }

    void Start(std::shared_ptr<http::Server> listener, std::shared_ptr<gw::server::Server> srv) {
        signals.async_wait([this, listener = std::move(listener), srv = std::move(srv)](
                               const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            listener->Close();
            const std::size_t clients = srv->Shutdown([this] {
                // After the line below, which this thread writes first.
                boost::asio::post(ioc, [] {
                    log::Println("Shutdown complete");
                    log::Exit(0);
                });
            });
            log::Printf("Shutting down: %v clients", clients);
            deadline.expires_after(limit);
            deadline.async_wait([](const boost::system::error_code& waitError) {
                if (!waitError) {
                    log::Println("Shutdown time limit reached: closing the remaining clients");
                    log::Println("Shutdown complete");
                    log::Exit(0);
                }
            });
            signals.async_wait([](const boost::system::error_code& again, int) {
                if (!again) {
                    log::Println("Second signal: exiting at once");
                    log::Exit(1);
                }
            });
        });
    }

  private:
    boost::asio::io_context& ioc;
    boost::asio::signal_set signals;
    boost::asio::steady_timer deadline;
    std::chrono::seconds limit;
};

// Runs each io_context on a thread of its own, the calling thread running the
// first, for the life of the process. One io_context per thread rather than
// one shared by all: a connection's handlers, and its backend calls over that
// thread's own HTTP/2 connections, then always run on the thread that owns it,
// and work posted to it wakes exactly that thread instead of whichever of many
// threads blocks in a shared reactor.
void serve(std::vector<std::unique_ptr<boost::asio::io_context>>& contexts) {
    auto run = [](boost::asio::io_context& ioc) {
        auto work = boost::asio::make_work_guard(ioc);  // idle contexts keep running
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
    std::vector<std::thread> threads;
    threads.reserve(contexts.size() - 1);
    for (std::size_t i = 1; i < contexts.size(); ++i) {
        threads.emplace_back(run, std::ref(*contexts[i]));
    }
    run(*contexts[0]);
    for (auto& t : threads) {
        t.join();
    }
}

// Start-up, then serving for the rest of the process's life.
[[noreturn]] void run() {
    gw::config::Config& cfg = loadConfig();
    const std::string addr = cfg.Server.Addr;
    const bool tls = cfg.Server.Tls;

    const auto& ws = cfg.Websocket;
    auto options = std::make_shared<gw::server::Options>(gw::server::NewOptions(
        {ws.WriteTimeout, ws.ReadTimeout, ws.PongTimeout, ws.PingTimeout, ws.MaxMessageSize,
         ws.ReadBufferSize, ws.WriteBufferSize, ws.UseBinaryMessage}));
    auto originCheck = gw::server::NewOriginCheck(ws.AllowedOrigins);
    if (!originCheck) {
        log::Fatal("Config error:", originCheck.error());
    }
    options->OnCheckOrigin = std::move(*originCheck);  // empty: every origin
    options->MaxConnections = cfg.Server.MaxConnections;
    // Names that can never be sent as metadata stop start-up, in either list.
    auto forwardHeaders =
        gw::metadata::ForwardableNames("gRpc.ForwardHeaders", cfg.GRpc.ForwardHeaders);
    if (!forwardHeaders) {
        log::Fatal("Config error:", forwardHeaders.error());
    }
    auto forwardCallMeta =
        gw::metadata::ForwardableNames("gRpc.ForwardCallMeta", cfg.GRpc.ForwardCallMeta);
    if (!forwardCallMeta) {
        log::Fatal("Config error:", forwardCallMeta.error());
    }

    printVersion();

    http::Router router;
    auto srv = gw::server::New(options);
    auto bridge = gw::protocol::jsonrpc::NewHandler(
        {std::move(*forwardCallMeta),
         std::chrono::seconds(cfg.GRpc.CallTimeout)});  // fatal on failure
    srv->RegistProtocol("jsonrpc", bridge);
    srv->OnConnection([](const gw::server::ClientPtr& client) {
        log::Println("Client have been connected");
        gw::trace::RecordEvent("client", "client connected");
        gw::metrics::ConnectionOpened();
        client->OnDisconnect([](const gw::server::ClientPtr&) {
            log::Println("Client have been disconnected");
            gw::trace::RecordEvent("client", "client disconnected");
            gw::metrics::ConnectionClosed();
        });
    });
    router.Handle("/rpc", srv->HTTPHandler());
    gw::admin::MountDebugPages(router, /*loopbackOnly=*/true);

    log::Printf("Address: %s, UseTLS: %t", addr, tls);

    const unsigned threads = cfg.Server.Threads != 0 ? cfg.Server.Threads : gw::UsableCores();
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        // Makes the context's reactor (its epoll, event and timer descriptors)
        // now: made lazily, it would be made at the first connection accepted
        // into it, possibly at a time descriptors have run out.
        boost::asio::steady_timer(*contexts.back());
    }
    // Accepting runs on the first context; connections go round the contexts.
    std::size_t turn = 0;
    auto pick = [&contexts, turn]() mutable -> boost::asio::io_context& {
        return *contexts[turn++ % contexts.size()];
    };
    // Before listening: from the first connection on, a signal drains.
    drainOnSignal drain(*contexts[0], std::chrono::seconds(cfg.Server.ShutdownTimeout));
    const http::Limits limits{std::chrono::seconds(cfg.Server.HeaderTimeout),
                              std::chrono::seconds(cfg.Server.IdleTimeout)};
    auto server = http::Listen(
        *contexts[0], addr, router, [](const gw::Err& err) { log::Fatal(err); }, pick, limits);
    if (!server) {
        log::Fatal(server.error());
    }

    std::shared_ptr<http::Server> adminServer;
    if (!cfg.Admin.Addr.empty()) {
        gw::admin::Options adminOptions;
        adminOptions.Draining = [srv] { return srv->Draining(); };
        adminOptions.BackendState = backendStateProbe(*contexts[0], cfg.GRpc.ServerConfig.Addr);
        if (auto* bridgeImpl = dynamic_cast<gw::protocol::jsonrpc::handler*>(bridge.get())) {
            adminOptions.IdleClients = [pool = bridgeImpl->Pool()] { return pool->Available(); };
        }
        adminOptions.Version = gw::version::Version;
        auto listening = gw::admin::Listen(*contexts[0], cfg.Admin.Addr, adminOptions,
                                           [](const gw::Err& err) { log::Fatal(err); });
        if (!listening) {
            log::Fatal(listening.error());
        }
        adminServer = *listening;
        log::Printf("Admin address: %s", cfg.Admin.Addr);
    }
    drain.Start(*server, srv);
    serve(contexts);
    log::Fatal("http: server stopped");
}

// Each io thread allocates from a malloc arena of its own, which glibc grows
// by the page: each step an mprotect call that changes the process's memory
// map under its lock, thousands of them while a storm of handshakes opens
// connections. Steps of 1 MiB make that a few per thread; the step is address
// space, resident only once used, and up to that much stays with an arena when
// its memory is freed instead of going back at once.
void growHeapsInSteps() {
    ::mallopt(M_TOP_PAD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

}  // namespace

int main() {
    growHeapsInSteps();
    try {
        run();
    } catch (const std::exception& e) {
        // Start-up failures end in log::Fatal; nothing else is expected to get here.
        log::Fatal("fatal:", e.what());
    }
}
