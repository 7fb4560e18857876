/*
 * Counts running work by source under one mutex and lets threads wait for the count to reach zero.
 * enter_processing_activity adds an entry and returns a guard, whose end calls leave to take it
 * off again. When the total reaches zero, leave raises an atomic counter that wakes wait_idle,
 * while wait_idle_until polls the total.
 */
#include "files/processing_activity.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

#include "core/log_fmt.hpp"

namespace zv::files {

namespace {

using core::log::logger;

}  // namespace

std::string_view processing_source_name(ProcessingSource source) {
    switch (source) {
        case ProcessingSource::iracing_watcher:
            return "iracing_watcher";
        case ProcessingSource::iracing_manual:
            return "iracing_manual";
        case ProcessingSource::lmu_watcher:
            return "lmu_watcher";
        case ProcessingSource::lmu_manual:
            return "lmu_manual";
    }
    return "unknown";
}

const std::shared_ptr<ProcessingActivity>& ProcessingActivity::shared() {
    // Guards hold their own share, so the record stays alive for one that ends after this static
    // is destroyed.
    static const auto activity = std::make_shared<ProcessingActivity>();
    return activity;
}

ProcessingActivity::Lock ProcessingActivity::lock() {
    Lock held = state_.lock();
    if (held.poisoned()) {
        core::log::event(logger<"processing">(), core::log::Level::error, "processing activity mutex was poisoned; recovering state");
    }
    return held;
}

void ProcessingActivity::wait_idle() {
    while (true) {
        // The counter must be read before the total. If the last work leaves after the total was
        // checked, the counter has moved past the value seen and the wait returns at once; read
        // the other way round, that wake-up could be missed.
        const std::uint64_t seen = idle_count_.load(std::memory_order_acquire);
        if (lock()->total == 0) return;
        // The lock was a temporary of the check above and is free by now, so leave can take it.
        // The loop then looks again, as new work may have entered.
        idle_count_.wait(seen, std::memory_order_acquire);
    }
}

bool ProcessingActivity::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    // The counter's own wait has no time limit, so this one looks again every few milliseconds.
    while (lock()->total != 0) {
        // The total is checked before the deadline, so an idle record gives true even when the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ProcessingActivityGuard enter_processing_activity(std::shared_ptr<ProcessingActivity> activity,
                                                  ProcessingSource source) {
    std::uint64_t active = 0;
    {
        auto state = activity->lock();
        // Wrapping round to zero would make running work look idle, so the process ends instead.
        if (state->total == std::numeric_limits<std::uint64_t>::max()) {
            core::log::event(logger<"processing">(), core::log::Level::error, "processing activity counter overflow");
            std::abort();
        }
        ++state->total;
        ++state->by_source[source];
        state->busy = true;
        active = state->total;
    }
    core::log::event(logger<"processing">(), core::log::Level::debug, "processing activity entered",
                     {{"source", processing_source_name(source)}, {"active_count", active}});
    return ProcessingActivityGuard(std::move(activity), source);
}

void ProcessingActivity::leave(ProcessingSource source) {
    bool idle = false;
    std::uint64_t active = 0;
    {
        auto state = lock();
        const auto entry = state->by_source.find(source);
        // An unknown source returns before the total is touched, so it cannot take off another
        // source's entry.
        if (entry == state->by_source.end()) {
            core::log::event(logger<"processing">(), core::log::Level::error, "processing guard source missing during drop",
                             {{"source", processing_source_name(source)}});
            return;
        }
        if (--entry->second == 0) state->by_source.erase(entry);
        // Tested before the decrement, as an unsigned zero would wrap to the largest value.
        if (state->total == 0) {
            core::log::event(logger<"processing">(), core::log::Level::error, "processing activity counter underflow",
                             {{"source", processing_source_name(source)}});
        } else if (--state->total == 0) {
            state->busy = false;
            idle = true;
        }
        active = state->total;
    }
    core::log::event(logger<"processing">(), core::log::Level::debug, "processing activity exited",
                     {{"source", processing_source_name(source)}, {"active_count", active}});
    // The drop to zero was decided under the lock, so each return to zero is counted once. Waking
    // comes after the lock is released, so that waiters can take it.
    if (idle) {
        idle_count_.fetch_add(1, std::memory_order_acq_rel);
        idle_count_.notify_all();
    }
}

ProcessingActivityGuard& ProcessingActivityGuard::operator=(ProcessingActivityGuard&& other) noexcept {
    if (this != &other) {
        // The guard's own entry is left before the other's is taken over; otherwise it would stay
        // counted and the total could not return to zero.
        if (activity_) activity_->leave(source_);
        activity_ = std::move(other.activity_);
        source_ = other.source_;
    }
    return *this;
}

ProcessingActivityGuard::~ProcessingActivityGuard() {
    // A guard that was moved from holds no activity, so each entry is left once.
    if (activity_) activity_->leave(source_);
}

}  // namespace zv::files
