// The process-wide logger: prefixed entries written whole to one file descriptor.
#include "commons/log/log.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <limits.h>
#include <unistd.h>

namespace gw::log {
namespace {

// Each entry is written with one write call. The kernel keeps a write of at
// most PIPE_BUF bytes whole against other writers, to a pipe, a terminal or a
// file alike, so entries that short are written side by side under the shared
// lock and never wait for one another; a longer entry takes the lock for
// itself, as do changing the descriptor and the exit, which must not cut an
// entry off.
std::shared_mutex logMTX;
std::atomic<int> outputFd{STDERR_FILENO};

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes one whole entry.
void writeEntry(std::string_view e) {
    if (e.size() <= PIPE_BUF) {
        std::shared_lock lock(logMTX);
        writeAll(outputFd.load(std::memory_order_relaxed), e);
        return;
    }
    std::lock_guard lock(logMTX);
    writeAll(outputFd.load(std::memory_order_relaxed), e);
}

// The prefix of the current second, made once per second and thread:
// localtime_r takes glibc's time-zone lock, which busy threads would share.
const std::string& currentPrefix() {
    thread_local std::int64_t second = -1;
    thread_local std::string prefix;
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (now != second) {
        prefix = Prefix(now);
        second = now;
    }
    return prefix;
}

std::string entry(std::string_view text) {
    const std::string& prefix = currentPrefix();
    std::string out;
    out.reserve(prefix.size() + text.size() + 1);
    out.append(prefix);
    out.append(text);
    if (out.empty() || out.back() != '\n') {
        out.push_back('\n');
    }
    return out;
}

}  // namespace

std::string ToText(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string Prefix(std::int64_t epochSeconds) {
    std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];  // room for any year the struct can hold
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void Print(std::string_view text) {
    writeEntry(entry(text));
}

std::string Format(std::string_view format, std::initializer_list<std::string> operands) {
    std::string out;
    out.reserve(format.size() + 32);
    const std::string* next = operands.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out.push_back('%');
        } else if (next != operands.end()) {
            out += *next++;
        } else {
            out += "%!";  // missing operand, as Go marks it
            out.push_back(verb);
            out += "(MISSING)";
        }
    }
    return out;
}

void FatalText(std::string_view line) {
    std::fflush(stdout);
    writeEntry(entry(std::string(line) + "\n"));
    std::_Exit(1);
}

void Exit(int status) {
    std::fflush(stdout);
    // Under the entry lock, so that no entry is cut off halfway.
    std::lock_guard lock(logMTX);
    std::_Exit(status);
}

void SetOutputFd(int fd) {
    // Under the entry lock: an entry being written to the previous descriptor
    // is finished first, so that the caller may close it once this returns.
    std::lock_guard lock(logMTX);
    outputFd.store(fd, std::memory_order_relaxed);
}

}  // namespace gw::log
