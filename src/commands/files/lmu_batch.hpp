#pragma once

// Processing a list of registered Le Mans Ultimate files as one long
// operation: in list order, at most three files at a time, each through the
// same processing run as a single file. The user can pause, resume and cancel
// between files; the front end follows the run through "lmu:progress".

#include "core/async.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "files/file_events.hpp"
#include "ibt/watcher_state.hpp"
#include "lmu/file_processing.hpp"
#include "files/locked_file.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kLmuProgressEvent = "lmu:progress";

// Files processed at the same time by one batch.
inline constexpr std::size_t kLmuBatchAdmissions = 3;
// How long a finished operation stays readable before it leaves the registry.
inline constexpr std::chrono::seconds kLmuFinishedOperationLinger{30};

// The shared handles a batch works with; copies share them.
struct LmuBatchServices {
    explicit LmuBatchServices(lmu::LmuFileServices file_services) : files(std::move(file_services)) {}

    // Empty: no application; nothing is emitted.
    files::EventEmitter app;
    // Database, claims and processing activity of each file's run.
    lmu::LmuFileServices files;
    // The signed-in flag.
    core::SharedSyncState sync;
    core::SharedOperationRegistry registry;
    // The runner's own pauses (the start delay, the linger); the runtime's
    // timer in production.
    files::LockedFileWait wait = files::runtime_wait();
    // Where the run is started.
    core::async::Executor executor;
};

// Snapshot of the operation as an "lmu:progress" event; nothing without an application.
void emit_lmu_progress(const files::EventEmitter& app, const core::OperationState& operation);

// One file of a batch: names the current item (its file name, else its id),
// runs the file and counts the outcome, with a progress event before and after.
core::async::Task<void> process_lmu_batch_file(LmuBatchServices services, core::OperationHandle operation,
                                               std::string file_id);

// The whole run, from the first file to the removal of the finished operation.
core::async::Task<void> run_lmu_batch(LmuBatchServices services, std::vector<std::string> file_ids,
                                      core::OperationHandle operation);

// Holds a running operation before its next file. False when the id is not
// registered or the operation has already finished.
bool pause_lmu_batch(const LmuBatchServices& services, std::string_view operation_id);
// Lets a paused operation go on. False when it is not registered, not
// paused, or already finished.
bool resume_lmu_batch(const LmuBatchServices& services, std::string_view operation_id);

}  // namespace zv::commands
