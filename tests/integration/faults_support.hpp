// Helpers of the fault and hostile-input tests: the real gateway binary with
// the example backend as a separate process, both on loopback; what /proc
// tells about the gateway (descriptors, resident memory, CPU time); and a
// raw client that speaks TCP, HTTP and WebSocket frames byte for byte.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "support/free_port.hpp"
#include "support/handshake.hpp"

namespace gw::test {

using namespace std::chrono_literals;

constexpr auto upLimit = 10000ms;

/// Whether a TCP connect to 127.0.0.1:port succeeds within `limit` (the probe
/// is closed at once). The gateway logs its address before it listens.
inline bool acceptsConnections(unsigned short port, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (connected) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

/// Raises this process's soft descriptor limit to its hard limit; children inherit it.
inline rlim_t raiseFileLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

// ---- what /proc says about a process ---------------------------------------

inline std::size_t openFds(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

/// Resident memory in KiB (VmRSS).
inline std::size_t rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

/// User plus system CPU time in clock ticks.
inline long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

inline std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// ---- the gateway and its backend ---------------------------------------------

/// The example backend and the gateway in front of it, each in a directory
/// of its own. `websocketJSON` and `poolJSON` go into config.json as given,
/// `serverMembers` (`"ShutdownTimeout":2`) beside the server's address.
class Stack {
  public:
    explicit Stack(std::string websocketJSON = "{}",
                   std::string poolJSON = R"({"InitialCapacity":16,"MaxCapacity":16})",
                   std::vector<std::string> backendArgs = {}, std::string serverMembers = "")
        : backendPort(freePort()), port(freePort()), backendArgs(std::move(backendArgs)) {
        if (!serverMembers.empty()) {
            serverMembers.insert(0, ",");
        }
        gatewayDir.Write("config.json", R"({"server":{"Addr":"127.0.0.1:)" + std::to_string(port) +
                                            "\"" + serverMembers + R"(},"websocket":)" +
                                            websocketJSON + R"(,"gRpc":{"Addr":"127.0.0.1:)" +
                                            std::to_string(backendPort) + R"(","pool":)" +
                                            poolJSON + "}}");
    }

    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // A sanitizer build of the gateway reports into its log; any report fails the test.
    ~Stack() {
        const std::string log = gateway ? gateway->Stderr() : "";
        for (std::string_view mark : {"Sanitizer", "runtime error:"}) {
            auto at = log.find(mark);
            if (at != std::string::npos) {
                ADD_FAILURE() << "sanitizer report in the gateway's log:\n"
                              << log.substr(at > 200 ? at - 200 : 0, 4000);
                break;
            }
        }
    }

    /// Starts the backend, then the gateway; true once both listen.
    bool Start() { return StartBackend() && StartGateway(); }

    bool StartBackend() {
        std::vector<std::string> args{"--addr", "127.0.0.1:" + std::to_string(backendPort)};
        args.insert(args.end(), backendArgs.begin(), backendArgs.end());
        backend = std::make_unique<Process>(backendDir.path, std::map<std::string, std::string>{},
                                            echoBackendBinary(), std::move(args));
        return backend->Started() && backend->WaitForStderr("listening on", upLimit);
    }

    /// Kills the backend at once (SIGKILL): its connections end without goodbye.
    void KillBackend() { backend.reset(); }

    bool StartGateway() {
        gateway = std::make_unique<Process>(gatewayDir.path, gatewayEnv());
        return gateway->Started() && gateway->WaitForStderr("Address: ", upLimit) &&
               acceptsConnections(port, upLimit);
    }

    [[nodiscard]] bool GatewayAlive() const {
        return gateway && !gateway->Wait(std::chrono::milliseconds(0));
    }

    [[nodiscard]] pid_t Pid() const { return gateway ? gateway->Pid() : -1; }

    /// The gateway's log, or the backend's when the gateway was never started.
    [[nodiscard]] std::string Log() const {
        if (gateway) {
            return gateway->Stderr();
        }
        return backend ? "backend: " + backend->Stderr() : "";
    }

    /// The gateway's log without the lines every client and backend client
    /// writes, the last `lines` of it: what to read when a test fails.
    [[nodiscard]] std::string UnusualLog(std::size_t lines = 40) const {
        std::vector<std::string> kept;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);) {
            if (line.ends_with("Client have been connected") ||
                line.ends_with("Client have been disconnected") ||
                line.ends_with("Client of GRPC is created")) {
                continue;
            }
            kept.push_back(line);
        }
        std::string out;
        for (std::size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) {
            out += kept[i] + "\n";
        }
        return out;
    }

    [[nodiscard]] std::size_t Connected() const {
        return countOf(Log(), "Client have been connected\n");
    }

    [[nodiscard]] std::size_t Disconnected() const {
        return countOf(Log(), "Client have been disconnected\n");
    }

    /// Waits until every client the gateway connected has been disconnected.
    bool AllDisconnected(std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string log = Log();
            if (countOf(log, "Client have been connected\n") ==
                countOf(log, "Client have been disconnected\n")) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    TempDir gatewayDir;
    TempDir backendDir;
    unsigned short backendPort;
    unsigned short port;
    std::unique_ptr<Process> backend;
    std::unique_ptr<Process> gateway;

  private:
    static std::string echoBackendBinary() {
        const char* binary = std::getenv("GW_BINARY");  // NOLINT(concurrency-mt-unsafe): tests
        return (std::filesystem::path(binary != nullptr ? binary : "kavrilon-gateway")
                    .parent_path() /
                "echo-backend")
            .string();
    }

    // Sanitizer settings reach the child, nothing else.
    static std::map<std::string, std::string> gatewayEnv() {
        std::map<std::string, std::string> env;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe): tests
                env[name] = v;
            }
        }
        return env;
    }

    std::vector<std::string> backendArgs;
};

// ---- a raw client ------------------------------------------------------------

inline const std::string upgradeRequestText = UpgradeRequestText();
inline const std::string_view upgradeRequest = upgradeRequestText;

/// One client frame, masked unless told otherwise.
inline std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                               std::uint8_t rsv = 0, bool masked = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(maskBit | payload.size()));
    } else if (payload.size() <= 0xffff) {
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        f.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i) {
            f.push_back(
                static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
        }
    }
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        f.append(reinterpret_cast<const char*>(key), 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        f.push_back(static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]));
    }
    return f;
}

inline std::string closePayload(int code, std::string_view text = {}) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    p.append(text);
    return p;
}

/// A blocking TCP client whose every wait is bounded.
class RawClient {
  public:
    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    ~RawClient() { Close(); }

    bool Connect(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    /// Connects and upgrades; true on "101". Bytes after the reply head stay in `input`.
    bool Handshake(unsigned short port) {
        if (!Connect(port) || !Send(upgradeRequest)) {
            return false;
        }
        return ReadHead(3s).starts_with("HTTP/1.1 101 ");
    }

    /// Sends everything, waiting at most `limit` for room.
    bool Send(std::string_view data, std::chrono::milliseconds limit = 3000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            if (!waitFor(POLLOUT, until)) {
                return false;
            }
        }
        return true;
    }

    /// Reads until the end of an HTTP head (or the limit); gives the head.
    std::string ReadHead(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto end = input.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = input.substr(0, end + 4);
                input.erase(0, end + 4);
                return head;
            }
            if (!readMore(until)) {
                return input;
            }
        }
    }

    /// Reads until the peer ends the connection (true) or the limit passes
    /// (false). What arrived is appended to `input`.
    bool WaitClosed(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (readMore(until)) {
        }
        return ended;
    }

    /// Reads what is there within `limit`; false once the peer ended the connection.
    bool ReadFor(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (readMore(until)) {
        }
        return !ended;
    }

    /// Ends the connection with a reset instead of an orderly close.
    void Reset() {
        if (fd >= 0) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            Close();
        }
    }

    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    /// The server frames in `input`, as (opcode, payload); an incomplete last one is left.
    std::vector<std::pair<int, std::string>> Frames() const {
        std::vector<std::pair<int, std::string>> out;
        std::size_t at = 0;
        while (input.size() - at >= 2) {
            const auto b0 = static_cast<std::uint8_t>(input[at]);
            std::uint64_t len = static_cast<std::uint8_t>(input[at + 1]) & 0x7f;
            std::size_t head = 2;
            if (len == 126 || len == 127) {
                const std::size_t bytes = len == 126 ? 2 : 8;
                if (input.size() - at < 2 + bytes) {
                    break;
                }
                len = 0;
                for (std::size_t i = 0; i < bytes; ++i) {
                    len = (len << 8) | static_cast<std::uint8_t>(input[at + 2 + i]);
                }
                head += bytes;
            }
            if (input.size() - at - head < len) {
                break;
            }
            out.emplace_back(b0 & 0x0f, input.substr(at + head, len));
            at += head + len;
        }
        return out;
    }

    int fd = -1;
    std::string input;
    bool ended = false;  // the peer closed or reset the connection
    int endErrno = 0;    // 0 for an orderly end, else the error (ECONNRESET)

  private:
    bool waitFor(short events, std::chrono::steady_clock::time_point until) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, events, 0};
            // A limit already passed still looks once.
            int r = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (r > 0) {
                return true;
            }
            if ((r < 0 && errno != EINTR) || left.count() <= 0) {
                return false;
            }
        }
    }

    // One read; false when nothing more can come within the limit.
    bool readMore(std::chrono::steady_clock::time_point until) {
        if (fd < 0 || ended || !waitFor(POLLIN, until)) {
            return false;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            input.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        ended = true;
        endErrno = n < 0 ? errno : 0;
        return false;
    }
};

/// A call envelope of the example backend's Echo.say: its reply's result is `tag`.
inline std::string echoCall(std::string_view id, std::string_view tag) {
    return std::string(R"({"protocol":"jsonrpc","id":)") + std::string(id) +
           R"(,"body":{"method":"Echo.say","params":[")" + std::string(tag) + R"("]}})";
}

inline std::string echoReply(std::string_view id, std::string_view tag) {
    return std::string(R"({"protocol":"jsonrpc","id":)") + std::string(id) +
           R"(,"body":{"result":")" + std::string(tag) + R"("}})";
}

/// A call envelope of the example backend's Clock.sleep for ms, and its reply.
inline std::string sleepCall(int id, int ms) {
    return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) +
           R"(,"body":{"method":"Clock.sleep","params":[")" + std::to_string(ms) + R"("]}})";
}

inline std::string sleepReply(int id, int ms) {
    return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) + R"(,"body":{"result":"slept )" +
           std::to_string(ms) + R"( ms"}})";
}

}  // namespace gw::test
