#pragma once

// Processing the .ibt files the user selected, at most three at a time, and
// then, for a signed-in user who wants it, handing the processed files to the
// sync loop. The starting command answers at once with the operation id; the
// front end follows the run through "ibt:progress" events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "files/file_events.hpp"
#include "files/processing_activity.hpp"
#include "ibt/single_file.hpp"
#include "storage/local_database.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

inline constexpr std::string_view kProgressEvent = core::kOperationProgressEvent;
inline constexpr std::string_view kAppLogEvent = "app:log";

// Files processed at the same time by one batch.
inline constexpr std::size_t kBatchAdmissions = 3;
// How long a finished operation stays readable before it leaves the registry.
inline constexpr std::chrono::seconds kFinishedOperationLinger{30};

// The shared handles a batch works with; copies share them.
struct IbtBatchServices {
    explicit IbtBatchServices(FileProcessingServices file_services) : files(std::move(file_services)) {}

    // Empty: no application; nothing is emitted.
    files::EventEmitter app;
    // Database, analysis and claims of the per-file processing.
    FileProcessingServices files;
    // Signed-in flag, upload-operation slot and the sync loop's wake-up.
    core::SharedSyncState sync;
    // Set by the user's pause command; holds back files not yet started.
    std::shared_ptr<std::atomic<bool>> processing_paused = std::make_shared<std::atomic<bool>>(false);
    core::SharedOperationRegistry registry;
    std::shared_ptr<files::ProcessingActivity> activity = files::ProcessingActivity::shared();
    // The runner's own pauses (the start delay, the pause poll, the linger);
    // the runtime's timer in production.
    files::LockedFileWait wait = files::runtime_wait();
    // Where the run is started.
    core::async::Executor executor;
};

// Snapshot of the operation as an "ibt:progress" event; nothing without an application.
void emit_operation_progress(const files::EventEmitter& app, const core::OperationState& operation);

// Where the upload phase takes over an operation: with uploads pending (or
// counts that cannot be read) the operation is kept alive in the upload slot,
// displacing and completing an older one; true then. False when nothing is
// pending: the caller finishes the operation itself. `log_prefix` is the
// caller's log tag ("[chain]").
core::async::Task<bool> hand_over_to_upload_phase(core::OperationHandle operation, storage::LocalDatabase database,
                                                  core::SyncState& sync, files::EventEmitter app, std::string log_prefix);

// One selected file of a run: names the current item, processes the file and
// counts the outcome; the successful id joins `successful_ids`.
core::async::Task<void> process_ibt_batch_file(IbtBatchServices services, core::OperationHandle operation,
                                               std::string file_id,
                                               std::shared_ptr<core::async::Mutex<std::vector<std::string>>> successful_ids);

// The whole run behind the process command, from the first file to the
// hand-over or the removal of the finished operation.
core::async::Task<void> run_process_sync_chain(IbtBatchServices services, std::vector<std::string> file_ids,
                                               core::OperationHandle operation);

// The process command: registers the operation, starts the run on
// `services.executor` and answers {"operationId","total","succeeded","failed","errors"}.
std::string process_ibt_files(const IbtBatchServices& services, std::vector<std::string> file_ids);

}  // namespace zv::ibt
