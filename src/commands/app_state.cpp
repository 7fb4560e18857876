/*
 * Assembles, from the one application state, the service records that file batches, requeues, sync
 * control and update checks run on. Each method is const and returns a new record by value. The
 * shared flags go along as pointers, so a later change of `processing_paused` shows in records
 * handed out earlier. The batch and requeue methods reach through `ibt_watcher` or `lmu_watcher`,
 * so the setup must have set these, with their state, before a call.
 */
#include "commands/app_state.hpp"

#include "commands/updates/release_manifest.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

namespace zv::commands {

ibt::IbtBatchServices AppState::ibt_batch() const {
    ibt::IbtBatchServices services{ibt::FileProcessingServices(database)};
    // The analysis is the watcher's own, so a batch does not use this record's `calibrator`.
    services.files.analysis = ibt_watcher->state->analysis;
    services.app = ibt_watcher->state->app;
    services.sync = sync;
    services.processing_paused = processing_paused;
    services.registry = operations;
    services.activity = activity;
    services.executor = executor;
    return services;
}

ibt::RequeueServices AppState::requeue() const {
    ibt::RequeueServices services(database);
    services.app = ibt_watcher->state->app;
    services.sync = sync;
    services.registry = operations;
    services.executor = executor;
    return services;
}

commands::LmuBatchServices AppState::lmu_batch() const {
    // Starts from the services the watcher itself runs on; the lines below then set the parts
    // shared by the whole application.
    commands::LmuBatchServices services{lmu_watcher->state->services};
    services.app = lmu_watcher->state->app;
    services.sync = sync;
    services.registry = operations;
    services.executor = executor;
    return services;
}

commands::SyncControlState AppState::sync_control() const {
    return commands::SyncControlState{.emit = emit,
                                      .service = sync_service,
                                      .auto_sync_paused = auto_sync_paused,
                                      .processing_paused = processing_paused,
                                      .manual_sync_requested = manual_sync_requested,
                                      .activity = activity};
}

UpdateCheckServices AppState::update_checks() const {
    UpdateDownloadServices download{
        .staging = staging,
        .product_name = update_build.product_name,
        .public_key = update_build.public_key,
        .ca_file = update_build.ca_file,
        .staging_folder = std::filesystem::temp_directory_path(),
        .blocking = blocking,
        .emit = emit,
        .now_ms =
            [] {
                // Wall-clock time, which can jump when the system clock is set, so a difference of
                // two readings is no reliable duration.
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
            },
    };
    // The closures below hold copies of settings and shared handles, never `this`, so they stay
    // valid after the AppState they came from is gone. `download` is moved into one of them, so
    // nothing after that initializer may read it.
    return UpdateCheckServices{
        .state = updater,
        .current_version = update_build.current_version,
        .build_updater =
            [manifest = ReleaseManifestSettings{.endpoint = update_build.endpoint,
                                                .ca_file = update_build.ca_file,
                                                .current_version = update_build.current_version,
                                                .target = update_build.target}] {
                return manifest_release_check(manifest);
            },
        .updates_in_build = !update_build.endpoint.empty(),
        .blocking = blocking,
        .emit = emit,
        .release_staged = [staging = staging] { return staging->slot.lock()->has_value(); },
        .start_download =
            [download = std::move(download)](OfferedRelease release) {
                // Spawned on the shared runtime, so the caller goes on without waiting for the
                // download to end.
                core::async::spawn(core::async::Runtime::shared().executor(), "update download",
                                   download_and_stage_update(download, std::move(release)));
            },
        .start_minimum_check =
            [settings = minimum_version(), blocking = blocking, emit = emit] {
                // Uses the settings as they were when `update_checks` ran; a later change of
                // `update_build` does not reach this closure.
                core::async::spawn(core::async::Runtime::shared().executor(), "minimum version check",
                                   check_for_minimum_version_now(settings, blocking, emit));
            },
    };
}

MinimumVersionSettings AppState::minimum_version() const {
    return MinimumVersionSettings{.endpoint = update_build.endpoint,
                                  .ca_file = update_build.ca_file,
                                  .current_version = update_build.current_version};
}

}  // namespace zv::commands
