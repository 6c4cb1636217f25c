// Waiting, bounded, for a condition that other threads make true.
#pragma once

#include <chrono>
#include <thread>

namespace gw::test {

/// Polls pred() from this thread (which runs no io_context) every 2 ms until
/// it holds or limit has passed; whether it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace gw::test
