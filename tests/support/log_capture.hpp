// Captures what the process-wide logger writes, for tests: entries go to an
// anonymous file while a LogCapture lives.
#pragma once

#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "commons/log/log.hpp"

namespace gw::test {

class LogCapture {
  public:
    LogCapture() : fd_(::memfd_create("gw-log", 0)) { log::SetOutputFd(fd_); }

    ~LogCapture() {
        log::SetOutputFd(2);
        ::close(fd_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Everything written so far, prefixes included.
    [[nodiscard]] std::string text() const {
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    /// The entries written so far without their date and time prefix.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            std::string line = all.substr(start, end - start);
            constexpr std::size_t prefixLen = 20;  // "2006/01/02 15:04:05 "
            out.push_back(line.size() >= prefixLen ? line.substr(prefixLen) : line);
            start = end + 1;
        }
        return out;
    }

    /// How many entries contain `part`.
    [[nodiscard]] int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

  private:
    int fd_;
};

}  // namespace gw::test
