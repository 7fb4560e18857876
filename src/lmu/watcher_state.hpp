#pragma once

// The record and the settings of the Le Mans Ultimate watcher, apart from its
// run so that the periodic jobs (reconcile) can take them without including
// the watcher that calls them.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "files/watcher_health.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/processing_job.hpp"
#include "storage/sealed.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv::lmu {

// Every period and wait of a run; the defaults are the production values.
struct LmuWatcherConfig {
    // Change notifications held while the run is busy; more are dropped and flagged.
    std::size_t queue_capacity = 100;
    // Retry drain and stranded-row recovery (and a listing after dropped events).
    std::chrono::milliseconds retry_period{30'000};
    // Listing of the folder that catches files the notifications missed.
    std::chrono::milliseconds reconcile_period{600'000};
    // A file modified more recently may still be written by the game.
    std::chrono::seconds settle_age{10};
    // A row this long in "processing" without a claim is put back.
    std::chrono::seconds stranded_age{120};
    // A file the listing registers counts as missed when modified this long ago.
    std::chrono::seconds missed_age{120};
    // "discovered" files tried per retry drain.
    std::size_t retry_batch = 5;
};

// The watcher's record. The watchdog owns one for the life of the program and
// lends it to each run; what outlives a single run (the processing counters,
// the retry rotation, the untimed re-check flag) lives here.
struct LmuWatcher : LmuFileWatchState {
    explicit LmuWatcher(LmuProcessingContext job_context) : LmuFileWatchState(std::move(job_context)) {}

    // The folder of the current or last run, as text.
    std::string watch_path;
    // Between the start of a run and its return.
    bool running = false;
    // The stored telemetry folder setting, refreshed at each start.
    std::optional<std::string> telemetry_path_setting;
    // Its signed-in flag is read before each auto-processing decision; never written here.
    core::SharedSyncState sync;
    // Set by the user's pause command; read before each file.
    std::shared_ptr<std::atomic<bool>> processing_paused = std::make_shared<std::atomic<bool>>(false);
    // Set by the change handler when its queue is full; read and cleared (in
    // one exchange) by the timers.
    std::shared_ptr<std::atomic<bool>> events_dropped = std::make_shared<std::atomic<bool>>(false);
    // Restart request, health record and missed-files counter, shared with the watchdog.
    std::shared_ptr<files::WatchdogHandle> watchdog;

    // Fairness of the retry drain: path -> tick of its last selection, and
    // the current tick. Only the running watcher task touches them.
    std::map<std::string, std::uint64_t> retry_rotation;
    std::uint64_t retry_tick = 0;
    // The untimed-lap re-check has been started in this application run.
    bool untimed_recheck_done = false;
    // Unseals the re-check's marker setting.
    storage::MachineIdSource machine_id = storage::system_machine_id();

    bool is_paused() const {
        return processing_paused != nullptr && processing_paused->load(std::memory_order_acquire);
    }
    // The jobs' blocking pool, or `fallback` when none was given.
    core::async::Executor blocking_pool(const core::async::Executor& fallback) const {
        return services.job.blocking ? services.job.blocking : fallback;
    }
};

}  // namespace zv::lmu
