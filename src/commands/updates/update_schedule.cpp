/*
 * Runs the unasked update checks from one thread that sleeps until the nearest of three times: the
 * first check, the periodic check and the connectivity poll. A check runs as a coroutine on the
 * executor while the thread waits on a shared end record, so scheduled checks never overlap. A
 * stop request ends both kinds of wait, which lets stop() join without waiting for a check to
 * finish.
 */
#include "commands/updates/update_schedule.hpp"

#include "commands/updates/updater_trail.hpp"
#include "core/log_fmt.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

const auto& schedule_log() { return logger<"commands::system">(); }

// Shared by the thread and the coroutine, since after a stop the thread leaves while the check may
// still run and mark its end later.
struct ScheduledCheckEnd {
    std::mutex mutex;
    std::condition_variable_any ended;
    bool done = false;
};

// Marks the check ended however the coroutine leaves, so the waiting thread is never stranded.
struct ScheduledCheckMark {
    std::shared_ptr<ScheduledCheckEnd> end;
    ~ScheduledCheckMark() {
        {
            std::lock_guard lock(end->mutex);
            end->done = true;
        }
        end->ended.notify_all();
    }
};

core::async::Task<void> scheduled_check_body(UpdateCheckServices services, std::shared_ptr<ScheduledCheckEnd> end) {
    // Must stand before the await: as a local it is destroyed on a normal end and on an exception
    // alike.
    const ScheduledCheckMark mark{std::move(end)};
    (void)co_await run_update_check(std::move(services));
}

// Runs one full check and waits for its end or for the stop.
void run_scheduled_check(const UpdateScheduleInputs& in, const std::stop_token& stop) {
    auto end = std::make_shared<ScheduledCheckEnd>();
    core::async::spawn(in.executor, "update check", scheduled_check_body(in.services(), end));
    std::unique_lock lock(end->mutex);
    // Returns when the check is done or a stop is requested, whichever comes first; callers
    // therefore look at `stop` afterwards.
    end->ended.wait(lock, stop, [&end] { return end->done; });
}

// False while nothing is cached, so connectivity coming back before any answer exists triggers no
// retry.
bool last_check_failed(const UpdateScheduleInputs& in) {
    const auto cached = cached_update_check(*in.services().state);
    return cached && cached->error.has_value();
}

void run_update_schedule(const UpdateScheduleInputs& in, const std::stop_token& stop) {
    core::Clock& clock = *in.clock;
    const core::MonotonicTime start = clock.monotonic_now();
    std::optional<core::MonotonicTime> first_at = start + in.timings.first_check;
    core::MonotonicTime periodic_at = start + in.timings.period;
    core::MonotonicTime poll_at = start + in.timings.connectivity_poll;
    // Starts online, so being online at start retries nothing.
    bool was_online = true;
    std::optional<core::MonotonicTime> last_retry;

    while (!stop.stop_requested()) {
        core::MonotonicTime next = std::min(periodic_at, poll_at);
        if (first_at) next = std::min(next, *first_at);
        if (clock.wait_until(next, stop) == core::WaitOutcome::stopped) return;
        // Read once per wake, so all three times are judged against the same moment. With the
        // default timings the first check and the first poll both fall due at 5 seconds and are
        // handled in one pass.
        const core::MonotonicTime now = clock.monotonic_now();

        if (first_at && now >= *first_at) {
            first_at.reset();
            run_scheduled_check(in, stop);
        }
        if (stop.stop_requested()) return;
        if (now >= periodic_at) {
            // Set again before the check and also when the check is skipped, so the next one is a
            // full period away either way.
            periodic_at = now + in.timings.period;
            auto services = in.services();
            if (services.release_staged && services.release_staged()) {
                schedule_log()->info("Periodic update check skipped: update already ready");
            } else {
                run_scheduled_check(in, stop);
            }
        }
        if (stop.stop_requested()) return;
        if (now >= poll_at) {
            poll_at = now + in.timings.connectivity_poll;
            const bool online = in.online();
            const bool came_back = online && !was_online;
            // Updated on every poll, so one return of connectivity is considered once, whether or
            // not it leads to a retry.
            was_online = online;
            // A clock that went back counts as long ago.
            bool spaced = true;
            if (last_retry) {
                const auto since = clock.monotonic_now() - *last_retry;
                // With 30 seconds of spacing, a retry at 100 s rules out another at 120 s (20 <
                // 30) and allows one at 130 s.
                spaced = since < decltype(since)::zero() || since >= in.timings.retry_spacing;
            }
            if (came_back && last_check_failed(in) && spaced) {
                last_retry = clock.monotonic_now();
                schedule_log()->info("Connectivity restored; retrying update check");
                updater_breadcrumb(UpdaterTrailLevel::info, "update_check_retry_on_reconnect");
                run_scheduled_check(in, stop);
            }
        }
    }
}

}  // namespace

UpdateSchedule::UpdateSchedule(UpdateScheduleInputs inputs)
    : thread_([in = std::move(inputs)](const std::stop_token& stop) { run_update_schedule(in, stop); }) {}

UpdateSchedule::~UpdateSchedule() { stop(); }

// May be called more than once: after the first join the thread is no longer joinable, so the
// destructor's call does nothing more.
void UpdateSchedule::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace zv::commands
