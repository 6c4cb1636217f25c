// The entry point: loads the settings, wires the subsystems together and serves HTTP.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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
#include "commons/heap_trim.hpp"
#include "commons/http/server.hpp"
#include "commons/log/log.hpp"
#include "commons/metadata.hpp"
#include "commons/reactor_reserve.hpp"
#include "config/config.hpp"
#include "metrics/figures.hpp"
#include "pool/grpc/service.hpp"
#include "protocol/jsonrpc/rpc.hpp"
#include "server/options.hpp"
#include "server/origins.hpp"
#include "server/server.hpp"
#include "server_grpc/addr_list.hpp"
#include "server_grpc/client.hpp"
#include "tls/backend_context.hpp"
#include "tls/context_holder.hpp"
#include "trace/recorder.hpp"
#include "version.hpp"

namespace {

namespace http = gw::http;
namespace log = gw::log;

// The step each io thread's malloc arena grows by (growHeapsInSteps below).
constexpr int kHeapStep = 1 << 20;

gw::config::Config& loadConfig() {
    (void)::chdir("./");     // stay where we are; a failure does not matter
    std::error_code failed;  // no working directory: the bare name
    const std::string path =
        (std::filesystem::current_path(failed) / "config.json").lexically_normal().string();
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

// The backend's state for readiness and the metrics: that of the admin listener's own
// thread's connections to the backend's endpoints (ready while one is), asked on that
// thread (its io_context runs the admin listener), connecting in the background from the
// start; and each endpoint's, for the metrics.
struct backendProbes {
    std::function<gw::BackendState()> State;
    std::function<std::vector<gw::metrics::EndpointFigures>()> Endpoints;
};

backendProbes backendStateProbe(boost::asio::io_context& io, const std::string& addr,
                                gw::server_grpc::FleetSettings settings,
                                const gw::server_grpc::DialTls& tls) {
    auto cc = gw::server_grpc::OpenConnection(addr, settings, tls);
    auto probe = [&io, cc] { return gw::server_grpc::StateOn(io, cc); };
    auto endpoints = [&io, cc] {
        std::vector<gw::metrics::EndpointFigures> out;
        for (auto& e : gw::server_grpc::EndpointsOn(io, cc)) {
            out.push_back({std::move(e.Addr), e.State, e.Calls});
        }
        return out;
    };
    boost::asio::post(io, [probe] { (void)probe(); });  // start connecting now
    return {probe, endpoints};
}

// Whether the process started with `sig` ignored: a shell starts background
// jobs with SIGINT ignored, which then stays so.
bool ignoredAtStart(int sig) {
    struct sigaction current {};

    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The drain on SIGTERM or SIGINT: the listener closes, every client finishes
// the calls it is in and gets the close 1001; once all are gone, or the
// shutdown time limit has passed (the clients left are then closed and their
// calls cancelled, shortly before), the process ends with status 0. A second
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
            deadline.async_wait([this, srv](const boost::system::error_code& waitError) {
                if (waitError) {
                    return;
                }
                log::Println("Shutdown time limit reached: closing the remaining clients");
                // Their calls in flight are cancelled; the backends hear of it
                // before the process ends.
                srv->DisconnectAll();
                deadline.expires_after(cancelGrace);
                deadline.async_wait([](const boost::system::error_code& graceError) {
                    if (!graceError) {
                        log::Println("Shutdown complete");
                        log::Exit(0);
                    }
                });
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
    // Between closing the clients left at the time limit and the exit: time
    // for their calls' cancellations to reach the backends.
    static constexpr std::chrono::milliseconds cancelGrace{100};

    boost::asio::io_context& ioc;
    boost::asio::signal_set signals;
    boost::asio::steady_timer deadline;
    std::chrono::seconds limit;
};

// The listener's certificate and key when server.Tls is on (null when off), loaded now so
// that a pair that does not load stops start-up. Not served yet: the listener still speaks
// plain HTTP.
std::shared_ptr<gw::tls::ContextHolder> listenerTls(const gw::config::ServerConfig& cfg) {
    if (!cfg.Tls) {
        return nullptr;
    }
    auto loaded = gw::tls::NewListenerContexts({"server.CertFile", cfg.CertFile},
                                               {"server.KeyFile", cfg.KeyFile});
    if (!loaded) {
        log::Fatal("Config error:", loaded.error());
    }
    if (!loaded->Warning.empty()) {
        log::Println("TLS warning:", loaded->Warning);
    }
    // SIGHUP means "reload" from now on: until its handler is in place (before listening),
    // one must not end the process.
    ::signal(SIGHUP, SIG_IGN);
    return loaded->Holder;
}

// The backend's TLS context when gRpc.Tls is on (null when off), its files checked now.
std::shared_ptr<boost::asio::ssl::context> backendTls(const gw::config::AddrConfig& cfg) {
    if (!cfg.Tls) {
        return nullptr;
    }
    auto loaded = gw::tls::LoadBackendContext({{"gRpc.CaFile", cfg.CaFile},
                                               {"gRpc.CertFile", cfg.CertFile},
                                               {"gRpc.KeyFile", cfg.KeyFile}});
    if (!loaded) {
        log::Fatal("Config error:", loaded.error());
    }
    if (!loaded->Warning.empty()) {
        log::Println("TLS warning:", loaded->Warning);
    }
    return loaded->Context;
}

// SIGHUP reads the listener's certificate and key again: handshakes from then on use the
// new pair, connections already open keep theirs, and a pair that fails to load is logged
// and the previous one kept. Runs on `ioc`; the files are read there (a few kilobytes).
class reloadOnHangup {
  public:
    reloadOnHangup(boost::asio::io_context& ioc, std::shared_ptr<gw::tls::ContextHolder> holder)
        : signals(ioc, SIGHUP), holder(std::move(holder)) {
        wait();
    }

  private:
    void wait() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            auto reloaded = holder->Reload();
            if (!reloaded) {
                log::Println("TLS certificate reload failed, keeping the previous certificate:",
                             reloaded.error());
            } else {
                log::Println("TLS certificate reloaded");
                if (!reloaded->empty()) {
                    log::Println("TLS warning:", *reloaded);
                }
            }
            wait();
        });
    }

    boost::asio::signal_set signals;
    std::shared_ptr<gw::tls::ContextHolder> holder;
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
    // A backend address, or a list, whose items do not all parse stops start-up, naming
    // the first bad one.
    if (auto items = gw::server_grpc::ParseAddrList(cfg.GRpc.ServerConfig.Addr); !items) {
        log::Fatal("Config error:", items.error());
    }
    options->ForwardHeaders = std::move(*forwardHeaders);
    options->MaxConcurrentCalls = ws.MaxConcurrentCalls;
    const auto tlsContexts = listenerTls(cfg.Server);
    const gw::server_grpc::DialTls backendDial{backendTls(cfg.GRpc.ServerConfig),
                                               cfg.GRpc.ServerConfig.ServerName};

    printVersion();

    // After a close storm the memory the connections held goes back to the
    // system: made below, with the io threads, before any connection.
    std::unique_ptr<gw::HeapTrim> heapTrim;

    http::Router router;
    auto srv = gw::server::New(options);
    // The bridge's backend clients, the first of them made now. Their user-agent's
    // text lives as long as the process.
    static const std::string userAgent = "kavrilon-gateway/" + std::string(gw::version::Version);
    const auto& backend = cfg.GRpc;
    const gw::server_grpc::FleetSettings fleet{std::chrono::seconds(backend.ResolveInterval),
                                               std::chrono::seconds(backend.HealthCheck)};
    auto pool = gw::pool::grpcpool::New(
        backend.Pool.InitialCapacity, backend.Pool.MaxCapacity,
        gw::protocol::jsonrpc::NewClientCreator({.UserAgent = userAgent}),
        gw::protocol::jsonrpc::NewConnectionCreator(backend.ServerConfig.Addr, fleet, backendDial));
    if (!pool) {
        log::Fatal(pool.error());
    }
    srv->RegistProtocol("jsonrpc", gw::protocol::jsonrpc::NewHandler(
                                       *pool, {std::move(*forwardCallMeta),
                                               std::chrono::seconds(cfg.GRpc.CallTimeout)}));
    srv->OnConnection([trim = &heapTrim](const gw::server::ClientPtr& client) {
        log::Println("Client have been connected");
        gw::trace::RecordEvent("client", "client connected");
        gw::metrics::ConnectionOpened();
        client->OnDisconnect([trim](const gw::server::ClientPtr&) {
            log::Println("Client have been disconnected");
            gw::trace::RecordEvent("client", "client disconnected");
            gw::metrics::ConnectionClosed();
            (*trim)->Released();
        });
    });
    router.Handle("/rpc", srv->HTTPHandler());
    gw::admin::MountDebugPages(router, /*loopbackOnly=*/true);

    log::Printf("Address: %s, UseTLS: %t", addr, tls);

    const unsigned threads = cfg.Server.Threads != 0 ? cfg.Server.Threads : gw::UsableCores();
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        // The records the context keeps for good, made apart from the connections' memory.
        gw::ReactorReserve::Install(*contexts.back(), {.Contexts = threads});
        // Makes the context's reactor (its epoll, event and timer descriptors)
        // now: made lazily, it would be made at the first connection accepted
        // into it, possibly at a time descriptors have run out.
        boost::asio::steady_timer(*contexts.back());
    }
    // Trimmed once it has been quiet after a burst of closes: told on the first io thread,
    // done on each.
    std::vector<boost::asio::io_context*> trimmed;
    trimmed.reserve(contexts.size());
    for (auto& ioc : contexts) {
        trimmed.push_back(ioc.get());
    }
    heapTrim = std::make_unique<gw::HeapTrim>(*contexts[0], gw::HeapTrim::Settings{},
                                              gw::TrimEveryThread(std::move(trimmed), kHeapStep));
    // Accepting runs on the first context; connections go round the contexts.
    std::size_t turn = 0;
    auto pick = [&contexts, turn]() mutable -> boost::asio::io_context& {
        return *contexts[turn++ % contexts.size()];
    };
    // Before listening: from the first connection on, a signal drains.
    drainOnSignal drain(*contexts[0], std::chrono::seconds(cfg.Server.ShutdownTimeout));
    std::optional<reloadOnHangup> reload;
    if (tlsContexts) {
        reload.emplace(*contexts[0], tlsContexts);
    }
    const http::Limits limits{std::chrono::seconds(cfg.Server.HeaderTimeout),
                              std::chrono::seconds(cfg.Server.IdleTimeout)};
    auto server = http::Listen(
        *contexts[0], addr, router, [](const gw::Err& err) { log::Fatal(err); }, pick, limits,
        tlsContexts);
    if (!server) {
        log::Fatal(server.error());
    }

    std::shared_ptr<http::Server> adminServer;
    if (!cfg.Admin.Addr.empty()) {
        gw::admin::Options adminOptions;
        adminOptions.Draining = [srv] { return srv->Draining(); };
        auto probes =
            backendStateProbe(*contexts[0], cfg.GRpc.ServerConfig.Addr, fleet, backendDial);
        adminOptions.BackendState = std::move(probes.State);
        adminOptions.Endpoints = std::move(probes.Endpoints);
        adminOptions.IdleClients = [pool = *pool] { return pool->Available(); };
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
    ::mallopt(M_TOP_PAD, kHeapStep);  // NOLINT(concurrency-mt-unsafe): before any thread starts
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
