// What a full TLS handshake costs the listener's side, and what its session holds after:
// a tls::Session of the listener's own context (a self-signed P-256 certificate made at
// start) against a plain OpenSSL client over a socketpair, key exchange X25519, on one
// thread. Only the server's steps are timed, in the thread's CPU time (manual time: the
// client's work is not the gateway's, and a virtual machine's stolen time is not the
// server's either). The argument is the TLS version the client allows at most: 12 or 13.
// The held row opens 256 sessions and reports the heap each holds once its handshake is
// over and the client has read the tickets (bytes_held, mallinfo2's bytes in use): the
// session's share of an idle TLS connection, the socket's kernel buffers aside.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/tls_listener.hpp"
#include "tls/stream.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The calling thread's CPU time.
std::chrono::nanoseconds threadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One server session and its client, over the two ends of a socketpair.
struct Pair {
    tcp::socket Socket;
    std::unique_ptr<gw::tls::Session> Server;
    std::unique_ptr<SSL, decltype(&SSL_free)> Client{nullptr, SSL_free};
    int ClientFd = -1;

    Pair(net::io_context& io, net::ssl::context& server, SSL_CTX* client, int version)
        : Socket(io) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
            std::abort();
        }
        Socket.assign(tcp::v4(), fds[0]);
        auto made = gw::tls::Session::Accepting(server, Socket);
        if (!made) {
            std::abort();
        }
        Server = std::move(*made);
        ClientFd = fds[1];
        Client.reset(SSL_new(client));
        SSL_set_fd(Client.get(), ClientFd);
        SSL_set_max_proto_version(Client.get(), version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
        SSL_set_connect_state(Client.get());
    }

    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    Pair(Pair&&) = delete;
    Pair& operator=(Pair&&) = delete;

    ~Pair() { ::close(ClientFd); }

    // The handshake to its end, the client's reading of the tickets included; the time the
    // server's steps took.
    std::chrono::nanoseconds Handshake() {
        std::chrono::nanoseconds server{};
        bool serverDone = false;
        bool clientDone = false;
        for (int step = 0; step < 16 && !(serverDone && clientDone); ++step) {
            if (!clientDone) {
                clientDone = SSL_do_handshake(Client.get()) == 1;
            }
            if (!serverDone) {
                boost::system::error_code ec;
                const auto started = threadCpu();
                Server->Handshake(ec);
                server += threadCpu() - started;
                serverDone = !ec;
                if (ec && ec != net::error::would_block) {
                    std::abort();
                }
            }
        }
        if (!serverDone || !clientDone) {
            std::abort();
        }
        char byte = 0;
        (void)SSL_read(Client.get(), &byte, 1);  // the tickets, then nothing to read
        return server;
    }
};

// Runs `run(io, server, client, version)` with the listener's and a client's context, the
// TLS version the benchmark's argument; skips the benchmark when they cannot be made.
template <typename Run>
void withContexts(benchmark::State& state, Run run) {
    auto server = gw::test::SelfSignedListenerContext();
    auto client = gw::test::ClientContext();
    // The client leads with X25519, as browsers do, whatever this machine's OpenSSL
    // configuration puts first.
    if (!server || !client || SSL_CTX_set1_groups_list(client.get(), "X25519:P-256") != 1) {
        state.SkipWithError("no TLS context");
        return;
    }
    net::io_context io;
    run(io, *server, client.get(), static_cast<int>(state.range(0)));
}

void BM_ListenerHandshake(benchmark::State& state) {
    withContexts(state, [&state](auto& io, auto& server, auto* client, int version) {
        for (auto _ : state) {
            Pair pair(io, server, client, version);
            state.SetIterationTime(std::chrono::duration<double>(pair.Handshake()).count());
        }
    });
}

BENCHMARK(BM_ListenerHandshake)->Arg(12)->Arg(13)->UseManualTime();

void BM_ListenerSessionHeld(benchmark::State& state) {
    withContexts(state, [&state](auto& io, auto& server, auto* client, int version) {
        constexpr int sessions = 256;
        for (auto _ : state) {
            std::vector<std::unique_ptr<Pair>> pairs;
            pairs.reserve(sessions);
            // Both sides allocate from the one heap: the clients are freed before the count.
            const auto before = ::mallinfo2().uordblks;
            for (int i = 0; i < sessions; ++i) {
                pairs.push_back(std::make_unique<Pair>(io, server, client, version));
                pairs.back()->Handshake();
            }
            for (auto& p : pairs) {
                SSL_free(p->Client.release());
            }
            const auto after = ::mallinfo2().uordblks;
            state.counters["bytes_held"] =
                static_cast<double>(after - before) / static_cast<double>(sessions);
            pairs.clear();
        }
    });
}

BENCHMARK(BM_ListenerSessionHeld)->Arg(12)->Arg(13)->Iterations(1);

}  // namespace
