// The reconnect schedule: 1 s x 1.6 up to 120 s, +-20 %, at least 20 s to connect.
#include "server_grpc/backoff.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace gw::server_grpc {
namespace {

// The expected base grows 1000, 1600, 2560 and so on, and reaches the 120000 ms cap at step 11, so
// the last five steps test the cap.
TEST(Backoff, GrowsBy1Point6UpTo120SecondsWithin20PerCent) {
    // Repeated because the delays vary at random.
    for (int run = 0; run < 20; ++run) {
        Backoff b;
        double base = 1000;
        for (int i = 0; i < 16; ++i) {
            EXPECT_GE(b.ConnectTimeout().count(), 20000);
            // Asked before NextDelay moves the schedule on; the 1 ms allows for rounding.
            EXPECT_GE(b.ConnectTimeout().count(), static_cast<long>(base) - 1);
            auto d = static_cast<double>(b.NextDelay().count());
            EXPECT_GE(d, base * 0.8 - 1) << i;
            EXPECT_LE(d, base * 1.2 + 1) << i;
            base = std::min(base * 1.6, 120000.0);
        }
        b.Reset();
        auto first = b.NextDelay().count();
        EXPECT_GE(first, 799);
        EXPECT_LE(first, 1201);
    }
}

}  // namespace
}  // namespace gw::server_grpc
