// The trim after a burst of closed connections: a count, a quiet period, malloc_trim.
#include "commons/heap_trim.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace gw {

HeapTrim::HeapTrim(boost::asio::io_context& ioc, Settings settings, std::function<void()> trim)
    : ioc(ioc),
      settings(settings),
      trim(trim ? std::move(trim) : [] { ::malloc_trim(0); }),
      timer(ioc) {}

void HeapTrim::Released() {
    const std::uint64_t now = gone.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now - trimmed.load(std::memory_order_relaxed) < settings.Burst ||
        armed.load(std::memory_order_relaxed) || armed.exchange(true)) {
        return;
    }
    boost::asio::post(ioc, [this] { arm(); });
}

void HeapTrim::arm() {
    seen = gone.load(std::memory_order_relaxed);
    timer.expires_after(settings.Quiet);
    timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            check();
        }
    });
}

void HeapTrim::check() {
    const std::uint64_t now = gone.load(std::memory_order_relaxed);
    if (now != seen) {
        arm();  // still going: wait for the quiet again
        return;
    }
    trim();
    trims.fetch_add(1, std::memory_order_relaxed);
    trimmed.store(now, std::memory_order_relaxed);
    armed.store(false);
    // Those gone between the last look and the flag's reset start the next burst.
    if (gone.load(std::memory_order_relaxed) - now >= settings.Burst && !armed.exchange(true)) {
        arm();
    }
}

void ReturnThreadCache() {
    // glibc's cache holds requests up to 1,032 bytes in classes 16 bytes apart,
    // seven of each.
    constexpr std::size_t kLargest = 1032;
    constexpr std::size_t kStep = 16;
    constexpr std::size_t kPerClass = 7;
    // Each pass leaves the cache on chunks the bins gave, which may sit in
    // free memory as well; after a few they sit beside live ones.
    constexpr int kPasses = 3;
    // NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): glibc's own cache
    for (int pass = 0; pass < kPasses; ++pass) {
        for (std::size_t size = kStep; size <= kLargest; size += kStep) {
            std::array<void*, kPerClass> cached{};  // what the cache holds, taken first
            std::array<void*, kPerClass> fresh{};   // then from the bins or the top
            for (auto& p : cached) {
                p = std::malloc(size);
            }
            for (auto& p : fresh) {
                p = std::malloc(size);
            }
            for (void* p : fresh) {
                std::free(p);  // into the cache
            }
            for (void* p : cached) {
                std::free(p);  // the cache full: into the bins, joined with their free neighbours
            }
        }
    }
    // NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
}

std::function<void()> TrimEveryThread(std::vector<boost::asio::io_context*> contexts,
                                      std::size_t topPad) {
    return [contexts = std::move(contexts), topPad] {
        // With no pad, the next free of 64 KiB or more in an arena gives back
        // its whole free top: each thread makes one in its own arena.
        ::mallopt(M_TOP_PAD, 0);  // NOLINT(concurrency-mt-unsafe): glibc locks for it
        auto left = std::make_shared<std::atomic<std::size_t>>(contexts.size());
        for (boost::asio::io_context* ioc : contexts) {
            boost::asio::post(*ioc, [left, topPad] {
                ReturnThreadCache();
                constexpr std::size_t kTrimmingFree = std::size_t{64} << 10;
                // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
                std::free(std::malloc(kTrimmingFree));
                if (left->fetch_sub(1) == 1) {
                    ::malloc_trim(0);
                    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc locks for it
                    ::mallopt(M_TOP_PAD, static_cast<int>(topPad));
                }
            });
        }
    };
}

}  // namespace gw
