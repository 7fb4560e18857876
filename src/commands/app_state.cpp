#include "commands/app_state.hpp"

namespace zv::commands {

ibt::IbtBatchServices AppState::ibt_batch() const {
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

ibt::RequeueServices AppState::requeue() const {
    ibt::RequeueServices services(database);
    services.app = ibt_watcher->state->app;
    services.sync = sync;
    services.registry = operations;
    services.executor = executor;
    return services;
}

commands::LmuBatchServices AppState::lmu_batch() const {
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

}  // namespace zv::commands
