#include "core/wake_signal.hpp"

namespace zv::core {

// The word moves before the count is read, and a waiter is counted before it
// reads the word (both in one total order): either the writer sees the
// waiter and releases it, or the waiter sees the new word and never blocks.
void WakeSignal::notify() noexcept {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    const std::lock_guard lock(mutex_);
    for (Waiter* waiter = first_; waiter; waiter = waiter->next) {
        if (waiter->heard || !waiter->hears_now()) continue;
        waiter->heard = true;
        waiter->wake.wake();
    }
}

WakeOutcome WakeSignal::wait_until(Clock& clock, std::uint64_t seen, MonotonicTime deadline, std::stop_token stop,
                                   MonotonicTime heard_from) {
    Waiter self{.clock = &clock, .heard_from = heard_from};
    bool block = true;
    {
        const std::lock_guard lock(mutex_);
        self.next = first_;
        first_ = &self;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        // A move before the call counts as a notify given now: heard once
        // the deaf stretch is over, passed by while it lasts.
        if (generation() != seen && self.hears_now()) self.heard = true;
        block = !self.heard;
    }
    // The clock ends the wait on the caller's stop, the deadline or a notify.
    if (block) clock.wait_until_woken(deadline, stop, self.wake);
    bool heard = false;
    {
        const std::lock_guard lock(mutex_);
        Waiter** link = &first_;
        while (*link != &self) link = &(*link)->next;
        *link = self.next;
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        heard = self.heard;
    }
    if (stop.stop_requested()) return WakeOutcome::stopped;
    if (heard) return WakeOutcome::notified;
    return WakeOutcome::reached;
}

}  // namespace zv::core
