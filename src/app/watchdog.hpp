#pragma once

// One supervisor task per simulator that decides when its telemetry folder
// watcher may start, starts it, notices when it stops or fails, restarts it
// with exponential back-off and gives up after a fixed number of failures in
// a row. A change of the telemetry folder in the settings raises the
// watcher's restart generation, which ends the running watcher and cuts any
// wait of the supervisor short.

#include "commands/watcher_context.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/watcher_health.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::lmu {
struct LmuWatcher;
}

namespace zv::app {

using commands::IbtWatcherContext;
using commands::WatcherControl;

struct RestartPolicy {
    std::uint64_t max_attempts = 0;
    std::chrono::nanoseconds base_delay{0};
    std::chrono::nanoseconds max_delay{0};
};

inline constexpr RestartPolicy kIbtRestartPolicy{20, std::chrono::seconds(5), std::chrono::seconds(300)};
inline constexpr RestartPolicy kLmuRestartPolicy{20, std::chrono::seconds(10), std::chrono::seconds(300)};

struct FirstFailure {
    std::chrono::nanoseconds delay;
    friend bool operator==(const FirstFailure&, const FirstFailure&) = default;
};
struct Retry {
    std::chrono::nanoseconds delay;
    friend bool operator==(const Retry&, const Retry&) = default;
};
struct GiveUp {
    friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
using RestartDecision = std::variant<FirstFailure, Retry, GiveUp>;

// base × 2^attempts (the multiplier saturating at 2^32 − 1), capped at the
// policy's maximum; give up once `attempts` reaches the policy's limit.
RestartDecision decide_restart(const RestartPolicy& policy, std::uint64_t attempts);

// ERROR for a first failure and a give-up, WARN for a retry, under
// zarnel_divuved::watchdog.
void log_watcher_failure(std::string_view name, std::uint64_t attempts, std::string_view error,
                         const RestartDecision& decision, std::uint64_t max_attempts);

// Raises the generation, then wakes every current waiter.
void request_watcher_restart(WatcherControl& control);

// Returns once the generation differs from `seen` (at once when it already does).
core::async::Task<void> wait_for_change(WatcherControl& control, std::uint64_t seen);

// How a supervisor pauses; the real one suspends on a timer, tests pass one
// that returns at once.
using SupervisorSleep = std::function<core::async::Task<void>(std::chrono::nanoseconds)>;
SupervisorSleep timer_sleep();

// Waits for the delay or a change of the generation after the call began,
// whichever comes first: true for the change.
core::async::Task<bool> wait_for_delay_or_change(std::chrono::nanoseconds delay, WatcherControl& control,
                                                 const SupervisorSleep& sleep = timer_sleep());

enum class Readiness : std::uint8_t { not_installed, folder_missing, ready };

// "the sim is not installed on this machine", "its telemetry directory does not exist".
std::string_view readiness_reason(Readiness readiness);

// What differs between the two supervisors.
struct WatcherSide {
    // Run on the blocking pool; a check that throws counts as ready.
    std::function<Readiness()> readiness;
    // Runs one watcher to its end; an error text says why it failed.
    std::function<core::async::Task<std::expected<void, std::string>>()> start;
};

struct SupervisorTiming {
    // The wait while the folder is not ready and after a quick clean stop.
    std::chrono::nanoseconds poll{std::chrono::seconds(300)};
    // The wait after a clean stop that followed a change or a long run.
    std::chrono::nanoseconds settle{std::chrono::seconds(1)};
    // A clean run at least this long is restarted after `settle`.
    std::chrono::nanoseconds long_clean_run{std::chrono::seconds(10)};
    // A failure after a run at least this long counts as a first failure again.
    std::chrono::nanoseconds healthy_run{std::chrono::seconds(600)};
};

struct SupervisorEnvironment {
    core::async::Executor blocking;
    const core::Clock* clock = nullptr;  // monotonic time of the runs; the system clock when null
    SupervisorSleep sleep = timer_sleep();
    SupervisorTiming timing{};
};

// The supervisor loop for one simulator ("IBT" or "LMU"). Ends only when it gives up.
core::async::Task<void> supervise_watcher(std::string name, WatcherSide side, std::shared_ptr<WatcherControl> control,
                                          RestartPolicy policy, SupervisorEnvironment environment);

// The iRacing side: readiness from the installation check of the configured
// folder; the start step resolves (and, when iRacing is installed, creates)
// the folder and runs the watcher on it.
WatcherSide ibt_watcher_side(std::shared_ptr<IbtWatcherContext> context);

// The Le Mans Ultimate side: ready once its folder resolves and exists; the
// start step runs the watcher on it (`watcher->watchdog` must be set).
WatcherSide lmu_watcher_side(std::shared_ptr<lmu::LmuWatcher> watcher);

}  // namespace zv::app
