#pragma once

// The watcher's processing attempt of an .ibt file that is already
// registered, and the .ibt side of every attempt (files/processing_attempt):
// the wait while the simulator still writes the file, how a failed job counts
// and what it records, and the outcome recorder that the batch runner and the
// commands share with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/processing_error.hpp"
#include "files/file_claims.hpp"
#include "files/processing_attempt.hpp"
#include "ibt/processing_job.hpp"
#include "ibt/watcher_state.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/time_text.hpp"
#include "telemetry/io_error.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

// Opens the file for reading and closes it again. A file that another process
// holds open for writing fails with EBUSY ("held for writing by another
// process"); other failures carry the system's error.
std::expected<void, telemetry::IoError> probe_file_readable(const std::filesystem::path& path);

// Whether a probe failure means "someone is still writing the file", worth
// waiting for. Permission denied is not: on Linux it never clears by itself.
bool is_locked_file_error(const telemetry::IoError& error);

// Probes up to five times, waiting `wait` (2 s) between attempts while the
// file is locked. The error text says why the file was not taken: in use
// after five attempts, or the open failure at once when it is not a lock.
core::async::Task<std::expected<void, std::string>> retry_locked_file(std::filesystem::path path,
                                                                      files::LockedFileWait wait = files::runtime_wait());

// Records a failed attempt on a row in "processing": back to "discovered" for
// a transient failure (until the fifth in a row), else the final status with
// the error's text and code. None when nothing was recorded (the row left
// "processing" meanwhile, or the update failed).
std::optional<storage::TelemetryFileStatus> record_file_outcome(
    storage::Connection& connection, std::string_view file_id, const files::ProcessingError& error,
    files::TelemetryFileRegistry& registry = files::TelemetryFileRegistry::process_wide(),
    const core::Clock& clock = storage::system_clock());

// The .ibt side of a processing attempt: the table, the claims, and the
// outcome recorder writing under the watcher's target. The caller adds the
// file, the job and what else its path needs.
files::ProcessingAttempt processing_attempt(storage::LocalDatabase database, files::TelemetryFileRegistry* registry,
                                            const core::Clock* clock);

// The wait for the simulator to let go of the file; a file it keeps is
// logged as deferred at `level` under `log`.
files::WriterWait writer_wait(files::LockedFileWait wait, std::shared_ptr<spdlog::logger> log, core::log::Level level);

using IbtJobOutcome = std::expected<IbtProcessingResult, files::ProcessingError>;

// How a failed job counts (transient failures are counted) and what it records.
files::JobFailure job_failure(const files::ProcessingError& error);
// The job's outcome as the attempt reports it.
files::JobReport job_report(const IbtJobOutcome& outcome);

// One attempt at the registered file at `path`. Every failure is logged,
// recorded on the row or emitted as an event; nothing is returned. `state`
// must outlive the attempt.
core::async::Task<void> process_registered_file(IbtWatcherState& state, std::filesystem::path path);

}  // namespace zv::ibt
