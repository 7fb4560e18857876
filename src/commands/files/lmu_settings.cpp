/*
 * Reads and changes the stored telemetry settings, and reports on the folder and its watcher. The
 * commands load the settings row under the database lock; a changed folder is saved first and then
 * signalled to the watchdog, which ties the settings to the running watcher. The configuration
 * check copies the folder out and leaves the lock before it goes to the blocking executor. The
 * watcher status needs no database: it comes from the watcher's own state when that is free, and
 * otherwise from the shared health record.
 */
#include "commands/files/lmu_settings.hpp"

#include "core/log_fmt.hpp"
#include "ibt/found_file.hpp"
#include "files/paths.hpp"
#include "files/watcher_health.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

}  // namespace

core::async::Task<CommandReply> get_lmu_settings(storage::LocalDatabase database, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    auto settings = storage::load_lmu_settings(*lock, clock);
    if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
    co_return core::write_json(storage::to_json(*settings));
}

// The old settings are read before the update, under the same lock, so the folder comparison
// cannot mix in another command's change. The watchdog handle and the clock are references and
// must outlive the task.
core::async::Task<CommandReply> set_lmu_settings(storage::LocalDatabase database, files::WatchdogHandle& control,
                                                 storage::LmuSettings settings, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    auto before = storage::load_lmu_settings(*lock, clock);
    if (!before) co_return std::unexpected(database_error_text(std::move(before.error())));
    const std::string now = storage::now_text(clock);
    // The row must exist for the update below to change it.
    if (auto row = storage::load_lmu_settings(*lock, clock); !row) {
        co_return std::unexpected(database_error_text(std::move(row.error())));
    }
    auto saved = storage::update_lmu_settings(*lock, settings, now);
    // A failed save returns here, so the watcher is not restarted for a folder that was never
    // stored.
    if (!saved) co_return std::unexpected(database_error_text(std::move(saved.error())));
    // Exact comparison: an empty text differs from no folder, and so does a
    // change of letter case. Signalled under the lock; the watchdog restarts
    // the watcher on its own task.
    if (before->telemetry_path != settings.telemetry_path) {
        logger<"commands::lmu">()->info("LMU telemetry folder changed; restarting its watcher");
        // Only a different folder gets this far; saving other settings leaves the watcher running
        // undisturbed.
        control.restart.request();
    }
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> mark_lmu_file_list_seen(storage::LocalDatabase database, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // Creates the row when it is missing, so the update below has one to change.
    if (auto settings = storage::load_lmu_settings(*lock, clock); !settings) {
        co_return std::unexpected(database_error_text(std::move(settings.error())));
    }
    if (auto updated = storage::mark_lmu_file_list_seen(*lock, storage::now_text(clock)); !updated) {
        co_return std::unexpected(database_error_text(std::move(updated.error())));
    }
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> check_lmu_config_cmd(storage::LocalDatabase database, core::async::Executor blocking,
                                                     lmu::FolderSources sources) {
    std::optional<std::string> configured;
    {
        // The lock is needed only to copy the configured folder; it ends with this block, before
        // the check starts.
        auto lock = co_await database.lock_async();
        auto settings = storage::load_lmu_settings(*lock);
        if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
        configured = std::move(settings->telemetry_path);
    }
    // The job owns its folder text and sources, so it does not depend on this task's variables
    // while it runs on another executor.
    auto check = [configured = std::move(configured), sources = std::move(sources)] {
        return lmu::check_lmu_config(configured, sources);
    };
    auto checked = co_await join_blocking(std::move(blocking), std::move(check));
    if (!checked) co_return std::unexpected(fmt::format("check_lmu_config join failed: {}", checked.error()));
    // A check that ran but found an error is still a successful reply, an object with an "error"
    // member. Otherwise the reply is a plain JSON string with the status. Only a database or join
    // failure makes the command itself fail.
    if (!*checked) {
        core::Json error = core::Json::object();
        error["error"] = checked->error();
        co_return core::write_json(error);
    }
    co_return core::write_json(core::Json(std::string(lmu::lmu_config_status_text(**checked))));
}

// Names the platform's default folder, not the one set by the user, since no settings are read
// here. When no default can be found, a fixed typical path is shown instead.
std::string get_lmu_config_instructions(const lmu::FolderSources& sources) {
    const auto folder = lmu::default_lmu_telemetry_dir(sources);
    const std::string shown = folder ? files::path_text(*folder) : std::string("Documents\\Le Mans Ultimate\\Telemetry");
    return fmt::format(
        "To enable telemetry recording in Le Mans Ultimate:\n\n1. Open Le Mans Ultimate\n2. Go to Settings > "
        "Gameplay\n3. Enable \"Telemetry Recording\" (one-time setting)\n4. Complete at least one session\n5. "
        "Telemetry files (.duckdb) will be saved to: {}\n\nZarnel will automatically detect and process\nnew "
        "telemetry files when you complete a session.",
        shown);
}

core::async::Task<CommandReply> get_lmu_telemetry_directory(storage::LocalDatabase database,
                                                            lmu::FolderSources sources) {
    auto lock = co_await database.lock_async();
    auto settings = storage::load_lmu_settings(*lock);
    if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
    const auto folder = lmu::resolve_lmu_telemetry_dir(settings->telemetry_path, sources);
    // Having no folder is a normal answer, JSON null, and not an error. The path is the one the
    // settings resolve to; whether it exists is not checked here.
    co_return core::write_json(folder ? core::Json(files::path_text(*folder)) : core::Json(nullptr));
}

// Answers at once in either case: it tries the watcher's lock instead of waiting for it, because a
// run can hold that lock for as long as it lasts.
std::string get_lmu_status(LmuWatcherSlot& watcher, const files::WatchdogHandle& control) {
    files::WatcherStatus status;
    if (auto held = watcher.lock.try_lock()) {
        const lmu::LmuWatcher& state = *watcher.state;
        status.is_running = state.running;
        status.watch_path = state.watch_path;
        {
            // The progress has a lock of its own, taken inside the watcher's and released at the
            // end of this block, before the health is read.
            auto progress = watcher.state->progress.lock();
            status.files_processed = progress->files_processed;
            status.last_processed_file = progress->last_processed_file;
            status.last_error = progress->last_error;
        }
        // The watcher's own watchdog handle is preferred when it has one; the handle passed in is
        // the fallback.
        const files::WatchdogHandle& own = state.watchdog ? *state.watchdog : control;
        status.health = files::snapshot_watcher_health(own.health);
        return core::write_json(files::to_json(status));
    }
    // A run holds the watcher: the health record, which every run keeps up
    // to date, answers alone.
    const files::WatcherHealth health = files::snapshot_watcher_health(control.health);
    // The file count and the last processed file are not filled on this path, so they keep the
    // values a new status starts with. A missing watch path becomes an empty text.
    status.is_running = health.running;
    status.watch_path = health.watch_path.value_or("");
    status.last_error = health.last_error;
    status.health = health;
    return core::write_json(files::to_json(status));
}

}  // namespace zv::commands
