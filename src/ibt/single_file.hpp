#pragma once

// Processing one registered .ibt file that the user picked, on behalf of a
// batch: claim it against double processing, make sure it still lies in its
// folder and can be opened, move its row to "processing", run the processing
// job, record the outcome and report each step as "ibt:file-activity".

#include <expected>
#include <string>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "ibt/analysis_step.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "ibt/processing_job.hpp"
#include "ibt/watcher_state.hpp"
#include "storage/local_database.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

// What processing a chosen file needs besides the file id.
struct FileProcessingServices {
    explicit FileProcessingServices(storage::LocalDatabase db) : database(std::move(db)) {}

    // Locked per storage step, never across the job.
    storage::LocalDatabase database;
    IbtAnalysisContext analysis;
    // Claims and deferral records of the files.
    files::TelemetryFileRegistry* registry = &files::TelemetryFileRegistry::process_wide();
    // The pause between two probes of a locked file.
    files::LockedFileWait locked_file_wait = files::runtime_wait();
    // Stamps the row changes; the system clock when null.
    const core::Clock* clock = nullptr;
};

// The job result, or the one text the batch shows for this file: plain text,
// or the command-error JSON of a telemetry parse failure. With an empty `app`
// the same steps run and nothing is emitted.
core::async::Task<std::expected<IbtProcessingResult, std::string>> process_single_ibt_file(
    FileProcessingServices services, std::string file_id, files::EventEmitter app);

}  // namespace zv::ibt
