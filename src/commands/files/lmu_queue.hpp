#pragma once

// Steering which registered Le Mans Ultimate files the processing queue
// takes: setting files aside (archiving) and bringing them back, putting
// failed files back, and forgetting waiting files whose file is gone from
// the disk. Nothing is processed here; rows only change status.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

#include <string>
#include <vector>

namespace zv::commands {

// Each file but one being processed, removed in the cloud or already skipped
// becomes "skipped"; an already skipped one counts as done. {"total",...}.
core::async::Task<std::string> skip_lmu_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                              const core::Clock& clock = storage::system_clock());
// Skipped files (also those skipped for size or lap count) go back to
// "discovered"; any other id counts as done and is left alone.
core::async::Task<std::string> unskip_lmu_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                                const core::Clock& clock = storage::system_clock());
// Every "discovered" file becomes "skipped"; answers how many.
core::async::Task<CommandReply> skip_all_discovered_lmu_files(storage::LocalDatabase database,
                                                              const core::Clock& clock = storage::system_clock());
// Files that failed to parse go back to "discovered", except those refused
// for a lap too long to store, which would fail again.
core::async::Task<std::string> retry_failed_lmu_files(storage::LocalDatabase database,
                                                      std::vector<std::string> file_ids,
                                                      const core::Clock& clock = storage::system_clock());
// Deletes the "discovered" rows whose file is gone while its folder is still
// there (a folder that cannot be reached keeps its rows); answers how many.
core::async::Task<CommandReply> prune_missing_lmu_files(storage::LocalDatabase database,
                                                        core::async::Executor blocking);

}  // namespace zv::commands
