#pragma once

// The Le Mans Ultimate telemetry folder watcher. One run watches one folder:
// it registers every .duckdb file it finds, processes the new ones smallest
// first, follows the folder's change notifications, and on two timers retries
// the "discovered" files and lists the folder again to catch what the
// notifications missed. A run ends when the watchdog asks for a restart, when
// the notifications fail, or when it decides that it missed files; the
// watchdog then starts the next run.
//
// Automatic processing needs a signed-in user, the setting to process new
// files, and a user who has opened the file list once; files last modified
// before the pipeline was installed are left to the user's own commands.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "files/watcher_health.hpp"
#include "lmu/config.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/processing_job.hpp"
#include "storage/sealed.hpp"
#include "telemetry/io_error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The .duckdb files directly in `folder` ("duckdb" in any letter case),
// newest first, files without a modification time last; unreadable entries
// are skipped. Fails with the system error when the folder cannot be listed.
std::expected<std::vector<std::filesystem::path>, telemetry::IoError> list_lmu_telemetry_files(
    const std::filesystem::path& folder);

// The watchdog's start of one run: refreshes the folder setting, resolves the
// folder (fails "Could not find LMU telemetry directory"), returns at once
// without a run while the folder does not exist, else marks the health record
// started, runs start_lmu_watcher and marks it stopped. A failure's text also
// becomes the watcher's last error. `watcher.watchdog` must be set.
core::async::Task<std::expected<void, std::string>> run_lmu_watcher(LmuWatcher& watcher, LmuWatcherConfig config = {});

// One run on `folder`. `seen_generation` is the watchdog's restart generation
// read when the run was started; a change of it ends the run. Success asks
// for a new run (restart requested, or files missed); an error text is why
// the run failed. `watcher.watchdog` must be set.
core::async::Task<std::expected<void, std::string>> start_lmu_watcher(LmuWatcher& watcher,
                                                                       std::filesystem::path folder,
                                                                       std::uint64_t seen_generation,
                                                                       LmuWatcherConfig config = {});

}  // namespace zv::lmu
