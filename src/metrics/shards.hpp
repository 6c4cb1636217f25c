// Per-thread counter shards: each thread adds to counters of its own, without
// a lock or a cache line another thread writes; a reader sums every shard.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace gw::metrics {

/// A process-wide set of N signed counters, one set per `Tag`. A thread's
/// first Add gives it a shard of its own (under the set's lock, once); every
/// later Add is a plain load and store on that shard, which no other thread
/// writes. When the thread ends its shard is folded into the set's retired
/// shard, so nothing counted is lost. Sum adds up every shard under the lock,
/// which only readers and starting or ending threads take.
///
/// @par Thread Safety
/// Add, Sum and ResetForTest may be called from any thread at once; a Sum that runs
/// beside Adds sees each counter as it stood at some moment during the Sum.
template <class Tag, std::size_t N>
class ShardedCounters {
  public:
    static constexpr std::size_t Size = N;

    static void Add(std::size_t slot, std::int64_t n = 1) noexcept {
        Shard* s = current;
        if (s == nullptr) [[unlikely]] {
            s = adopt();
        }
        std::atomic<std::int64_t>& c = s->values[slot];
        if (s->owned) [[likely]] {
            c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        } else {
            c.fetch_add(n, std::memory_order_relaxed);  // the shared retired shard
        }
    }

    static std::array<std::int64_t, N> Sum() {
        Registry& r = registry();
        std::array<std::int64_t, N> out{};
        std::lock_guard lock(r.mtx);
        addInto(out, r.retired);
        for (const Shard* s : r.live) {
            addInto(out, *s);
        }
        return out;
    }

    /// The number of shards of running threads.
    static std::size_t LiveShardsForTest() {
        Registry& r = registry();
        std::lock_guard lock(r.mtx);
        return r.live.size();
    }

    /// Sets every counter to zero. Only while nothing else adds.
    static void ResetForTest() {
        Registry& r = registry();
        std::lock_guard lock(r.mtx);
        clear(r.retired);
        for (Shard* s : r.live) {
            clear(*s);
        }
    }

  private:
    // A cache line of its own, so that two threads' shards never share one.
    struct alignas(64) Shard {
        std::array<std::atomic<std::int64_t>, N> values{};
        bool owned = true;  // written by its thread only; false for the retired shard
    };

    struct Registry {
        std::mutex mtx;  // guards live and the folding into retired
        std::vector<Shard*> live;
        Shard retired;
    };

    // Lives as long as the process: threads may still count while static
    // objects are destroyed at exit.
    static Registry& registry() {
        static Registry* r = [] {
            auto* made = new Registry();  // NOLINT(cppcoreguidelines-owning-memory)
            made->retired.owned = false;
            return made;
        }();
        return *r;
    }

    // Folds the thread's shard into the retired one when the thread ends.
    struct Retirer {
        Shard* shard = nullptr;

        ~Retirer() {
            Registry& r = registry();
            {
                std::lock_guard lock(r.mtx);
                for (std::size_t i = 0; i < N; ++i) {
                    r.retired.values[i].fetch_add(shard->values[i].load(std::memory_order_relaxed),
                                                  std::memory_order_relaxed);
                }
                std::erase(r.live, shard);
            }
            // What the thread still counts while it ends goes to the retired shard.
            current = &r.retired;
            delete shard;  // NOLINT(cppcoreguidelines-owning-memory)
        }
    };

    static Shard* adopt() {
        thread_local Retirer retirer;
        auto* s = new Shard();  // NOLINT(cppcoreguidelines-owning-memory)
        Registry& r = registry();
        {
            std::lock_guard lock(r.mtx);
            r.live.push_back(s);
        }
        retirer.shard = s;
        current = s;
        return s;
    }

    static void addInto(std::array<std::int64_t, N>& out, const Shard& s) {
        for (std::size_t i = 0; i < N; ++i) {
            out[i] += s.values[i].load(std::memory_order_relaxed);
        }
    }

    static void clear(Shard& s) {
        for (auto& v : s.values) {
            v.store(0, std::memory_order_relaxed);
        }
    }

    static inline thread_local Shard* current = nullptr;  // trivial: no guard on the fast path
};

}  // namespace gw::metrics
