// The number of cores this process may run on.
#pragma once

#include <thread>

#include <sched.h>

namespace gw {

/// The cores in the process's CPU affinity mask (what taskset, cpusets and
/// container CPU sets allow), or every online core when the mask cannot be
/// read; at least 1.
inline unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (int n = CPU_COUNT(&set); n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

}  // namespace gw
