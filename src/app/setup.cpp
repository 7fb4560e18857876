#include "app/setup.hpp"

#include "app/engineer_commands.hpp"
#include "app/overlay_editor_window.hpp"
#include "overlays/editor/editor_command_rows.hpp"

#include "workspace/private_stores.hpp"
#include "history/retained_analysis.hpp"
#include "workspace/private_store_files.hpp"
#include "workspace/scoped_operations.hpp"
#include "commands/history/lap_host.hpp"
#include "app/backend_settings.hpp"
#include "app/live_host_start.hpp"
#include "devices/input_routes.hpp"
#include "voice/worker_ports.hpp"
#include "app/orderly_quit.hpp"
#include "app/recovery.hpp"
#include "app/services.hpp"
#include "commands/history/imported_save_host.hpp"
#include "commands/history/index_host.hpp"
#include "commands/updates/update_schedule.hpp"
#include "app/build_settings.hpp"
#include "app/tray.hpp"
#include "app/window_services.hpp"
#include "calibration/transform.hpp"
#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"
#include "files/file_events.hpp"
#include "files/telemetry_folder.hpp"
#include "ibt/iracing_folder.hpp"
#include "ibt/race_facts_backfill.hpp"
#include "ibt/start_correction.hpp"
#include "lmu/analysis_sweep.hpp"
#include "lmu/config.hpp"
#include "live/simulator_sources.hpp"
#include "observation/lmu_identity_observer.hpp"
#include "lmu/watcher.hpp"
#include "storage/uploads/corner_snapshot_passes.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/recordings/interrupted_files.hpp"
#include "storage/open.hpp"
#include "storage/sealed.hpp"
#include "sync/service.hpp"
#include "sync/cycle/sync_loop.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/host_failure.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <system_error>

namespace zv::app {

namespace {

// Key of this build's download in the release manifest.
constexpr std::string_view kReleaseTarget = "linux-x86_64";

namespace fs = std::filesystem;
using core::log::logger;

std::string folder_text(const std::optional<fs::path>& folder) {
    return folder ? folder->string() : std::string("Not found");
}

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

// Step 1, before any processing starts: one transaction; a failure leaves its
// rows as they were.
void repair_interrupted_work(storage::LocalDatabase& database) {
    auto lock = database.lock();
    if (auto recovered = storage::recover_interrupted_files(*lock); !recovered) {
        logger<"setup">()->warn("Could not recover interrupted processing: {}", recovered.error().text());
    } else if (*recovered > 0) {
        logger<"setup">()->info("Recovered {} files from incomplete operations", *recovered);
    }
}

// Step 2 reads every waiting corner, so it goes a page at a time and lets the
// lock go between pages: the first reads of the front end are not held up
// behind it. A failed page stops the pass; its rows are as they were.
core::async::Task<void> unbind_refused_zones_by_pages(storage::LocalDatabase database) {
    std::int64_t after = 0;
    std::uint32_t requeued = 0;
    while (true) {
        std::optional<std::int64_t> next;
        {
            auto lock = co_await database.lock_async();
            auto page = storage::unbind_refused_braking_zones_after(*lock, after, storage::kUnbindPageCorners);
            if (!page) {
                logger<"setup">()->warn("Could not unlink refused braking zones: {}", page.error().text());
                break;
            }
            requeued += page->queued;
            next = page->last_corner;
        }
        if (!next) break;
        after = *next;
    }
    if (requeued > 0) logger<"setup">()->info("Re-queued {} laps after unlinking refused braking zones", requeued);
}

// A killed run cannot release its private copies of telemetry files (some
// are hundreds of megabytes); before any processing starts they go.
void remove_left_source_copies() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return;
    const auto removed = telemetry::remove_stale_source_copies(temp, std::chrono::system_clock::now());
    if (removed > 0) {
        logger<"setup">()->info("Removed {} private copies of telemetry files left by an earlier run", removed);
    }
}

struct StoredSettings {
    bool auto_sync_paused = false;
    std::optional<std::string> ibt_folder;
    std::optional<std::string> lmu_folder;
};

// A read that fails is silent: not paused, no configured folder.
StoredSettings read_settings(storage::LocalDatabase& database) {
    StoredSettings stored;
    auto lock = database.lock();
    if (auto settings = storage::load_ibt_settings(*lock)) {
        stored.auto_sync_paused = settings->auto_sync_paused;
        stored.ibt_folder = settings->telemetry_path;
    }
    if (auto settings = storage::load_lmu_settings(*lock)) stored.lmu_folder = settings->telemetry_path;
    return stored;
}

// ---- places of services that other modules start --------------------------------
// Each is where its module plugs its start in; until then nothing runs, logs
// or answers for it.

// The analysis workspace identity (with the analysis index host built on it)
// and the analysis side's private stores, each available or marked
// unavailable; start-up goes on either way. Beside them, once per process: the registry that admits scoped requests,
// the exercise host over the intentions journal and the imported-save host over the payload store (none when it did not
// open). The persistent analysis cache state knows its folder but opens
// nothing yet: the first lap read that reaches the cache opens it.
void open_analysis_stores(Services& services, const fs::path& data_folder) {
    static const core::SystemClock host_clock;
    core::SystemClock clock;
    auto workspace = std::make_shared<workspace::AnalysisWorkspace>(workspace::open_analysis_workspace(data_folder, clock));
    services.commands.analysis.imported_saves.place(
        std::make_shared<commands::ImportedSaveHost>(workspace->imported_saves, host_clock));
    services.commands.analysis.scoped_reads.place(std::make_shared<workspace::ScopedOperationRegistry>(host_clock));
    services.commands.analysis.index_host.place(std::make_shared<commands::IndexHostState>(workspace->identity));
    // The exercise commands open the journal each time; one that did not open at start stays unavailable.
    std::expected<fs::path, telemetry::HostFailureKind> journal = data_folder / workspace::kIntentionsFolder;
    if (!workspace->intentions) journal = std::unexpected(telemetry::HostFailureKind::unavailable);
    services.commands.analysis.exercise_host.place(std::make_shared<commands::ExerciseHost>(std::move(journal), host_clock));
    services.commands.analysis.workspace.place(std::move(workspace));
    auto analysis_cache = history::persistent_cache::make_analysis_cache_state(data_folder);
    services.commands.analysis.analysis_cache.place(analysis_cache);
    // The one lap reader of the process, with the cache its cloud reads go through.
    auto lap_host = std::make_shared<commands::LapHostState>();
    lap_host->analysis_cache = std::move(analysis_cache);
    services.commands.analysis.lap_host.place(std::move(lap_host));
}
// The engineer host starts here with the account and the analysis stores:
// its vaults live below the application data folder.
void start_engineer_host(Services& services, const fs::path& data_folder, const SetupHandles& handles) {
    auto& runtime = core::async::Runtime::shared();
    start_engineer_services(services, data_folder, handles.sync_service, runtime.executor(),
                            runtime.blocking_executor());
}
// The overlay scene store opens before the overlay threads start, with its
// listener telling the front end of each committed revision; a store that
// could not load stays unavailable and start-up goes on. The proposal store
// and the overlay editor state are placed here after it.
void open_overlay_states(shell::Shell& app, Services& services, const fs::path& data_folder) {
    // Overlays over Le Mans Ultimate are available on every call.
    auto repository = readout::SceneRepository::load(data_folder, [] { return true; },
                                                      std::make_shared<core::SystemClock>());
    repository->set_listener([emit = shell::event_emitter(app)](std::uint64_t revision) {
        emit("divuved-overlay-scenes-changed", core::Json{{"revision", revision}});
    });
    // The proposals' listener tells the front end of every proposal that changed.
    auto proposals = std::make_shared<overlays::ProposalHost>(repository, std::make_shared<core::SystemClock>());
    proposals->set_listener([emit = shell::event_emitter(app)](const std::string& id, overlays::ProposalStatus status) {
        const std::string_view state = overlays::proposal_status_names[static_cast<std::size_t>(status)];
        emit("divuved-overlay-proposals-changed", core::Json{{"id", id}, {"state", state}});
    });
    services.overlays.scenes.place(std::move(repository));
    services.overlays.proposals.place(std::move(proposals));
    // The host keeps a reference to its clock: one for the life of the process.
    static const core::SystemClock editor_clock;
    auto editor = std::make_shared<overlays::OverlayEditorHost>(editor_clock);
    services.overlays.editor.place(editor);
    services.overlays.editor_window.place(overlays::OverlayEditorWindowController::create({
        .host = std::move(editor),
        .services = [&services] { return overlays::placement_services(services.overlays); },
        .desk = shell_editor_window_desk(app),
        .live_demand =
            [&services](bool raised) {
                if (auto live = services.live.service.get()) live->live_demand()->store(raised, std::memory_order_release);
            },
        .hold_overlays =
            [&services](bool held) {
                if (auto overlay = services.overlays.service.get()) {
                    overlay->controller().flags()->editor_paused.exchange(held, std::memory_order_acq_rel);
                }
            },
    }));
}
// The live host: the live runtime over both simulators' sources (each behind
// the single-reader guard), a Le Mans Ultimate source with its identity observer.
void start_live_host(shell::Shell& app, Services& services, const fs::path& data_folder) {
    auto clock = std::make_shared<core::SystemClock>();
    auto factory = live::simulator_source_factory(data_folder, clock, [clock] {
        return observation::start_identity_observer(core::async::Runtime::shared(), clock);
    });
    LiveHostInputs inputs{.data_folder = data_folder, .source_factory = std::move(factory), .clock = clock};
    inputs.input_routes = std::make_shared<devices::RouteRegistrar>(devices::evdev_device_source("/dev/input"), clock);
    // The voice host runs on the voice's real workers, its push-to-talk on the process's routes.
    inputs.voice_ports = [clock, routes = inputs.input_routes](const fs::path&) {
        voice::WorkerPortsOptions options;
        options.speech.clock = clock;
        options.routes = routes;
        return voice::make_worker_ports(std::move(options));
    };
    if (auto state = services.commands.app.get()) {
        inputs.database = state->database;
        if (state->sync_service) {
            inputs.account_epoch = [sync = state->sync_service] {
                return sync->backend.account_epoch.load(std::memory_order_acquire);
            };
        }
    }
    build_live_host(app, services, std::move(inputs));
}
// The updater's staging is registered after AppState and WatcherControls.
void register_updater_state(Services& services, const AppState& state) {
    services.commands.updater_staging.place(state.staging);
}
// The database-lock contention monitor starts here with the database.
void start_db_contention_monitor() {}
// The sync loop: uploads in the background until the quit stops it.
void start_sync_loop(shell::Shell& app, Services& services, const SetupHandles& handles) {
    sync::SyncLoopInputs in;
    in.emit = shell::event_emitter(app);
    in.service = handles.sync_service;
    in.manual_sync_requested = handles.state->manual_sync_requested;
    in.auto_sync_paused = handles.auto_sync_paused;
    in.processing_active = [activity = handles.activity] { return activity->lock()->busy; };
    in.operations = handles.state->operations;
    in.start_update_check = [state = handles.state] {
        core::async::spawn(core::async::Runtime::shared().executor(), "update check",
                           [](std::shared_ptr<AppState> held) -> core::async::Task<void> {
                               co_await commands::run_update_check(held->update_checks());
                           }(state));
    };
    const core::async::CancelFlag stop = in.stop;
    core::async::spawn(core::async::Runtime::shared().executor(), "sync loop", sync::run_sync_loop(std::move(in)));
    register_service_stop(services, ServiceStop::sync_loop, [stop, service = handles.sync_service] {
        stop.cancel();
        service->state->control().cancel();
        service->state->wake_sync_loop();
    });
}
// The update check 5 s after start, the periodic check and the retry on reconnection.
void start_update_checks(Services& services, const SetupHandles& handles) {
    auto& runtime = core::async::Runtime::shared();
    auto schedule = std::make_shared<commands::UpdateSchedule>(commands::UpdateScheduleInputs{
        .services = [state = handles.state] { return state->update_checks(); },
        .clock = std::make_shared<core::SystemClock>(),
        .online = [connectivity = handles.sync_service->backend.connectivity] { return connectivity->is_online(); },
        .executor = runtime.executor(),
    });
    register_service_stop(services, ServiceStop::update_checks, [schedule] { schedule->stop(); });
}

// The window stays hidden only for a minimised start with a tray to bring it back.
void settle_main_window(shell::Shell& app, bool tray_built) {
    const auto& args = app.args();
    const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    if (minimized && tray_built) {
        logger<"tray">()->info("Started with {}: main window stays in the tray", "--minimized");
        if (auto window = app.window(shell::kMainWindowLabel)) set_main_webview_hidden(app, window, true);
        return;
    }
    if (!show_main_window(app)) logger<"tray">()->error("Main window missing at the end of boot; nothing to show");
}

// Violations, or a file too damaged to read its rows: what the check found,
// not that it could not look.
bool is_verdict_on_rows(const storage::DatabaseError& error) {
    const auto* other = error.other_error();
    if (other) return other->kind == storage::OtherErrorKind::invalid_data;
    return error.is_sqlite_kind(storage::SqliteErrorKind::DatabaseCorrupt) ||
           error.is_sqlite_kind(storage::SqliteErrorKind::NotADatabase);
}

// The whole foreign-key check that the open left for later, off the start's
// path on a read-only connection of its own. A verdict on the rows is the
// start's refusal as a running program can give it: the same log line, file
// work paused, the recovery boot (commands refused, window emptied, the
// explanation, exit 1), and the marker kept so that the next start checks and
// refuses at once.
void check_foreign_keys_later(shell::Shell& app, Services& services, const SetupHandles& handles) {
    const auto file = handles.database.foreign_key_check_left();
    if (!file) return;
    auto& runtime = core::async::Runtime::shared();
    core::async::spawn(
        runtime.executor(), "foreign-key check",
        [](shell::Shell& app, Services& services, SetupHandles handles, fs::path file) -> core::async::Task<void> {
            auto& runtime = core::async::Runtime::shared();
            auto check = [file] { return storage::check_foreign_keys_apart(file); };
            auto checked = co_await core::async::run_blocking(runtime.blocking_executor(), std::move(check));
            if (checked) {
                logger<"setup">()->info("Foreign-key check in the background found no violations");
                co_return;
            }
            const std::string text = checked.error().text();
            handles.database.keep_running_marker();
            // Only a verdict on the rows refuses the running program. A check that
            // could not read (the file gone or busy, the program ending) says nothing
            // about them: the kept marker makes the next start check it whole.
            if (!is_verdict_on_rows(checked.error())) {
                logger<"setup">()->warn("Foreign-key check in the background could not run; the next start checks at "
                                        "the open: {}",
                                        text);
                co_return;
            }
            logger<"setup">()->error("Database initialization failed: {}", text);
            if (handles.state && handles.state->processing_paused) {
                handles.state->processing_paused->store(true, std::memory_order_release);
            }
            RecoveryBootReport report;
            report.cause = RecoveryCause::DatabaseUnavailable;
            report.data_folder = handles.data_folder;
            report.error_text = text;
            report.file_trouble = DatabaseFileTrouble::NoTrouble;  // the file opened; its rows are at fault
            app.post([&app, &services, report = std::move(report)]() mutable {
                auto& runtime = core::async::Runtime::shared();
                enter_recovery_boot(app, services, std::move(report), runtime.executor(), runtime.blocking_executor());
            });
        }(app, services, handles, *file));
}

void log_iracing_check(const std::optional<std::string>& configured) {
    const auto checked = ibt::check_iracing_config(configured);
    if (!checked) {
        logger<"setup">()->warn("Error checking iRacing config: {}", checked.error());
        return;
    }
    switch (*checked) {
        case files::TelemetryConfigStatus::not_installed:
            logger<"setup">()->info("iRacing directory not found");
            break;
        case files::TelemetryConfigStatus::configured:
            logger<"setup">()->info("iRacing telemetry files found — configured");
            break;
        case files::TelemetryConfigStatus::needs_configuration:
            logger<"setup">()->warn(
                "No IBT files found in telemetry directory. User may need to enable telemetry in iRacing.");
            break;
    }
}

}  // namespace

SetupHandles run_app_setup(shell::Shell& app, Services& services, const fs::path& data_folder,
                           storage::LocalDatabase database) {
    auto& runtime = core::async::Runtime::shared();
    const auto executor = runtime.executor();
    const auto blocking = runtime.blocking_executor();

    repair_interrupted_work(database);
    remove_left_source_copies();
    core::async::spawn(executor, "braking zone unlinking", unbind_refused_zones_by_pages(database));

    // The backend connection. The client is only built; no request is made.
    auto sync_state = std::make_shared<core::SyncState>(executor);
    BackendSettings backend = backend_settings();
    sync::DeviceAuthSettings device_auth{.base_url = backend.origin, .ca_file = backend.ca_file};
    std::string device_page_url = backend.web_app_origin + "/device";
    sync::HttpClientSettings backend_http;
    backend_http.ca_file = std::move(backend.ca_file);
    auto sync_service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
        .base_url = std::move(backend.origin),
        .api_key = std::move(backend.publishable_key),
        .database = database,
        .state = sync_state,
        .blocking = blocking,
        .http = std::move(backend_http),
    });

    // It may take the database as soon as setup lets it go.
    core::async::spawn(executor, "session start correction",
                       ibt::run_start_correction(ibt::StartCorrectionContext{
                           .database = database, .sync = sync_state, .blocking = blocking, .timing = {}}));

    const StoredSettings stored = read_settings(database);

    // The iRacing family.
    auto ibt_folder = ibt::resolve_iracing_telemetry_dir(stored.ibt_folder);
    auto ibt_state = std::make_shared<ibt::IbtWatcherState>(database);
    ibt_state->app = [&app](std::string_view event, const core::Json& payload) { app.emit(event, payload); };
    ibt_state->sync = sync_state;
    ibt_state->retry_signal = std::make_shared<core::async::Notify>(executor);
    auto ibt_context = std::make_shared<IbtWatcherContext>();
    ibt_context->state = ibt_state;
    ibt_context->calibrator = calibration::new_track_calibrator(database, blocking);
    ibt_context->configured_folder = stored.ibt_folder;
    ibt_state->analysis.calibrator = ibt_context->calibrator.get();
    ibt_state->analysis.blocking = blocking;
    ibt_state->analysis.database = database;

    auto state = std::make_shared<AppState>(database);
    state->update_build = {.product_name = std::string(build::kProductName),
                           .current_version = std::string(build::kVersion),
                           .endpoint = std::string(build::kUpdateEndpoint),
                           .public_key = std::string(build::kUpdatePublicKey),
                           .ca_file = std::string(build::kBackendCaFile),
                           .target = std::string(kReleaseTarget)};
    state->device_auth = std::move(device_auth);
    state->device_page_url = std::move(device_page_url);
    state->emit = ibt_state->app;
    state->iracing_running = std::make_shared<commands::IracingRunning>(
        [retry = ibt_state->retry_signal] { retry->notify_one(); });
    state->executor = executor;
    state->blocking = blocking;
    state->sync = sync_state;
    state->sync_service = sync_service;
    state->operations = std::make_shared<core::OperationRegistry>();
    state->ibt_context = ibt_context;
    state->calibrator = calibration::new_track_calibrator(database, blocking);
    state->ibt_folder_text = folder_text(ibt_folder);

    // Both switches start from the stored iRacing value.
    if (stored.auto_sync_paused) logger<"setup">()->info("Restored auto_sync_paused=true from database");
    state->auto_sync_paused = std::make_shared<std::atomic<bool>>(stored.auto_sync_paused);
    state->processing_paused = std::make_shared<std::atomic<bool>>(stored.auto_sync_paused);

    // The records both families share.
    state->activity = files::ProcessingActivity::shared();
    state->controls.ibt = std::make_shared<WatcherControl>(storage::system_clock());
    state->controls.lmu = std::make_shared<WatcherControl>(storage::system_clock());
    ibt_state->activity = state->activity;
    ibt_state->processing_paused = state->processing_paused;
    ibt_state->watchdog = state->controls.ibt;
    ibt_context->control = state->controls.ibt;
    state->ibt_watcher = std::make_shared<commands::IbtWatcherSlot>(ibt_state);

    // The Le Mans Ultimate family.
    state->lmu_folder_text = folder_text(lmu::resolve_lmu_telemetry_dir(stored.lmu_folder));
    auto lmu_state =
        std::make_shared<lmu::LmuWatcher>(lmu::LmuProcessingContext{.database = database, .blocking = blocking});
    lmu_state->services.activity = state->activity;
    lmu_state->app = ibt_state->app;
    lmu_state->telemetry_path_setting = stored.lmu_folder;
    lmu_state->sync = sync_state;
    lmu_state->processing_paused = state->processing_paused;
    lmu_state->watchdog = state->controls.lmu;
    state->lmu_watcher = std::make_shared<commands::LmuWatcherSlot>(lmu_state);

    // Steps 10 and 11.
    state->tray_language = std::make_shared<TrayLanguage>();
    services.commands.iracing_live.place(std::make_shared<commands::IracingLiveProbe>(
        commands::IracingLiveProbe{[&services] { return iracing_live_now(services); }}));
    services.commands.app.place(state);
    services.commands.watcher_controls.place(std::make_shared<WatcherControls>(state->controls));
    register_updater_state(services, *state);

    // Files stored by an earlier analysis generation are analysed again, once.
    {
        lmu::AnalysisSweepInputs sweep{lmu_state->services};
        sweep.app = lmu_state->app;
        sweep.paused = state->processing_paused;
        core::async::spawn(executor, "lmu analysis sweep", lmu::run_lmu_analysis_sweep(std::move(sweep)));
    }
    // Stored race sessions of earlier versions get their race facts, once per account.
    {
        ibt::RaceFactsBackfillContext backfill{
            .database = database,
            .sync = sync_state,
            .activity = state->activity,
            .auto_sync_paused = state->processing_paused,
            // The live host starts after this; until then the process scan answers alone.
            .driver_may_be_on_track = driver_in_car_check(services),
            .settings = sealed_settings(),
            .blocking = blocking,
            .timing = {},
        };
        core::async::spawn(executor, "race facts backfill",
                           [](ibt::RaceFactsBackfillContext context) -> core::async::Task<void> {
                               (void)co_await ibt::run_race_facts_backfill(std::move(context));
                           }(std::move(backfill)));
    }

    return SetupHandles{
        .data_folder = data_folder,
        .ibt_telemetry_path = stored.ibt_folder,
        .database = database,
        .sync_service = sync_service,
        .ibt_context = ibt_context,
        .lmu_context = lmu_state,
        .auto_sync_paused = state->auto_sync_paused,
        .activity = state->activity,
        .ibt_control = state->controls.ibt,
        .lmu_control = state->controls.lmu,
        .state = services.commands.app.get(),
    };
}

void start_background_services(shell::Shell& app, Services& services, const fs::path& data_folder,
                               storage::LocalDatabase database) {
    const SetupHandles handles = run_app_setup(app, services, data_folder, std::move(database));
    open_analysis_stores(services, data_folder);
    start_engineer_host(services, data_folder, handles);
    open_overlay_states(app, services, data_folder);
    start_live_host(app, services, data_folder);
    const bool tray_built = build_tray(app, services);
    settle_main_window(app, tray_built);

    start_db_contention_monitor();
    start_sync_loop(app, services, handles);
    start_update_checks(services, handles);
    auto& runtime = core::async::Runtime::shared();
    SupervisorEnvironment environment;
    environment.blocking = runtime.blocking_executor();
    core::async::spawn(runtime.executor(), "ibt watchdog",
                       supervise_watcher("IBT", ibt_watcher_side(handles.ibt_context), handles.ibt_control,
                                         kIbtRestartPolicy, environment));
    core::async::spawn(runtime.executor(), "lmu watchdog",
                       supervise_watcher("LMU", lmu_watcher_side(handles.lmu_context), handles.lmu_control,
                                         kLmuRestartPolicy, environment));

    log_iracing_check(handles.ibt_telemetry_path);
    logger<"setup">()->info("Application setup complete");
    check_foreign_keys_later(app, services, handles);
}

}  // namespace zv::app
