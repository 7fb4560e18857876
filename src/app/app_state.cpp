/*
 * Builds the file side of the application at startup and starts its background work.
 * start_file_services reads the stored settings, wires one watcher state for iRacing and one for
 * Le Mans Ultimate to the same sync state, activity and pause flag, hands the result to the
 * shell's state and then spawns the later tasks. ibt_batch, requeue and lmu_batch assemble bundles
 * for single operations from those same objects, so they need the watcher slots that
 * start_file_services fills.
 */
#include "app/file_services.hpp"

#include "calibration/transform.hpp"
#include "core/log_fmt.hpp"
#include "ibt/race_facts_backfill.hpp"
#include "ibt/start_correction.hpp"
#include "files/telemetry_folder.hpp"
#include "lmu/analysis_sweep.hpp"
#include "lmu/config.hpp"
#include "lmu/watcher.hpp"
#include "storage/file_settings.hpp"
#include "storage/sealed.hpp"
#include "files/processing_activity.hpp"
#include "ibt/iracing_folder.hpp"

namespace zv::app {

namespace {

using core::log::logger;

// A missing folder becomes a text for display, so the result must not be used as a path without
// care.
std::string folder_text(const std::optional<std::filesystem::path>& folder) {
    return folder ? folder->string() : std::string("Not found");
}

// Adapts the two storage functions to the callbacks the backfill takes, so its settings are read
// and written encrypted.
ibt::SealedSettingsAccess sealed_settings() {
    ibt::SealedSettingsAccess access;
    access.read = [](storage::Connection& connection, std::string_view key) {
        return storage::read_encrypted_setting(connection, key);
    };
    access.write = [](storage::Connection& connection, std::string_view key, std::string_view value) {
        return storage::write_encrypted_setting(connection, key, value);
    };
    return access;
}

}  // namespace

// Takes the analysis context from the watcher's state, so a batch uses the same calibrator,
// blocking executor and database as the watcher. The pause flag is passed as the shared object and
// not as its present value, so a later change shows through it.
ibt::IbtBatchServices FileServices::ibt_batch() const {
    ibt::IbtBatchServices services{ibt::FileProcessingServices(database)};
    services.files.analysis = ibt_watcher->state->analysis;
    services.app = ibt_watcher->state->app;
    services.sync = sync;
    services.processing_paused = processing_paused;
    services.registry = operations;
    services.activity = activity;
    services.executor = executor;
    return services;
}

// Unlike ibt_batch, passes no analysis context, pause flag or activity.
ibt::RequeueServices FileServices::requeue() const {
    ibt::RequeueServices services(database);
    services.app = ibt_watcher->state->app;
    services.sync = sync;
    services.registry = operations;
    services.executor = executor;
    return services;
}

// Starts from the watcher's own services, which already carry the activity, and adds what an
// operation needs beyond them.
commands::LmuBatchServices FileServices::lmu_batch() const {
    commands::LmuBatchServices services{lmu_watcher->state->services};
    services.app = lmu_watcher->state->app;
    services.sync = sync;
    services.registry = operations;
    services.executor = executor;
    return services;
}

std::shared_ptr<FileServices> start_file_services(platform::shell::Shell& app, storage::LocalDatabase database) {
    auto& runtime = core::async::Runtime::shared();
    auto services = std::make_shared<FileServices>(database);
    services->executor = runtime.executor();
    services->blocking = runtime.blocking_executor();
    services->sync = std::make_shared<core::SyncState>(runtime.executor());
    services->operations = std::make_shared<core::OperationRegistry>();
    services->activity = files::ProcessingActivity::shared();

    // The session start correction may take the database as soon as setup lets it go.
    {
        ibt::StartCorrectionContext correction{.database = database, .sync = services->sync,
                                               .blocking = services->blocking, .timing = {}};
        core::async::spawn(services->executor, "session start correction",
                           ibt::run_start_correction(std::move(correction)));
    }

    std::optional<std::string> ibt_folder;
    std::optional<std::string> lmu_folder;
    bool paused = false;
    {
        // One lock covers both loads and ends with this block, before the folders are resolved. A
        // load that gives nothing leaves its folder unset, and paused stays false.
        auto lock = database.lock();
        if (auto settings = storage::load_ibt_settings(*lock)) {
            paused = settings->auto_sync_paused;
            ibt_folder = settings->telemetry_path;
        }
        if (auto settings = storage::load_lmu_settings(*lock)) lmu_folder = settings->telemetry_path;
    }
    if (paused) logger<"setup">()->info("Restored auto_sync_paused=true from database");
    // Two separate flags that start from the same stored value, which comes from the iRacing
    // settings alone. Both watchers get processing_paused; the backfill and the sweep get
    // auto_sync_paused.
    services->auto_sync_paused = std::make_shared<std::atomic<bool>>(paused);
    services->processing_paused = std::make_shared<std::atomic<bool>>(paused);
    services->ibt_folder_text = folder_text(ibt::resolve_iracing_telemetry_dir(ibt_folder));
    services->lmu_folder_text = folder_text(lmu::resolve_lmu_telemetry_dir(lmu_folder));

    // One control for each family. The watcher state and its supervisor must get the same object,
    // or the supervisor would watch a control that its watcher doesn't hold.
    services->controls.ibt = std::make_shared<WatcherControl>(storage::system_clock());
    services->controls.lmu = std::make_shared<WatcherControl>(storage::system_clock());

    // The iRacing family: its watcher's state, lent to each run by its supervisor.
    auto state = std::make_shared<ibt::IbtWatcherState>(database);
    // Holds the shell by reference, so the shell must outlive every copy of this callback; the Le
    // Mans Ultimate state takes one below.
    state->app = [&app](std::string_view event, const core::Json& payload) { app.emit(event, payload); };
    state->sync = services->sync;
    state->retry_signal = std::make_shared<core::async::Notify>(runtime.executor());
    state->activity = services->activity;
    state->processing_paused = services->processing_paused;
    state->watchdog = services->controls.ibt;
    services->calibrator = calibration::new_track_calibrator(database, services->blocking);
    // A plain pointer that owns nothing: services->calibrator has to live for as long as this
    // state uses it.
    state->analysis.calibrator = services->calibrator.get();
    state->analysis.blocking = services->blocking;
    state->analysis.database = database;
    services->ibt_watcher = std::make_shared<commands::IbtWatcherSlot>(state);
    services->ibt_context = std::make_shared<IbtWatcherContext>();
    services->ibt_context->state = state;
    services->ibt_context->control = services->controls.ibt;
    services->ibt_context->configured_folder = ibt_folder;

    // The Le Mans Ultimate family.
    auto lmu_state = std::make_shared<lmu::LmuWatcher>(
        lmu::LmuProcessingContext{.database = database, .blocking = services->blocking});
    lmu_state->services.activity = services->activity;
    lmu_state->app = state->app;
    lmu_state->telemetry_path_setting = lmu_folder;
    lmu_state->sync = services->sync;
    lmu_state->processing_paused = services->processing_paused;
    lmu_state->watchdog = services->controls.lmu;
    services->lmu_watcher = std::make_shared<commands::LmuWatcherSlot>(lmu_state);

    // Placed after the last assignment to services, so whoever finds them through the shell's
    // state finds the watcher slots filled.
    app.state().manage(services);

    // Stored race sessions of earlier versions get their race facts, once per account.
    {
        ibt::RaceFactsBackfillContext backfill{
            .database = database,
            .sync = services->sync,
            .activity = services->activity,
            .auto_sync_paused = services->auto_sync_paused,
            // No live observation runs in this build, so the driver is never known to be in the car.
            .driver_may_be_on_track = [] { return false; },
            .settings = sealed_settings(),
            .blocking = services->blocking,
            .timing = {},
        };
        // The context is a parameter because a coroutine keeps its parameters in its own frame. A
        // captured context would be gone with the temporary lambda while the task still ran.
        core::async::spawn(services->executor, "race facts backfill",
                           [](ibt::RaceFactsBackfillContext context) -> core::async::Task<void> {
                               (void)co_await ibt::run_race_facts_backfill(std::move(context));
                           }(std::move(backfill)));
    }

    // Files stored by an earlier analysis generation are analysed again, once.
    {
        // Copies the watcher's services only now, after the activity was set on them.
        lmu::AnalysisSweepInputs sweep{lmu_state->services};
        sweep.app = lmu_state->app;
        sweep.paused = services->auto_sync_paused;
        core::async::spawn(services->executor, "lmu analysis sweep", lmu::run_lmu_analysis_sweep(std::move(sweep)));
    }

    SupervisorEnvironment environment;
    environment.blocking = services->blocking;
    core::async::spawn(services->executor, "ibt watchdog",
                       supervise_watcher("IBT", ibt_watcher_side(services->ibt_context), services->controls.ibt,
                                         kIbtRestartPolicy, environment));
    core::async::spawn(services->executor, "lmu watchdog",
                       supervise_watcher("LMU", lmu_watcher_side(lmu_state), services->controls.lmu,
                                         kLmuRestartPolicy, environment));
    return services;
}

}  // namespace zv::app
