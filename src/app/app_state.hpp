#pragma once

// The telemetry file services of both simulators as the application runs
// them: built once after the database opened, registered in the shell's state
// registry for the file commands, with the watcher supervisors and the
// background passes of the file families started as tasks.

#include "app/watchdog.hpp"
#include "commands/ibt_watcher_slot.hpp"
#include "commands/lmu_batch.hpp"
#include "commands/lmu_watcher_slot.hpp"
#include "core/async.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "ibt/batch_processing.hpp"
#include "files/processing_activity.hpp"
#include "ibt/requeue.hpp"
#include "platform/shell/shell.hpp"
#include "storage/local_database.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace zv::calibration {
struct TrackCalibrator;
}

namespace zv::app {

// The pair that the supervisors and the settings and status commands share.
struct WatcherControls {
    std::shared_ptr<WatcherControl> ibt;
    std::shared_ptr<WatcherControl> lmu;
};

struct FileServices {
    explicit FileServices(storage::LocalDatabase db) : database(std::move(db)) {}

    storage::LocalDatabase database;
    core::async::Executor executor;
    core::async::Executor blocking;
    core::SharedSyncState sync;
    core::SharedOperationRegistry operations;
    std::shared_ptr<files::ProcessingActivity> activity;
    // Both start from the stored iRacing value.
    std::shared_ptr<std::atomic<bool>> processing_paused;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    WatcherControls controls;
    // The track maps of the iRacing watcher's analysis; owned here, lent by pointer.
    std::shared_ptr<calibration::TrackCalibrator> calibrator;
    std::shared_ptr<commands::IbtWatcherSlot> ibt_watcher;
    std::shared_ptr<IbtWatcherContext> ibt_context;
    std::shared_ptr<commands::LmuWatcherSlot> lmu_watcher;
    // Texts shown as each family's telemetry folder: the resolved folder or "Not found".
    std::string ibt_folder_text;
    std::string lmu_folder_text;

    ibt::IbtBatchServices ibt_batch() const;
    ibt::RequeueServices requeue() const;
    commands::LmuBatchServices lmu_batch() const;
};

// Reads the settings, builds and registers the services, and starts the
// supervisors and background passes on the shared runtime. Never fails: a
// settings row that cannot be read gives the defaults.
std::shared_ptr<FileServices> start_file_services(platform::shell::Shell& app, storage::LocalDatabase database);

}  // namespace zv::app
