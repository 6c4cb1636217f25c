// The reconnect backoff of a backend connection: gRPC's standard schedule.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace gw::server_grpc {

/// First delay 1 s, each next one 1.6 times the previous, at most 120 s, each
/// varied at random by up to 20 % either way; every attempt is given at least
/// 20 s (or its delay, if longer) to connect.
class Backoff {
  public:
    using Duration = std::chrono::milliseconds;

    static constexpr Duration Initial{1000};
    static constexpr double Multiplier = 1.6;
    static constexpr double Jitter = 0.2;
    static constexpr Duration Max{120000};
    static constexpr Duration MinConnectTime{20000};

    /// The delay from the start of the attempt that just failed to the start
    /// of the next one; each call moves the schedule on.
    Duration NextDelay() {
        std::uniform_real_distribution<double> spread(1.0 - Jitter, 1.0 + Jitter);
        auto delay = Duration(static_cast<Duration::rep>(current * spread(rng)));
        current = std::min(current * Multiplier, static_cast<double>(Max.count()));
        return delay;
    }

    /// How long the next attempt may take to connect.
    [[nodiscard]] Duration ConnectTimeout() const {
        return std::max(MinConnectTime, Duration(static_cast<Duration::rep>(current)));
    }

    /// Back to the first delay, after a connection became ready.
    void Reset() { current = static_cast<double>(Initial.count()); }

  private:
    double current = static_cast<double>(Initial.count());  // ms
    std::minstd_rand rng{std::random_device{}()};
};

}  // namespace gw::server_grpc
