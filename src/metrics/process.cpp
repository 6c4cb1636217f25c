// The process figures, read from /proc.
#include "metrics/process.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace gw::metrics {
namespace {

std::string readAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double t = 0;
            if (in >> t) {
                return t;
            }
            return std::nullopt;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
    ProcessFigures f;
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));

    // /proc/self/stat: the fields after the command (which stands in
    // parentheses and may hold blanks); utime and stime are fields 14 and 15,
    // starttime 22, vsize 23, rss 24.
    const std::string stat = readAll("/proc/self/stat");
    if (auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        // fields[0] is field 3 (the state).
        auto field = [&](std::size_t n) -> std::optional<double> {
            if (n < 3 || n - 3 >= fields.size()) {
                return std::nullopt;
            }
            try {
                return std::stod(fields[n - 3]);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        if (auto u = field(14), s = field(15); u && s && ticks > 0) {
            f.cpuSeconds = (*u + *s) / ticks;
        }
        if (auto start = field(22), boot = bootTime(); start && boot && ticks > 0) {
            f.startTimeSeconds = *boot + *start / ticks;
        }
        f.virtualBytes = field(23);
        if (auto rss = field(24)) {
            f.residentBytes = *rss * pageSize;
        }
    }

    std::error_code ec;
    std::size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++open;
    }
    if (!ec) {
        // The directory listing itself holds one descriptor while it runs.
        f.openDescriptors = static_cast<double>(open > 0 ? open - 1 : 0);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        f.maxDescriptors = static_cast<double>(limit.rlim_cur);
    }
    return f;
}

}  // namespace gw::metrics
