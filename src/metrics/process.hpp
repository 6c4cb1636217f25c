// The process's own figures as the operating system reports them: resident
// memory, open descriptors, CPU time and start time.
#pragma once

#include <optional>

namespace gw::metrics {

/// What the process figures are at one moment; each is empty when the
/// system could not tell.
struct ProcessFigures {
    std::optional<double> residentBytes;
    std::optional<double> virtualBytes;
    std::optional<double> openDescriptors;
    std::optional<double> maxDescriptors;
    std::optional<double> cpuSeconds;        // user + system
    std::optional<double> startTimeSeconds;  // since the Unix epoch
};

/// Reads them from /proc/self and the descriptor limit.
ProcessFigures ReadProcessFigures();

}  // namespace gw::metrics
