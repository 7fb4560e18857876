#pragma once

// The read-only Le Mans Ultimate file views: counts per status and upload
// state, and one filtered, sorted page of the file list with its total.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "storage/recordings/file_list.hpp"
#include "storage/local_database.hpp"

namespace zv::commands {

// The seventeen counts; "deleted_from_cloud" rows count nowhere.
core::async::Task<CommandReply> get_lmu_file_counts(storage::LocalDatabase database);

// {"files","total","hasMore"}; every condition of the filter applies at once.
core::async::Task<CommandReply> get_lmu_files_paginated(storage::LocalDatabase database,
                                                        storage::LmuFileFilter filter = {});

}  // namespace zv::commands
