// The trim after a burst of closed connections: a count, a quiet period, malloc_trim.
#include "commons/heap_trim.hpp"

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

}  // namespace gw
