#pragma once

// The Le Mans Ultimate settings, status and configuration commands: the
// settings row, the first look at the file list, whether the game is set up
// to record telemetry and how to set it up, the folder that is watched, and
// the watcher's status.

#include "commands/command_reply.hpp"
#include "commands/files/lmu_watcher_slot.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/watcher_health.hpp"
#include "lmu/config.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

#include <string>

namespace zv::commands {

// The settings row, created with first-run values when missing.
core::async::Task<CommandReply> get_lmu_settings(storage::LocalDatabase database,
                                                 const core::Clock& clock = storage::system_clock());

// Writes the flags and the folder (installed_at is never written here); a
// folder setting that differs byte for byte, absent and empty included, asks
// the watchdog to restart the watcher on it. Answers null.
core::async::Task<CommandReply> set_lmu_settings(storage::LocalDatabase database, files::WatchdogHandle& control,
                                                 storage::LmuSettings settings,
                                                 const core::Clock& clock = storage::system_clock());

// The first call moves installed_at to now, so that only files made after the
// user first saw the list are processed without asking. Answers null.
core::async::Task<CommandReply> mark_lmu_file_list_seen(storage::LocalDatabase database,
                                                        const core::Clock& clock = storage::system_clock());

// "notInstalled", "configured", "needsConfiguration" as JSON texts, or {"error": text}.
core::async::Task<CommandReply> check_lmu_config_cmd(storage::LocalDatabase database, core::async::Executor blocking,
                                                     lmu::FolderSources sources = lmu::platform_folder_sources());

// How to make the game record telemetry, naming the default folder.
std::string get_lmu_config_instructions(const lmu::FolderSources& sources = lmu::platform_folder_sources());

// The folder that is watched as text (the stored one unchecked, else the
// default), or null when none can be determined.
core::async::Task<CommandReply> get_lmu_telemetry_directory(
    storage::LocalDatabase database, lmu::FolderSources sources = lmu::platform_folder_sources());

// The watcher's status without waiting for it: from the health record of
// `control` alone while a run holds the watcher. Never fails.
std::string get_lmu_status(LmuWatcherSlot& watcher, const files::WatchdogHandle& control);

}  // namespace zv::commands
