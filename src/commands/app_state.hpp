#pragma once

// The application state's main record: what commands reach of the shared
// services (the database, the backend connection, the operation registry, the
// telemetry file families of both simulators with their watcher states and
// pause flags). Built once by the application setup and registered in the
// shell's state registry.

#include "commands/files/ibt_watcher_slot.hpp"
#include "commands/files/lmu_batch.hpp"
#include "commands/files/lmu_watcher_slot.hpp"
#include "commands/sync/status.hpp"
#include "commands/sync/sync_control.hpp"
#include "commands/updates/minimum_version.hpp"
#include "commands/updates/update_check.hpp"
#include "commands/updates/update_staging.hpp"
#include "commands/watcher_context.hpp"
#include "core/async.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "files/processing_activity.hpp"
#include "ibt/batch_processing.hpp"
#include "ibt/requeue.hpp"
#include "storage/local_database.hpp"
#include "sync/account/device_auth.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace zv::calibration {
struct TrackCalibrator;
}
namespace zv::sync {
struct SyncService;
}

namespace zv::commands {

// The language of the tray's texts; English until the front end sets another.
struct TrayLanguage {
    core::async::Mutex<std::string> code{std::string("en")};
};

// What the build says of its updates: its name and version, its release
// manifest's address and trusted authorities, the key its releases are signed
// with and its download's key in the manifest. An empty address: a build
// without updates.
struct UpdateBuild {
    std::string product_name;
    std::string current_version;
    std::string endpoint;
    std::string public_key;
    std::string ca_file;
    std::string target;
};

struct AppState {
    explicit AppState(storage::LocalDatabase db) : database(std::move(db)) {}

    storage::LocalDatabase database;
    std::shared_ptr<sync::SyncService> sync_service;
    // The device-code sign-in: the build's backend origin and authorities, and
    // the web app's device page its approval leads to. Set by the setup.
    sync::DeviceAuthSettings device_auth;
    std::string device_page_url;
    std::shared_ptr<IbtWatcherContext> ibt_context;
    // The track maps of commands; the iRacing watcher's analysis has its own.
    std::shared_ptr<calibration::TrackCalibrator> calibrator;
    std::shared_ptr<TrayLanguage> tray_language;
    // The last update check's answer and the permit of full checks.
    std::shared_ptr<UpdaterState> updater = std::make_shared<UpdaterState>();
    // The verified release waiting for a restart; also registered on its own.
    std::shared_ptr<UpdaterStaging> staging = std::make_shared<UpdaterStaging>();
    // Set by the setup.
    UpdateBuild update_build;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    // Set by a manual sync request: one cycle runs even while automatic sync is paused.
    std::shared_ptr<std::atomic<bool>> manual_sync_requested = std::make_shared<std::atomic<bool>>(false);
    // Which files of either simulator are being processed right now.
    std::shared_ptr<files::ProcessingActivity> activity;
    std::shared_ptr<std::atomic<bool>> processing_paused;
    std::shared_ptr<LmuWatcherSlot> lmu_watcher;

    core::async::Executor executor;
    core::async::Executor blocking;
    // The signed-in state that the sync service holds; the file families read it.
    core::SharedSyncState sync;
    core::SharedOperationRegistry operations;
    WatcherControls controls;
    std::shared_ptr<IbtWatcherSlot> ibt_watcher;
    // Texts shown as each family's telemetry folder: the resolved folder or "Not found".
    std::string ibt_folder_text;
    std::string lmu_folder_text;

    // Whether iRacing runs; its stop wakes the iRacing watcher's retry. Set by the setup.
    std::shared_ptr<IracingRunning> iracing_running;
    std::shared_ptr<StatusFlights> status_flights = std::make_shared<StatusFlights>();
    // Events to every window of the front end; set by the setup.
    core::EventEmitter emit;

    ibt::IbtBatchServices ibt_batch() const;
    SyncControlState sync_control() const;
    ibt::RequeueServices requeue() const;
    LmuBatchServices lmu_batch() const;
    // What an update check needs: the commands and the sync loop (a client
    // version the server demands) start it the same way.
    UpdateCheckServices update_checks() const;
    // What the boot gate and the minimum-version check read of the build.
    MinimumVersionSettings minimum_version() const;
};

}  // namespace zv::commands
