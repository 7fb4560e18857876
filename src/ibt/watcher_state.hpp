#pragma once

// The iRacing folder watcher's record. The watchdog owns one for the life of
// the program and lends it to each run of the watcher; the processing of one
// registered file reads and updates it too. What outlives a single run (the
// counters, the retry rotation, the debounce map) lives here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "ibt/analysis_step.hpp"
#include "files/file_claims.hpp"
#include "files/locked_file.hpp"
#include "files/watcher_health.hpp"
#include "files/file_events.hpp"
#include "files/processing_activity.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

namespace zv::ibt {


struct IbtWatcherState {
    explicit IbtWatcherState(storage::LocalDatabase db) : database(std::move(db)) {}
    IbtWatcherState(const IbtWatcherState&) = delete;
    IbtWatcherState& operator=(const IbtWatcherState&) = delete;

    // Empty: no application; events are emitted only when set.
    files::EventEmitter app;
    // Every storage step takes its lock and releases it again.
    storage::LocalDatabase database;
    // Its signed-in flag is read before each auto-processing decision; never written here.
    core::SharedSyncState sync;
    // Raised when iRacing stops running, so deferred files are tried again.
    std::shared_ptr<core::async::Notify> retry_signal;
    // Entered as the watcher source while the watcher processes.
    std::shared_ptr<files::ProcessingActivity> activity = files::ProcessingActivity::shared();
    // Set by the user's pause command; read before each file.
    std::shared_ptr<std::atomic<bool>> processing_paused = std::make_shared<std::atomic<bool>>(false);
    // Set by the change-notification handler when its queue is full; read
    // and cleared (in one exchange) by the timers.
    std::shared_ptr<std::atomic<bool>> events_dropped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<files::WatchdogHandle> watchdog;

    // files_processed, last_processed_file and last_error.
    core::async::Mutex<files::WatcherProgress> progress;

    // Fairness of the deferred retry: path -> tick of its last retry, and the
    // current tick. Only the running watcher task touches them.
    std::map<std::string, std::uint64_t> retry_rotation;
    std::uint64_t retry_tick = 0;
    // Paths handled in the last few seconds, with the time they were handled.
    std::map<std::filesystem::path, core::MonotonicTime> debounce;

    // What a processing job needs besides the database: the blocking pool,
    // the track calibrator and the clock and zone of the analysis.
    IbtAnalysisContext analysis;
    // Claims and deferral records of the files.
    files::TelemetryFileRegistry* registry = &files::TelemetryFileRegistry::process_wide();
    // The pause between two probes of a locked file.
    files::LockedFileWait locked_file_wait = files::runtime_wait();
    // Stamps rows and dates files; the system clock when null.
    const core::Clock* clock = nullptr;

    const core::Clock& clock_or_system() const { return clock != nullptr ? *clock : storage::system_clock(); }
};

}  // namespace zv::ibt
