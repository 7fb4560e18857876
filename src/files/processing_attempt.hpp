#pragma once

// One processing attempt of a registered telemetry file, the same for both
// simulators and for both callers (the folder watchers, and the commands and
// batches that name a file by its row id): find the row, claim the file,
// admit it, wait while its writer still holds it, move the row to
// "processing", announce the start, run the job while its lap notices become
// events, record the outcome and announce it.
//
// What differs between the simulators and between the callers is an explicit
// field of ProcessingAttempt; the simulator modules fill it and supply the job.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/file_outcome.hpp"
#include "files/processing_activity.hpp"
#include "files/watcher_health.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/local_database.hpp"

namespace zv::files {

// The file as its row names it.
struct AttemptFile {
    std::string id;
    std::string name;
    std::string path;  // as stored
};

// How a failed job counts towards the deferral limit.
enum class FailureDeferral {
    final_failure,  // recorded with its final status at once
    counted,        // back to the queue until the limit of transient failures is reached
    uncounted,      // back to the queue however often it happens (the writer is still at work)
};

// What a failed job leaves for the recorder and the front end.
struct JobFailure {
    std::string message;  // the error's display text
    FailureDeferral deferral = FailureDeferral::final_failure;
    FailureOutcome outcome;  // the row's final status, code and text
};

// What the job reports back; its typed result stays with the caller's job.
struct JobReport {
    // The further keys of "processing_complete", or of "processing_failed".
    core::Json detail;
    std::optional<JobFailure> failure;  // none: the job succeeded
};

// The job itself. `laps` is null when no lap notice is wanted.
using AttemptJob = std::function<core::async::Task<JobReport>(const AttemptFile& file, LapNoticeSender* laps)>;

// The file as it is on disk now, and how its registration is refreshed from it.
struct FileOnDisk {
    std::uint64_t size_bytes = 0;
    std::function<storage::Result<storage::FileRegistration>(storage::Connection&)> register_again;
};

// A watcher's file, named by its path. Every refusal is logged, nothing is
// answered; the registration is refreshed from the disk first, a file above
// the size limit is left as the refresh marked it, and a file that leads out
// of its folder is recorded as refused.
struct WatchedFile {
    std::filesystem::path path;
    // The error text when the file cannot be looked at right now.
    std::function<std::expected<FileOnDisk, std::string>(const std::filesystem::path&)> look_at;
    std::uint64_t max_size_bytes = 0;
};

// A file that a command or a batch names by its row id. Every refusal is the
// answer; the file is claimed before its row is read.
struct RequestedFile {
    std::string id;
};

// Whether the file must lie in the folder its own path names (a link out of
// it is refused). Commands that check the configured telemetry folder
// themselves have no use for it.
enum class FolderCheck { own_folder, none };

// How the job's lap notices reach the front end: as "lap_detected" events,
// all of them before the file's final event, or not at all.
enum class LapNotices { forwarded, none };

// The wait while the file's writer still holds it; the error is the reason
// given up, which a command answers. The wait logs what it gives up itself.
using WriterWait = std::function<core::async::Task<std::expected<void, std::string>>(const std::filesystem::path&)>;

// Checks a command makes once the row is known; the error is the answer.
using Admission = std::function<core::async::Task<std::expected<void, std::string>>(const AttemptFile&)>;

struct ProcessingAttempt {
    ProcessingAttempt(core::SimulatorKind kind, storage::LocalDatabase db) : simulator(kind), database(std::move(db)) {}

    // Which table, which claims, and how the log lines name the file.
    core::SimulatorKind simulator;
    // Locked per step, never across the job.
    storage::LocalDatabase database;
    std::variant<WatchedFile, RequestedFile> file;
    TelemetryFileRegistry* registry = &TelemetryFileRegistry::process_wide();
    const core::Clock* clock = nullptr;  // the system clock when null

    // Under the simulator's event name; empty: nothing is emitted.
    EventEmitter events;
    LapNotices lap_notices = LapNotices::forwarded;
    FolderCheck folder_check = FolderCheck::own_folder;
    Admission admit;  // none: no further checks
    WriterWait wait_for_writer;
    AttemptJob job;

    // Entered for the whole attempt when set.
    std::shared_ptr<ProcessingActivity> activity;
    ProcessingSource activity_source = ProcessingSource::iracing_watcher;

    // The watcher's counters: a success is counted there when set, and a
    // failure shown as its last error when `failures_in_progress` (a watcher's
    // own failures; a command answers its failures instead).
    core::async::Mutex<WatcherProgress>* progress = nullptr;
    bool failures_in_progress = false;

    // Where the attempt's own lines go; `steps_named` (a command's name) also
    // logs each step as it begins, empty: steps are not logged.
    std::shared_ptr<spdlog::logger> log;
    std::string steps_named;
    // Where the outcome recorder writes (the simulator's watcher target).
    std::shared_ptr<spdlog::logger> outcome_log;
};

enum class AttemptEnd { refused, completed, deferred, failed };

struct AttemptResult {
    AttemptEnd end = AttemptEnd::refused;
    std::string refusal;  // a command's answer to a refusal; empty for a watcher
    AttemptFile file;     // as far as it was known
};

core::async::Task<AttemptResult> run_processing_attempt(ProcessingAttempt attempt);

// Records a failed job on a row in "processing": back to "discovered" while
// the failure is uncounted, or counted and below the limit within the
// deferral window, else its final status. None when no row changed or the
// update failed.
std::optional<storage::TelemetryFileStatus> record_failed_attempt(storage::Connection& connection,
                                                                  core::SimulatorKind simulator,
                                                                  std::string_view file_id, const JobFailure& failure,
                                                                  TelemetryFileRegistry& registry,
                                                                  const core::Clock& clock,
                                                                  const std::shared_ptr<spdlog::logger>& log);

// A command's answer to a job that failed: the file stays queued when the
// failure was deferred, else the parse error's command JSON, else its text.
std::string failed_attempt_answer(const AttemptResult& result,
                                  const std::optional<telemetry::TelemetryParseError>& parse_error,
                                  std::string message);

}  // namespace zv::files
