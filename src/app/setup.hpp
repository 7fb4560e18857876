#pragma once

// The application setup and the start of the background services: the second
// half of the start-up hook, run once on the shell's main thread after the
// database opened. Setup repairs what an interrupted run left, creates the
// backend connection, builds both telemetry file families with their pause
// flags and places the application's services; the start then brings the
// program to normal running (window, watcher supervisors, the telemetry
// folder check) and logs "Application setup complete".

#include "app/app_state.hpp"
#include "app/watchdog.hpp"
#include "shell/shell.hpp"
#include "storage/local_database.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zv::lmu {
struct LmuWatcher;
}

namespace zv::app {

struct Services;

// What setup hands to the later start steps (and they on to the services they start).
struct SetupHandles {
    std::filesystem::path data_folder;
    // The stored telemetry_path of ibt_settings; absent when NULL or unreadable.
    std::optional<std::string> ibt_telemetry_path;
    storage::LocalDatabase database;
    std::shared_ptr<sync::SyncService> sync_service;
    std::shared_ptr<IbtWatcherContext> ibt_context;
    std::shared_ptr<lmu::LmuWatcher> lmu_context;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    std::shared_ptr<files::ProcessingActivity> activity;
    std::shared_ptr<WatcherControl> ibt_control;
    std::shared_ptr<WatcherControl> lmu_control;
    // The placed record (the one already present when setup ran twice).
    std::shared_ptr<AppState> state;
};

// Never fails: a step that cannot read its input falls back to its default
// and a failed repair is logged. Must run on a thread that is not a worker
// of the shared runtime.
SetupHandles run_app_setup(shell::Shell& app, Services& services, const std::filesystem::path& data_folder,
                           storage::LocalDatabase database);

// Setup, then every later start step in order, ending with the telemetry
// folder check and "Application setup complete".
void start_background_services(shell::Shell& app, Services& services, const std::filesystem::path& data_folder,
                               storage::LocalDatabase database);

}  // namespace zv::app
