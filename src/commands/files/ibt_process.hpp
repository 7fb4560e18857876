#pragma once

// Processing .ibt files on the user's request: one chosen file at once,
// outside the watcher's queue and refused while the watcher is busy; or a
// batch of registered files as a long operation that the front end follows
// by its id.

#include "commands/command_reply.hpp"
#include "commands/files/ibt_watcher_slot.hpp"
#include "core/async.hpp"
#include "core/operations.hpp"
#include "ibt/batch_processing.hpp"
#include "ibt/processing_job.hpp"
#include "storage/local_database.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kProcessNotSignedIn = "Not authenticated. Please sign in to process files.";

// {"filePath","sessionId","trackName","carName","lapsProcessed","totalSamples","lapDetails"}.
core::Json ibt_process_result_to_json(const ibt::IbtProcessingResult& result);

// Checks that the file is an .ibt file inside the telemetry folder, registers
// it under its canonical path, waits while the simulator still holds it and
// runs the processing job. `database` reads the settings; every later step
// uses the watcher's own handle.
core::async::Task<CommandReply> process_ibt_file(storage::LocalDatabase database, IbtWatcherSlot& watcher,
                                                 std::string file_path);

// Refused while nobody is signed in; otherwise starts the batch and answers
// {"operationId","total","succeeded","failed","errors"} at once.
CommandReply process_ibt_files(const ibt::IbtBatchServices& services, std::vector<std::string> file_ids);

// The operation's progress, or null when no operation has that id.
std::string get_operation_progress(const core::OperationRegistry& registry, std::string_view operation_id);

}  // namespace zv::commands
