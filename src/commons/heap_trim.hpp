// Gives the heap's free memory back to the system once a burst of closed connections is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace gw {

/// After many connections have gone at once (a load balancer's restart, a
/// network blip), the memory they held is free but stays with the process's
/// malloc arenas. Once `Burst` connections have gone since the last trim and
/// then none for `Quiet`, the trim gives it back (malloc_trim), on the thread
/// of `ioc`. A connection that goes costs one relaxed atomic addition; a call
/// costs nothing.
///
/// @par Thread Safety
/// `Released` may be called from any thread; the rest runs on `ioc`.
class HeapTrim {
  public:
    struct Settings {
        std::uint64_t Burst = 1000;            // connections gone that make a trim worth its while
        std::chrono::milliseconds Quiet{500};  // with none gone meanwhile: the burst is over
    };

    /// `trim` gives the memory back; malloc_trim(0) when empty.
    HeapTrim(boost::asio::io_context& ioc, Settings settings, std::function<void()> trim = {});

    HeapTrim(const HeapTrim&) = delete;
    HeapTrim& operator=(const HeapTrim&) = delete;
    ~HeapTrim() = default;

    /// One connection has gone.
    void Released();

    /// The trims done so far.
    [[nodiscard]] std::uint64_t Trims() const { return trims.load(std::memory_order_relaxed); }

  private:
    void arm();
    void check();

    boost::asio::io_context& ioc;
    const Settings settings;
    const std::function<void()> trim;
    boost::asio::steady_timer timer;        // on ioc only
    std::atomic<std::uint64_t> gone{0};     // connections gone so far
    std::atomic<std::uint64_t> trimmed{0};  // the value of gone at the last trim
    std::atomic<bool> armed{false};         // a check is posted or the timer runs
    std::uint64_t seen = 0;                 // gone when the timer was set; on ioc only
    std::atomic<std::uint64_t> trims{0};
};

/// Hands the calling thread's cache of freed chunks back to its heap. glibc
/// keeps up to seven freed chunks of each small size per thread (its tcache)
/// outside the heap's bins, where a trim does not see them; after a storm of
/// closes they are chunks of connections spread all over the heap, and each
/// keeps its page resident. The cache is refilled with chunks of the bins or
/// the heap's top, the old ones then freed past it, into the bins.
void ReturnThreadCache();

/// The trim for several io threads, for HeapTrim: each context's thread
/// returns its thread cache and the free top of its own arena, and the last
/// of them trims the heaps. Each posts and goes on; none waits for another.
/// `topPad` is the process's M_TOP_PAD: the free top an arena other than the
/// first keeps (malloc_trim leaves it alone), set to 0 while the trim runs.
std::function<void()> TrimEveryThread(std::vector<boost::asio::io_context*> contexts,
                                      std::size_t topPad);

}  // namespace gw
