#pragma once

// The read-only iRacing file views: counts per status and upload state, the
// file list (whole page or with its total), the processed files, the
// discovered files of the last days, and a quick lap estimate of the files
// still waiting, read from their headers.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/recordings/file_list.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

core::async::Task<CommandReply> get_ibt_file_counts(storage::LocalDatabase database);
// The records of one page, without its total.
core::async::Task<CommandReply> get_ibt_files(storage::LocalDatabase database, storage::IbtFileFilter filter);
// {"files","total","hasMore"}.
core::async::Task<CommandReply> get_ibt_files_paginated(storage::LocalDatabase database,
                                                        storage::IbtFileFilter filter);
// Paths of at most the 100 most recently modified ready files; empty when
// the database cannot be read.
core::async::Task<std::string> get_processed_ibt_files(storage::LocalDatabase database);

// Now minus `since_days` days as stored times are written; none when that
// lies before the earliest time the calendar can write.
std::optional<std::string> discovered_cutoff(std::uint32_t since_days, const core::Clock& clock);

// {"fileCount","estimatedLaps","oldestFile","newestFile"} of the discovered
// files modified at or after the cutoff.
core::async::Task<CommandReply> get_files_by_date_range(storage::LocalDatabase database, std::uint32_t since_days,
                                                        const core::Clock& clock = storage::system_clock());
// Ids of those files, newest first.
core::async::Task<CommandReply> get_discovered_file_ids_by_date_range(
    storage::LocalDatabase database, std::uint32_t since_days, const core::Clock& clock = storage::system_clock());

// {"totalFiles","totalEstimatedLaps","filesReadable","filesLocked"} over the
// discovered files, each read only as far as its header's lap count.
core::async::Task<CommandReply> estimate_ibt_laps(storage::LocalDatabase database, core::async::Executor blocking);

}  // namespace zv::commands
