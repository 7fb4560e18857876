#include "sync/backend/connectivity.hpp"

#include "core/log_fmt.hpp"

#include <chrono>

namespace zv::sync {

using core::log::logger;

ConnectivityTracker::ConnectivityTracker(const core::Clock& clock)
    : clock_(clock), last_success_(clock.monotonic_now()) {}

void ConnectivityTracker::record_request_failure() {
    const std::uint32_t failures = failures_.fetch_add(1) + 1;
    if (failures < kOfflineAfterFailures) {
        logger<"connectivity">()->debug("Request failure {} of {} before offline", failures, kOfflineAfterFailures);
        return;
    }
    if (online_.exchange(false)) {
        logger<"connectivity">()->warn("Marking as offline after {} consecutive failures", failures);
    }
}

void ConnectivityTracker::record_request_success() {
    const bool was_online = online_.exchange(true);
    const std::uint32_t failures = failures_.exchange(0);
    if (!was_online) logger<"connectivity">()->info("Connection restored after {} failures", failures);
    std::lock_guard lock(last_success_mutex_);
    last_success_ = clock_.monotonic_now();
}

void ConnectivityTracker::reset() {
    online_.store(true);
    failures_.store(0);
    std::lock_guard lock(last_success_mutex_);
    last_success_ = clock_.monotonic_now();
}

std::uint64_t ConnectivityTracker::seconds_since_last_success() const {
    std::lock_guard lock(last_success_mutex_);
    const auto elapsed = clock_.monotonic_now() - last_success_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace zv::sync
