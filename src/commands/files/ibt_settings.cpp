/*
 * Answers the front end's questions about iRacing settings, setup and watcher state, and stores
 * changed settings. Settings are read and written under the database lock, while the checks of
 * iRacing's own configuration run on the blocking executor after that lock is released. A changed
 * telemetry path reaches the watcher only through a restart signal. The status query is
 * synchronous and never waits for a running watcher; it combines the health snapshot with the
 * watcher's progress when that can be had at once.
 */
#include "commands/files/ibt_settings.hpp"

#include "core/log_fmt.hpp"
#include "ibt/found_file.hpp"
#include "files/telemetry_folder.hpp"
#include "files/paths.hpp"
#include "files/watcher_health.hpp"
#include "ibt/iracing_folder.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

// An unset flag becomes JSON null instead of false, so "could not be told" stays distinct from
// "switched off".
core::Json optional_flag(const std::optional<bool>& flag) { return flag ? core::Json(*flag) : core::Json(nullptr); }

}  // namespace

core::async::Task<CommandReply> get_ibt_settings(storage::LocalDatabase database, const core::Clock& clock) {
    // The lock is needed even for this query, because loading creates the row when it is missing.
    auto lock = co_await database.lock_async();
    auto settings = storage::load_ibt_settings(*lock, clock);
    if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
    co_return core::write_json(storage::to_json(*settings));
}

core::async::Task<CommandReply> set_ibt_settings(storage::LocalDatabase database, files::RestartSignal& restart,
                                                 storage::IbtSettings settings, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // The old path has to be read before the save overwrites it, or there would be nothing to
    // compare the new one with.
    auto before = storage::load_ibt_settings(*lock, clock);
    if (!before) co_return std::unexpected(database_error_text(std::move(before.error())));
    // Returning here on failure also keeps the restart signal from going out for a folder that was
    // not stored.
    if (auto saved = storage::save_ibt_settings(*lock, settings, clock); !saved) {
        co_return std::unexpected(database_error_text(std::move(saved.error())));
    }
    // Signalled under the lock; the watchdog restarts the watcher on its own task.
    if (files::telemetry_path_changed(before->telemetry_path, settings.telemetry_path)) {
        logger<"commands::ibt">()->info("iRacing telemetry folder changed; restarting its watcher");
        restart.request();
    }
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> mark_file_list_seen(storage::LocalDatabase database, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // Creates the row when it is missing, so the update below has one to change.
    if (auto settings = storage::load_ibt_settings(*lock, clock); !settings) {
        co_return std::unexpected(database_error_text(std::move(settings.error())));
    }
    if (auto updated = storage::mark_ibt_file_list_seen(*lock, storage::now_text(clock)); !updated) {
        co_return std::unexpected(database_error_text(std::move(updated.error())));
    }
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> check_iracing_config_cmd(storage::LocalDatabase database,
                                                         core::async::Executor blocking) {
    // The path is moved out so that the lock ends with the block and is not held while the
    // configuration is checked on the blocking executor.
    std::optional<std::string> configured;
    {
        auto lock = co_await database.lock_async();
        auto settings = storage::load_ibt_settings(*lock);
        if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
        configured = std::move(settings->telemetry_path);
    }
    auto check = [configured = std::move(configured)] { return ibt::check_iracing_config(configured); };
    auto checked = co_await join_blocking(std::move(blocking), std::move(check));
    if (!checked) co_return std::unexpected(fmt::format("check_iracing_config join failed: {}", checked.error()));
    // The two failure layers are answered differently: a failed join is an error reply, while an
    // error found by the check itself is a successful reply holding an "error" object.
    if (!*checked) {
        core::Json error = core::Json::object();
        error["error"] = checked->error();
        co_return core::write_json(error);
    }
    co_return core::write_json(core::Json(std::string(ibt::iracing_config_status_text(**checked))));
}

// Both keys are written whatever the flags hold: memory true and disk unset give
// {"memory":true,"disk":null}, up to spacing.
std::string iracing_telemetry_flags_json(const IracingTelemetryFlags& flags) {
    core::Json out = core::Json::object();
    out["memory"] = optional_flag(flags.memory);
    out["disk"] = optional_flag(flags.disk);
    return core::write_json(out);
}

core::async::Task<CommandReply> check_iracing_telemetry_flags_cmd(core::async::Executor blocking) {
    // The folder lookup and the file read both happen inside the closure, so neither runs on the
    // caller's executor. Without a documents folder the default flags are returned and the command
    // still succeeds.
    auto read = [] {
        const auto folder = ibt::iracing_documents_dir();
        return folder ? read_iracing_app_ini(*folder / "app.ini") : IracingTelemetryFlags{};
    };
    auto flags = co_await join_blocking(std::move(blocking), std::move(read));
    if (!flags) co_return std::unexpected(fmt::format("check_iracing_telemetry_flags join failed: {}", flags.error()));
    co_return iracing_telemetry_flags_json(*flags);
}

// Builds the status from the health snapshot first and then overlays the watcher's own progress if
// its lock is free. Because of try_lock the call returns promptly even while a run holds the
// watcher for hours.
std::string get_ibt_status(IbtWatcherSlot& watcher, const files::WatcherHealthHolder& health) {
    const files::WatcherHealth snapshot = files::snapshot_watcher_health(health);
    // The record names neither whether a run goes on nor its folder; the
    // health record, which every run keeps up to date, does.
    files::WatcherStatus status{
        .is_running = snapshot.running,
        .watch_path = snapshot.watch_path.value_or(""),
        .files_processed = 0,
        .last_processed_file = std::nullopt,
        .last_error = snapshot.last_error,
        .health = snapshot,
    };
    // `held` lives to the end of this block and keeps a new run from starting while the progress
    // is copied. While a run holds the lock, the block is skipped and the reply keeps a count of
    // 0, no last file and the health record's error.
    if (auto held = watcher.lock.try_lock()) {
        const auto progress = watcher.state->progress.lock();
        status.files_processed = progress->files_processed;
        status.last_processed_file = progress->last_processed_file;
        // Replaces the health record's error even when the progress has none, so on this path the
        // progress decides.
        status.last_error = progress->last_error;
    }
    return core::write_json(files::to_json(status));
}

core::async::Task<CommandReply> get_telemetry_directory(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    auto settings = storage::load_ibt_settings(*lock);
    if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
    // Not finding a folder is a valid answer, written as null; only a database failure gives an
    // error reply.
    const auto folder = ibt::resolve_iracing_telemetry_dir(settings->telemetry_path);
    co_return core::write_json(folder ? core::Json(files::path_text(*folder)) : core::Json(nullptr));
}

std::string get_iracing_config_instructions() {
    // Uses the default folder and not the stored setting, so the text can name another place than
    // get_telemetry_directory does. When no default can be determined, a generic Documents path is
    // shown.
    const auto folder = ibt::default_iracing_telemetry_dir();
    const std::string shown = folder ? files::path_text(*folder) : std::string("Documents\\iRacing\\telemetry");
    return fmt::format(
        "To enable telemetry logging in iRacing:\n\n1. Open iRacing\n2. Go to Options > enable \"Save telemetry to "
        "disk\"\n3. Complete at least one lap in any session\n4. Telemetry files (.ibt) will be saved to: {}\n\n"
        "Zarnel will automatically detect and process\nnew telemetry files when you complete a session.",
        shown);
}

}  // namespace zv::commands
