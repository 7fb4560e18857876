#pragma once

// Steering which registered .ibt files the processing queue takes: skipping
// and unskipping files, putting failed or stalled files back, and putting the
// source files of one stored session back so that they are analysed again.
// Nothing is processed here; rows only change status.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "files/file_claims.hpp"
#include "storage/connection.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kNotSignedIn = "Not authenticated. Please sign in.";

// Each file but one being processed, removed in the cloud or already skipped
// becomes "skipped"; an already skipped one counts as done.
core::async::Task<std::string> skip_ibt_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                              const core::Clock& clock = storage::system_clock());
// Every "discovered" file becomes "skipped"; answers how many.
core::async::Task<CommandReply> skip_all_discovered_files(storage::LocalDatabase database);
// Skipped files (also those skipped for size or lap count) go back to "discovered".
core::async::Task<std::string> unskip_ibt_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                                const core::Clock& clock = storage::system_clock());
// Files that failed to parse go back to "discovered", except those refused
// for a lap too long to store, which would fail again.
core::async::Task<std::string> retry_failed_ibt_files(storage::LocalDatabase database,
                                                      std::vector<std::string> file_ids,
                                                      const core::Clock& clock = storage::system_clock());
// A row of either simulator left in "processing" that no processing of this
// process holds goes back to "discovered"; answers whether one did.
core::async::Task<CommandReply> retry_stalled_file(storage::LocalDatabase database,
                                                   const files::TelemetryFileRegistry& registry, std::string file_id,
                                                   const core::Clock& clock = storage::system_clock());

// Null when `account` owns the session; else the refusal the front end shows.
storage::Result<std::optional<std::string>> require_session_owner(storage::Connection& connection,
                                                                  std::string_view session_id,
                                                                  const std::optional<core::AccountKey>& account);

// The ready source files of both simulators of an owned session go back to
// "discovered", except those whose lap was refused under the current lap
// contract; answers how many.
core::async::Task<CommandReply> refresh_session_analysis(storage::LocalDatabase database,
                                                         const core::SyncState& sync, std::string session_id,
                                                         const core::Clock& clock = storage::system_clock());

}  // namespace zv::commands
