// Pieces shared by the load tools (ws-load, grpc-load): command-line flags, latency
// statistics, the call envelope they send and the check of the reply they get back.
// The tools deliberately use none of the gateway's own code, so that a fault in the
// gateway's JSON or WebSocket layers cannot hide behind the same fault in the tool.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace gw::bench {

using Clock = std::chrono::steady_clock;

/// Flags of the form --name value (or --name=value); a bare --name is "1".
class Flags {
  public:
    Flags(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            std::string_view arg = argv[i];
            if (!arg.starts_with("--")) {
                positional.emplace_back(arg);
                continue;
            }
            arg.remove_prefix(2);
            std::string_view value = "1";
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
                value = argv[++i];
            }
            values.insert_or_assign(std::string(arg), std::string(value));
        }
    }

    std::string Text(const std::string& name, std::string fallback) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }

    std::int64_t Int(const std::string& name, std::int64_t fallback) const {
        auto it = values.find(name);
        if (it == values.end()) {
            return fallback;
        }
        std::int64_t v = 0;
        const auto& s = it->second;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc{} || end != s.data() + s.size()) {
            std::fprintf(stderr, "bad integer for --%s: %s\n", name.c_str(), s.c_str());
            std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
        }
        return v;
    }

    double Seconds(const std::string& name, double fallback) const {
        auto it = values.find(name);
        if (it == values.end()) {
            return fallback;
        }
        char* end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (end == it->second.c_str() || *end != '\0' || v < 0) {
            std::fprintf(stderr, "bad duration for --%s: %s\n", name.c_str(), it->second.c_str());
            std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
        }
        return v;
    }

    std::vector<std::string> positional;

  private:
    std::map<std::string, std::string> values;
};

/// The measuring window of a closed-loop run: only calls that start at or after
/// `Begin` and finish by `End` are counted; no call is started after `End`.
struct Window {
    Clock::time_point Begin;
    Clock::time_point End;

    static Window Start(double warmupSeconds, double seconds) {
        auto now = Clock::now();
        auto begin = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(warmupSeconds));
        auto end = begin + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
        return {begin, end};
    }
};

/// Latencies and error counts of one connection (or one worker); merged at the end.
/// Only the owning connection touches it while the run lasts.
struct Tally {
    std::vector<std::uint32_t> LatencyNs;  // one entry per call completed inside the window
    std::uint64_t Completed = 0;           // good calls, warm-up included
    std::uint64_t Errors = 0;              // failed calls, error replies and wrong ids
    std::string FirstError;                // the text of the first error, for the report

    void Fail(std::string what) {
        if (Errors++ == 0) {
            FirstError = std::move(what);
        }
    }

    void Record(Clock::time_point started, Clock::time_point finished, const Window& w) {
        ++Completed;
        if (started < w.Begin || finished > w.End) {
            return;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started).count();
        LatencyNs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX)));
    }
};

/// The CPU time (user and system) this process has used so far, in microseconds.
inline long long CpuMicros() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
        return 0;
    }
    auto us = [](const timeval& tv) {
        return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

/// Merges the tallies and prints one line of key=value pairs (the form scripts/bench
/// reads), then a line of the first error if there was one. cpu_us is the tool's own
/// CPU time over its whole run, setup included.
inline void Report(const char* mode, std::int64_t concurrency, double seconds,
                   std::vector<Tally>& tallies) {
    std::vector<std::uint32_t> all;
    std::uint64_t errors = 0;
    std::uint64_t completed = 0;
    std::string firstError;
    for (auto& t : tallies) {
        completed += t.Completed;
        all.insert(all.end(), t.LatencyNs.begin(), t.LatencyNs.end());
        if (t.Errors != 0 && firstError.empty()) {
            firstError = t.FirstError;
        }
        errors += t.Errors;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) -> double {
        if (all.empty()) {
            return 0;
        }
        auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(all.size() - 1)));
        return all[i] / 1000.0;
    };
    std::printf(
        "mode=%s c=%lld calls=%zu secs=%.2f calls_per_s=%.0f p50_us=%.1f p90_us=%.1f "
        "p99_us=%.1f max_us=%.1f errors=%llu all_calls=%llu cpu_us=%lld\n",
        mode, static_cast<long long>(concurrency), all.size(), seconds,
        seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0, at(0.50), at(0.90), at(0.99),
        all.empty() ? 0.0 : all.back() / 1000.0, static_cast<unsigned long long>(errors),
        static_cast<unsigned long long>(completed), CpuMicros());
    if (!firstError.empty()) {
        std::printf("first_error=%s\n", firstError.c_str());
    }
    std::fflush(stdout);
}

/// The call every tool makes: Echo.say with one text parameter of `size` bytes.
inline std::string Param(std::int64_t size) {
    std::string p;
    p.reserve(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        p.push_back(static_cast<char>('a' + i % 26));
    }
    return p;
}

/// The request envelope with the given id; `param` holds only letters, so it needs no
/// escaping.
inline void Envelope(std::string& out, std::uint64_t id, std::string_view param) {
    out.clear();
    out += R"({"protocol":"jsonrpc","id":)";
    out += std::to_string(id);
    out += R"(,"body":{"method":"Echo.say","params":[")";
    out += param;
    out += R"("]}})";
}

/// The reply body an echoing backend gives to Envelope's call.
inline std::string EchoBody(std::string_view param) {
    return R"({"result":")" + std::string(param) + R"("})";
}

/// Checks a reply envelope: its id must be `id` and it must carry a body and no
/// "error" member; when `body` is not empty, the body must be exactly that. The
/// gateway writes the members in a fixed order without whitespace, so the check is a
/// prefix test, not a parse. Returns an empty text when the reply is good, else what
/// is wrong with it.
inline std::string CheckReply(std::string_view reply, std::uint64_t id, std::string_view body) {
    constexpr std::string_view head = R"({"protocol":"jsonrpc","id":)";
    if (!reply.starts_with(head)) {
        return "unexpected reply: " + std::string(reply.substr(0, 200));
    }
    reply.remove_prefix(head.size());
    std::uint64_t got = 0;
    auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), got);
    if (ec != std::errc{} || got != id) {
        auto idText = reply.substr(0, std::min(reply.find_first_of(",}"), std::size_t{40}));
        return "reply id " + std::string(idText) + " for request id " + std::to_string(id);
    }
    std::string_view rest(end, reply.data() + reply.size() - end);
    constexpr std::string_view bodyKey = R"(,"body":)";
    if (!rest.starts_with(bodyKey) || rest.starts_with(R"(,"body":null)")) {
        return "error reply: " + std::string(rest.substr(0, 200));
    }
    rest.remove_prefix(bodyKey.size());
    if (!body.empty() &&
        (rest.size() != body.size() + 1 || !rest.starts_with(body) || rest.back() != '}')) {
        return "unexpected body: " + std::string(rest.substr(0, 200));
    }
    return {};
}

/// Reads VmRSS (the resident size) and VmHWM (its peak) of a process from
/// /proc/<pid>/status. The file is opened once, up front, so that reading it later
/// needs no descriptor when the tool has used all of its own.
class ResidentReader {
  public:
    explicit ResidentReader(std::int64_t pid) : pid(pid) {
        if (pid > 0) {
            in.open("/proc/" + std::to_string(pid) + "/status");
        }
    }

    /// The resident size in bytes; -1 when the process is gone or was never named.
    std::int64_t Bytes() { return field("VmRSS:"); }

    /// The peak resident size in bytes since start or since ResetPeak; -1 as above.
    std::int64_t Peak() { return field("VmHWM:"); }

    /// Starts the peak afresh from the present resident size (writes 5 to
    /// /proc/<pid>/clear_refs, which touches nothing else). False when the kernel
    /// or the permissions do not allow it: the peak then counts from the start.
    bool ResetPeak() {
        if (pid <= 0) {
            return false;
        }
        std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
        refs << "5";
        refs.flush();
        return static_cast<bool>(refs);
    }

  private:
    std::int64_t field(std::string_view name) {
        if (!in.is_open()) {
            return -1;
        }
        in.clear();
        in.seekg(0);
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(name)) {
                return std::strtoll(line.c_str() + name.size(), nullptr, 10) * 1024;
            }
        }
        return -1;
    }

    std::int64_t pid;
    std::ifstream in;
};

/// Splits "host:port"; the host may be a bracketed IPv6 literal.
inline bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == addr.size()) {
        return false;
    }
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return true;
}

}  // namespace gw::bench
