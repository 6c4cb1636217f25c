// The trim after a burst of closes: when it runs, how often, and from which threads it is told.
#include "commons/heap_trim.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace gw::test {
namespace {

using namespace std::chrono_literals;

// Each case: bursts of closes, each followed by a pause; the trims expected.
TEST(HeapTrimTest, TrimsOnceABurstIsOverAndOnlyThen) {
    struct Burst {
        int closes;
        std::chrono::milliseconds pause;
    };

    struct Case {
        const char* name;
        std::vector<Burst> bursts;
        int trims;
    };

    const HeapTrim::Settings settings{10, 30ms};
    for (const Case& c : {
             Case{"below the burst size", {{9, 100ms}}, 0},
             Case{"one burst", {{10, 100ms}}, 1},
             Case{"a large burst trims once", {{500, 100ms}}, 1},
             Case{
                 "closes that keep coming wait for the quiet", {{6, 5ms}, {6, 5ms}, {6, 100ms}}, 1},
             Case{"two bursts apart", {{10, 100ms}, {10, 100ms}}, 2},
             Case{"small bursts apart add up", {{5, 100ms}, {5, 100ms}}, 1},
             Case{"after a trim the count starts over", {{10, 100ms}, {9, 100ms}}, 1},
         }) {
        boost::asio::io_context ioc;
        int trims = 0;
        HeapTrim trim(ioc, settings, [&trims] { ++trims; });
        for (const Burst& b : c.bursts) {
            for (int i = 0; i < b.closes; ++i) {
                trim.Released();
            }
            ioc.restart();  // a run out of work has stopped the context
            ioc.run_for(b.pause);
        }
        EXPECT_EQ(trims, c.trims) << c.name;
        EXPECT_EQ(trim.Trims(), static_cast<std::uint64_t>(c.trims)) << c.name;
    }
}

// The io threads tell it of their closes at once; the trim runs on its own context.
TEST(HeapTrimTest, ClosesFromManyThreadsMakeOneTrim) {
    boost::asio::io_context ioc;
    std::thread::id trimmedOn;
    int trims = 0;
    HeapTrim trim(ioc, {100, 30ms}, [&] {
        ++trims;
        trimmedOn = std::this_thread::get_id();
    });
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&trim] {
            for (int i = 0; i < 1000; ++i) {
                trim.Released();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ioc.run_for(200ms);
    EXPECT_EQ(trims, 1);
    EXPECT_EQ(trimmedOn, std::this_thread::get_id());
}

// The real trim (malloc_trim) can run at any time without harm.
TEST(HeapTrimTest, DefaultTrimRuns) {
    boost::asio::io_context ioc;
    HeapTrim trim(ioc, {1, 10ms});
    trim.Released();
    ioc.run_for(100ms);
    EXPECT_EQ(trim.Trims(), 1U);
}

}  // namespace
}  // namespace gw::test
