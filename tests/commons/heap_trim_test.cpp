// The trim after a burst of closes: when it runs, how often, and from which threads it is told.
#include "commons/heap_trim.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// What the tests below check is glibc's heap; a sanitizer brings its own.
bool sanitized() {
    return std::getenv("GW_SANITIZED") != nullptr;
}

// Whether the page that holds `p` is resident.
bool resident(const void* p) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the page's start, for mincore
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
    unsigned char in = 0;
    return ::mincore(start, page, &in) == 0 && (in & 1U) != 0;
}

// The process's resident bytes.
std::size_t residentBytes() {
    std::size_t size = 0;
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> size >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): the heap itself

// Fills about `bytes` of the calling thread's heap with 1,000-byte chunks and frees them.
void churn(std::size_t bytes) {
    std::vector<void*> blocks(bytes / 1000);
    for (auto& b : blocks) {
        b = std::malloc(1000);
        std::memset(b, 1, 1000);
    }
    for (void* b : blocks) {
        std::free(b);
    }
}

// The first chunks a thread frees of a size stay in its cache, spread over its
// heap after a storm; returned, they join the free memory around them, and the
// trim gives their pages back.
TEST(ReturnThreadCacheTest, CachedChunksNoLongerKeepTheirPages) {
    if (sanitized()) {
        GTEST_SKIP() << "a sanitizer's heap";
    }
    for (const bool returned : {false, true}) {
        int kept = 0;
        std::thread([&kept, returned] {
            constexpr int n = 8000;
            std::vector<void*> blocks(n);
            for (auto& b : blocks) {
                b = std::malloc(1000);
                std::memset(b, 1, 1000);
            }
            std::vector<void*> cached;
            for (int k = 1; k <= 7; ++k) {  // freed first: the cache takes them
                cached.push_back(std::exchange(blocks[k * n / 8], nullptr));
                std::free(cached.back());
            }
            for (void* b : blocks) {
                std::free(b);
            }
            if (returned) {
                ReturnThreadCache();
            }
            ::malloc_trim(0);
            for (const void* p : cached) {
                kept += resident(p) ? 1 : 0;
            }
        }).join();
        if (returned) {
            EXPECT_LE(kept, 1) << "pages of returned chunks still resident";
        } else {
            EXPECT_EQ(kept, 7) << "the cache held them";
        }
    }
}

// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

// An arena other than the first keeps a free top of M_TOP_PAD, which
// malloc_trim leaves alone: the trim on every thread gives each back, and the
// pad holds again afterwards.
TEST(TrimEveryThreadTest, EachThreadGivesBackItsArenasFreeTopAndThePadHoldsAgain) {
    if (sanitized()) {
        GTEST_SKIP() << "a sanitizer's heap";
    }
    constexpr int kPad = 4 << 20;
    constexpr std::size_t kThreads = 3;
    ::mallopt(M_TOP_PAD, kPad);  // NOLINT(concurrency-mt-unsafe): before the threads start
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::io_context*> each;
    std::vector<std::thread> threads;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    for (std::size_t i = 0; i < kThreads; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        each.push_back(contexts.back().get());
        work.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
    for (auto* ioc : each) {
        threads.emplace_back([ioc] { ioc->run(); });
    }
    // Runs `f` on every context's thread and waits for all of them.
    auto onEvery = [&each](auto f) {
        std::latch done(static_cast<std::ptrdiff_t>(each.size()));
        for (auto* ioc : each) {
            boost::asio::post(*ioc, [&done, f] {
                f();
                done.count_down();
            });
        }
        done.wait();
    };

    onEvery([] { churn(8 << 20); });  // each arena keeps a top of about the pad
    const std::size_t held = residentBytes();
    const auto trim = TrimEveryThread(each, kPad);
    trim();
    onEvery([] {});  // after each thread's part of the trim, and the last one's malloc_trim
    const std::size_t trimmed = residentBytes();
    onEvery([] { churn(8 << 20); });
    const std::size_t again = residentBytes();

    work.clear();
    for (auto& t : threads) {
        t.join();
    }
    constexpr std::size_t kMostOfThePads = kThreads * (3 << 20);
    EXPECT_GT(held, trimmed + kMostOfThePads) << "held " << held << ", trimmed " << trimmed;
    EXPECT_GT(again, trimmed + kMostOfThePads) << "trimmed " << trimmed << ", again " << again;
}

}  // namespace
}  // namespace gw::test
