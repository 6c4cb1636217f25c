// A FIFO lock for the coroutines of one strand, held across co_await, with an optional deadline.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gw::server::websocket {

/// A lock that coroutines of one strand may hold across co_await. Taking it
/// when free costs nothing (no coroutine, no timer); a coroutine that finds
/// it held waits in order of arrival until it is handed over.
///
/// @par Thread Safety
/// Every operation runs on the strand of the coroutines that use it.
class StrandLock {
  public:
    using Clock = std::chrono::steady_clock;

    StrandLock() = default;
    StrandLock(const StrandLock&) = delete;
    StrandLock& operator=(const StrandLock&) = delete;

    /// Takes the lock when it is free.
    [[nodiscard]] bool TryLock() noexcept {
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }

    /// Waits in order until the lock is handed over (true) or `deadline` has
    /// passed (false: the waiter has left the queue). Call after TryLock failed.
    boost::asio::awaitable<bool> Lock(Clock::time_point deadline = Clock::time_point::max()) {
        // The executor in a variable of its own: g++ 12 mishandles the
        // lifetime of temporaries made inside a co_await expression.
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        Waiter w(executor, deadline);
        (tail_ != nullptr ? tail_->next : head_) = &w;
        tail_ = &w;
        for (;;) {
            co_await w.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (w.granted) {
                co_return true;
            }
            if (Clock::now() >= deadline) {
                leave(&w);
                co_return false;
            }
        }
    }

    /// Hands the lock to the first waiter, or frees it.
    // NOLINTNEXTLINE(bugprone-exception-escape): cancelling a valid timer does not throw
    void Unlock() noexcept {
        if (Waiter* w = head_) {
            head_ = w->next;
            if (head_ == nullptr) {
                tail_ = nullptr;
            }
            w->granted = true;  // held_ stays set: the lock passes on
            w->timer.cancel();
            return;
        }
        held_ = false;
    }

  private:
    // A coroutine waiting for the lock; woken by cancelling its timer.
    struct Waiter {
        Waiter(const boost::asio::any_io_executor& executor, Clock::time_point deadline)
            : timer(executor, deadline) {}

        boost::asio::steady_timer timer;
        bool granted = false;
        Waiter* next = nullptr;
    };

    void leave(Waiter* w) noexcept {
        Waiter* prev = nullptr;
        for (Waiter* at = head_; at != nullptr; prev = at, at = at->next) {
            if (at == w) {
                (prev != nullptr ? prev->next : head_) = at->next;
                if (tail_ == at) {
                    tail_ = prev;
                }
                return;
            }
        }
    }

    bool held_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

/// Releases a StrandLock that has been taken, when it goes out of scope.
class [[nodiscard]] StrandLockGuard {
  public:
    explicit StrandLockGuard(StrandLock& lock) noexcept : lock_(lock) {}

    StrandLockGuard(const StrandLockGuard&) = delete;
    StrandLockGuard& operator=(const StrandLockGuard&) = delete;

    // NOLINTNEXTLINE(bugprone-exception-escape): Unlock does not throw (above)
    ~StrandLockGuard() { lock_.Unlock(); }

  private:
    StrandLock& lock_;
};

}  // namespace gw::server::websocket
