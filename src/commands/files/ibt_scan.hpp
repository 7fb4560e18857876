#pragma once

// Rescanning the iRacing telemetry folder on demand: every .ibt file lying
// directly in it is registered (new rows start "discovered"), rows still
// "discovered" are refreshed or pruned when their file is gone, and the size
// limit is applied. Answers how many files were registered for the first time.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/local_database.hpp"
#include "storage/time_text.hpp"

namespace zv::commands {

core::async::Task<CommandReply> scan_ibt_folder(storage::LocalDatabase database, core::async::Executor blocking,
                                                const core::Clock& clock = storage::system_clock());

}  // namespace zv::commands
