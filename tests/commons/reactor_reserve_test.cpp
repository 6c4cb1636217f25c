// The reserve of an io_context's lasting records: when it makes a batch, and that what it makes is
// then not made again.
#include "commons/reactor_reserve.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace {

// The allocations made through operator new, counted while `counting`.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): the test's own counting
// operator new
void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept {
    std::free(p);
}

// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace gw::test {
namespace {

// The operator new calls `f` makes.
template <typename F>
std::size_t allocationsOf(F f) {
    allocations.store(0);
    counting.store(true);
    f();
    counting.store(false);
    return allocations.load();
}

// Opens `n` sockets on `ioc` at once and closes them; the allocations that took.
std::size_t openSockets(boost::asio::io_context& ioc, std::size_t n) {
    std::vector<boost::asio::ip::tcp::socket> sockets;
    sockets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        sockets.emplace_back(ioc);
    }
    return allocationsOf([&] {
        for (auto& s : sockets) {
            boost::system::error_code ec;
            s.open(boost::asio::ip::tcp::v4(), ec);
            ASSERT_FALSE(ec) << ec.message();
        }
    });
}

// Each case: the settings, the descriptors seen in turn, and the sockets the
// records cover after each of them.
TEST(ReactorReserveTest, MakesABatchOnlyWhenTheGuessComesWithinHalfABatch) {
    struct Case {
        const char* name;
        ReactorReserve::Settings settings;
        std::vector<int> fds;
        std::vector<std::size_t> reserved;
    };

    for (const Case& c : {
             Case{"the first socket makes a batch", {1, 8}, {3}, {12}},
             Case{"within half a batch: nothing more", {1, 8}, {3, 5, 7}, {12, 12, 12}},
             Case{"past it: the next batch", {1, 8}, {3, 8, 9}, {12, 17, 17}},
             Case{"shared by four contexts", {4, 8}, {3, 16, 20}, {9, 9, 14}},
             Case{"batches grow with the reserve", {1, 8}, {100, 200}, {109, 228}},
             Case{"lower descriptors after a storm make none", {1, 8}, {40, 4, 30}, {49, 49, 49}},
             Case{"no batch: nothing made", {1, 0}, {3, 100}, {0, 0}},
             Case{"no contexts counts as one", {0, 8}, {3}, {12}},
         }) {
        boost::asio::io_context ioc;
        auto& reserve = ReactorReserve::Install(ioc, c.settings);
        ASSERT_EQ(c.fds.size(), c.reserved.size()) << c.name;
        for (std::size_t i = 0; i < c.fds.size(); ++i) {
            ReactorReserve::Reserve(ioc, c.fds[i]);
            EXPECT_EQ(reserve.Reserved(), c.reserved[i]) << c.name << ", descriptor " << c.fds[i];
        }
    }
}

TEST(ReactorReserveTest, SocketsWithinABatchMakeNoRecordOfTheirOwn) {
    constexpr std::size_t kBatch = 32;
    {
        boost::asio::io_context ioc;
        ReactorReserve::Install(ioc, {1, kBatch});
        ReactorReserve::Reserve(ioc, 3);
        EXPECT_EQ(openSockets(ioc, kBatch), 0U) << "the batch's records are there";
        EXPECT_EQ(openSockets(ioc, kBatch), 0U) << "and stay there for the next ones";
        EXPECT_EQ(openSockets(ioc, kBatch + 5), 5U) << "beyond the batch, one each";
    }
    {
        boost::asio::io_context ioc;  // no reserve: a record for each socket
        ReactorReserve::Reserve(ioc, 3);
        EXPECT_EQ(openSockets(ioc, kBatch), kBatch);
    }
}

TEST(ReactorReserveTest, StrandsMadeLaterAddNoLastingMutex) {
    auto strands = [](boost::asio::io_context& ioc) {
        return allocationsOf([&] {
            for (int i = 0; i < 300; ++i) {
                (void)boost::asio::make_strand(ioc);
            }
        });
    };
    {
        boost::asio::io_context ioc;
        ReactorReserve::Install(ioc, {});
        const std::size_t first = strands(ioc);
        EXPECT_EQ(strands(ioc), first) << "the same allocations each time: none kept";
    }
    {
        boost::asio::io_context ioc;  // no reserve: the first strands make mutexes
        const std::size_t first = strands(ioc);
        EXPECT_GT(first, strands(ioc));
    }
}

}  // namespace
}  // namespace gw::test
