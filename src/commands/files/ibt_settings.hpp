#pragma once

// The iRacing settings, status and configuration commands: the settings row,
// the first look at the file list, the watcher's status, where the telemetry
// folder is and whether iRacing is installed and set up to write telemetry.

#include "commands/files/ibt_app_ini.hpp"
#include "commands/command_reply.hpp"
#include "commands/files/ibt_watcher_slot.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/watcher_health.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

#include <string>

namespace zv::commands {

// The settings row, created with first-run values when missing.
core::async::Task<CommandReply> get_ibt_settings(storage::LocalDatabase database,
                                                 const core::Clock& clock = storage::system_clock());

// Saves the settings (a stored installed_at is kept); a changed telemetry
// folder asks the watchdog to restart the watcher on it. Answers null.
core::async::Task<CommandReply> set_ibt_settings(storage::LocalDatabase database, files::RestartSignal& restart,
                                                 storage::IbtSettings settings,
                                                 const core::Clock& clock = storage::system_clock());

// The first call moves installed_at to now, so that only files made after the
// user first saw the list are processed without asking. Answers null.
core::async::Task<CommandReply> mark_file_list_seen(storage::LocalDatabase database,
                                                    const core::Clock& clock = storage::system_clock());

// "notInstalled", "configured", "needsConfiguration" as JSON texts, or {"error": text}.
core::async::Task<CommandReply> check_iracing_config_cmd(storage::LocalDatabase database,
                                                         core::async::Executor blocking);

// {"memory","disk"} from iRacing's app.ini, each true, false or null.
core::async::Task<CommandReply> check_iracing_telemetry_flags_cmd(core::async::Executor blocking);
std::string iracing_telemetry_flags_json(const IracingTelemetryFlags& flags);

// The watcher's status without waiting for it: from the health record alone
// while a run holds the watcher. Never fails.
std::string get_ibt_status(IbtWatcherSlot& watcher, const files::WatcherHealthHolder& health);

// The telemetry folder as text, or null when none can be determined.
core::async::Task<CommandReply> get_telemetry_directory(storage::LocalDatabase database);

// How to make iRacing write telemetry, naming the default folder.
std::string get_iracing_config_instructions();

}  // namespace zv::commands
