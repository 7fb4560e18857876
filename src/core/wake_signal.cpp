#include "core/wake_signal.hpp"

namespace zv::core {

// The word moves before the count is read, and a waiter is counted before it
// reads the word (both in one total order): either the writer sees the
// waiter and releases it, or the waiter sees the new word and never blocks.
void WakeSignal::notify() noexcept {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    const std::lock_guard lock(mutex_);
    for (Waiter* waiter = first_; waiter; waiter = waiter->next) waiter->wake.request_stop();
}

WakeOutcome WakeSignal::wait_until(Clock& clock, std::uint64_t seen, MonotonicTime deadline, std::stop_token stop) {
    Waiter self;
    // The caller's stop ends the wait through the same source as a notify.
    const std::stop_callback relay(stop, [&self] { self.wake.request_stop(); });
    {
        const std::lock_guard lock(mutex_);
        self.next = first_;
        first_ = &self;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (generation() == seen) clock.wait_until(deadline, self.wake.get_token());
    {
        const std::lock_guard lock(mutex_);
        Waiter** link = &first_;
        while (*link != &self) link = &(*link)->next;
        *link = self.next;
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (stop.stop_requested()) return WakeOutcome::stopped;
    if (generation() != seen) return WakeOutcome::notified;
    return WakeOutcome::reached;
}

}  // namespace zv::core
