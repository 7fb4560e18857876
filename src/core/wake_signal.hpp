#pragma once

// A word that moves with every notify, and a timed wait for it to move. The
// writer pays an atomic increment and a load while nobody waits, and no
// system call; the waiter waits on a `Clock`, so a fake clock drives its
// deadline in tests, and a stop request ends the wait as it ends any other.
// A waiter may name an instant before which notifies pass it by: it can then
// sleep through a stretch in which a notify would be of no use to it and
// hear the first one after, in one wait instead of two.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "core/clock.hpp"

namespace zv::core {

enum class WakeOutcome { notified, reached, stopped };

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Moves the word and releases every waiter that hears it now.
    void notify() noexcept;

    // The word now: a wait on it returns at the first notify after this read.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_seq_cst); }

    // Blocks until the word differs from `seen`, the clock reaches
    // `deadline`, or `stop` is requested; a stop wins, then a notify. A
    // notify given before `heard_from` on `clock` passes the waiter by, as
    // does a move of the word since `seen` when the call starts before it.
    WakeOutcome wait_until(Clock& clock, std::uint64_t seen, MonotonicTime deadline, std::stop_token stop,
                           MonotonicTime heard_from = MonotonicTime::min());

    // Threads blocked in `wait_until` right now.
    std::size_t waiters() const noexcept { return waiters_.load(std::memory_order_seq_cst); }

private:
    struct Waiter {
        ClockWaker wake;
        const Clock* clock = nullptr;
        MonotonicTime heard_from = MonotonicTime::min();
        // Set under the mutex by the notify that released it.
        bool heard = false;
        Waiter* next = nullptr;

        // Whether a notify given now reaches it; the clock is read only for
        // a waiter that is still deaf to some.
        bool hears_now() const { return heard_from == MonotonicTime::min() || clock->monotonic_now() >= heard_from; }
    };

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> waiters_{0};
    std::mutex mutex_;
    Waiter* first_ = nullptr;
};

}  // namespace zv::core
