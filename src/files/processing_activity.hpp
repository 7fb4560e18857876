#pragma once

// How much telemetry-file processing is running, per source of work, for the
// whole process. Every watcher pass and file command enters it for its
// duration through a guard; the updater holds its lock while it decides to
// restart, so that no work can start in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "core/async.hpp"

namespace zv::files {

enum class ProcessingSource : std::uint8_t { iracing_watcher = 0, iracing_manual = 1, lmu_watcher = 2, lmu_manual = 3 };

std::string_view processing_source_name(ProcessingSource source);

struct ProcessingActivityState {
    std::uint64_t total = 0;
    // A source whose count falls to zero leaves the map.
    std::map<ProcessingSource, std::uint64_t> by_source;
    bool busy = false;
};

class ProcessingActivity {
public:
    using Lock = core::async::Mutex<ProcessingActivityState>::Guard;

    // The process's one activity record.
    static const std::shared_ptr<ProcessingActivity>& shared();

    // A lock poisoned by a holder that failed is logged and used as it stands.
    Lock lock();

    // Blocks until no processing is active.
    void wait_idle();
    // The same, giving up at `deadline`: true once nothing is active.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
    // How often the total has returned to zero; waiters are woken each time.
    std::uint64_t idle_count() const { return idle_count_.load(std::memory_order_acquire); }

private:
    friend class ProcessingActivityGuard;
    void leave(ProcessingSource source);

    core::async::Mutex<ProcessingActivityState> state_;
    std::atomic<std::uint64_t> idle_count_{0};
};

// Proof of one active entry; leaving happens when the guard ends, also on
// failure or cancellation of the work that holds it.
class ProcessingActivityGuard {
public:
    ProcessingActivityGuard(ProcessingActivityGuard&& other) noexcept = default;
    ProcessingActivityGuard& operator=(ProcessingActivityGuard&& other) noexcept;
    ProcessingActivityGuard(const ProcessingActivityGuard&) = delete;
    ProcessingActivityGuard& operator=(const ProcessingActivityGuard&) = delete;
    ~ProcessingActivityGuard();

    ProcessingSource source() const { return source_; }

private:
    friend ProcessingActivityGuard enter_processing_activity(std::shared_ptr<ProcessingActivity>, ProcessingSource);
    ProcessingActivityGuard(std::shared_ptr<ProcessingActivity> activity, ProcessingSource source)
        : activity_(std::move(activity)), source_(source) {}

    std::shared_ptr<ProcessingActivity> activity_;
    ProcessingSource source_;
};

ProcessingActivityGuard enter_processing_activity(std::shared_ptr<ProcessingActivity> activity,
                                                  ProcessingSource source);

}  // namespace zv::files
