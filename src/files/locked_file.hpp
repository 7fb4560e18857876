#pragma once

// The wait for a telemetry file that the simulator still holds for writing,
// and the deferral limit of transient failures, as both simulators apply them.

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/async.hpp"

namespace zv::files {

// How often and how long a locked file is probed before it is left for later.
inline constexpr std::uint32_t kLockedFileAttempts = 5;
inline constexpr std::chrono::milliseconds kLockedFileRetryDelay{2000};
// Consecutive transient failures after which the next one is recorded as final.
inline constexpr std::uint32_t kMaxTransientDeferrals = 5;

// How long a locked file is waited for between two probes. The real wait
// suspends the coroutine; tests pass a wait that returns at once.
using LockedFileWait = std::function<core::async::Task<void>(std::chrono::milliseconds)>;

// A timer wait on the caller's executor.
inline LockedFileWait runtime_wait() {
    return [](std::chrono::milliseconds delay) { return core::async::sleep_for(delay); };
}

}  // namespace zv::files
