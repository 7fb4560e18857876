/*
 * Decides whether an exit request may go ahead and, if so, takes the application down in a fixed
 * order. Two holds look at the request first; unless prevent_exit is set after them, the shutdown
 * sequence stops the registered services, pauses and cancels file work, waits within a bound, and
 * closes the database. The exit event runs the same sequence again, so the steps must tolerate a
 * second pass, and running_work_waited_for keeps that pass from waiting anew.
 */
#include "app/orderly_quit.hpp"

#include "app/app_state.hpp"
#include "app/quit_gate.hpp"
#include "app/recovery.hpp"
#include "app/services.hpp"
#include "core/log_fmt.hpp"
#include "core/operations.hpp"
#include "files/processing_activity.hpp"
#include "storage/local_database.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace zv::app {

namespace {

using core::log::logger;

// What the quit stops of the telemetry file work, and the database it closes.
struct FileWork {
    std::optional<storage::LocalDatabase> database;
    core::SharedOperationRegistry operations;
    std::shared_ptr<std::atomic<bool>> processing_paused;
    std::shared_ptr<files::ProcessingActivity> activity;
};

// The one place that knows which application record holds them.
FileWork file_work(const Services& services) {
    // Without an application record the result is empty, and the later steps test each handle
    // before they use it.
    auto state = services.app.get();
    if (!state) return {};
    return {state->database, state->operations, state->processing_paused, state->activity};
}

// Watchers and batches take no further file, and every long operation stops
// at its next file boundary; the file in hand finishes.
void hold_file_work(const FileWork& work) {
    // Pausing comes before cancelling; the other way round, a watcher could start new work just
    // after cancel_all had passed.
    if (work.processing_paused) work.processing_paused->store(true, std::memory_order_release);
    if (work.operations) {
        if (const auto cancelled = work.operations->cancel_all(); cancelled > 0) {
            logger<"quit">()->info("Quitting: cancelled {} running operation(s)", cancelled);
        }
    }
}

void wait_for_running_work(shell::Shell& app, Services& services, const FileWork& work, const QuitTiming& timing) {
    // exchange returns the earlier value, so only the first call waits.
    if (services.shell_side.running_work_waited_for.exchange(true)) return;
    // Both waits share one deadline: with the default 30 s, commands that take 20 s leave 10 s for
    // file processing.
    const auto deadline = std::chrono::steady_clock::now() + timing.work_bound;
    const bool answered = app.wait_for_answers(deadline);
    const bool idle = !work.activity || work.activity->wait_idle_until(deadline);
    if (!answered || !idle) {
        logger<"quit">()->warn("Quitting while work still runs after {} ms (commands answered: {}, file processing "
                               "ended: {})",
                               timing.work_bound.count(), answered, idle);
    }
}

void close_database(const FileWork& work) {
    if (!work.database) return;
    if (auto closed = work.database->close(); !closed) {
        logger<"quit">()->warn("The database was closed without folding in its write-ahead log: {}",
                               closed.error().text());
    }
}

}  // namespace

bool register_service_stop(Services& services, ServiceStop step, std::function<void()> stop) {
    return services.shell_side.service_stops.add(step, std::move(stop));
}

void run_service_stops(Services& services) {
    // The numeric values of ServiceStop are the stop order, so renumbering them reorders the quit;
    // a step with nothing registered is skipped.
    for (std::size_t i = 0; i < kServiceStopCount; ++i) {
        // Taken out of the registry first: a stop may take its own service's locks.
        if (auto stop = services.shell_side.service_stops.find(static_cast<ServiceStop>(i))) stop();
    }
}

void run_shutdown_sequence(shell::Shell& app, Services& services, const QuitTiming& timing) {
    run_service_stops(services);
    const FileWork work = file_work(services);
    hold_file_work(work);
    wait_for_running_work(app, services, work, timing);
    close_database(work);
}

void on_run_event(shell::Shell& app, Services& services, shell::RunEvent& event, const QuitTiming& timing) {
    switch (event.kind) {
        case shell::RunEvent::Kind::exit_requested:
            // Both holds run even when the first has already stopped the exit; prevent_exit is
            // read after them.
            hold_exit_during_recovery(services, event);
            hold_exit_for_unsaved_results(app, services, event);
            if (!event.prevent_exit) run_shutdown_sequence(app, services, timing);
            return;
        case shell::RunEvent::Kind::exit:
            run_shutdown_sequence(app, services, timing);
            return;
    }
}

}  // namespace zv::app
