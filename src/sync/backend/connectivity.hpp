#pragma once

// Whether the backend is reachable, as the sync requests find it: three
// failed requests in a row mark the program offline, one success brings it
// back. Every request task updates it without a lock (only the time of the
// last success has one), so the counting and the online switch are separate
// atomic steps and each switch is logged once even when requests fail together.

#include "core/clock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zv::sync {

class ConnectivityTracker {
public:
    static constexpr std::uint32_t kOfflineAfterFailures = 3;

    // Online, with the creation instant as the last success.
    explicit ConnectivityTracker(const core::Clock& clock);
    ConnectivityTracker(const ConnectivityTracker&) = delete;
    ConnectivityTracker& operator=(const ConnectivityTracker&) = delete;

    // After a transport failure or a 5xx answer of a sync request.
    void record_request_failure();
    // After any other answer.
    void record_request_success();
    // Back to the start at a sign-out: online, no failures, the last success
    // now; unlike a success, without a log line.
    void reset();

    bool is_online() const { return online_.load(); }
    std::uint32_t consecutive_failures() const { return failures_.load(); }
    // Whole seconds since the last success (or since creation).
    std::uint64_t seconds_since_last_success() const;
    // Reported by the connectivity status; nothing in the sync engine raises it.
    std::atomic<bool> checking{false};

private:
    const core::Clock& clock_;
    std::atomic<std::uint32_t> failures_{0};
    std::atomic<bool> online_{true};
    mutable std::mutex last_success_mutex_;
    core::MonotonicTime last_success_;
};

}  // namespace zv::sync
