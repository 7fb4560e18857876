#pragma once

// Rescanning the Le Mans Ultimate telemetry folder on demand: every telemetry
// file lying directly in it is registered (new rows start "discovered"), and
// the answer is how many files now wait in "discovered". Nothing is processed.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "lmu/config.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

namespace zv::commands {

// A folder that does not exist answers 0 without registering anything.
core::async::Task<CommandReply> scan_lmu_folder(storage::LocalDatabase database, core::async::Executor blocking,
                                                lmu::FolderSources sources = lmu::platform_folder_sources(),
                                                const core::Clock& clock = storage::system_clock());

}  // namespace zv::commands
