#pragma once

// The watcher's processing attempt of a Le Mans Ultimate telemetry file that
// it has registered, and the LMU side of every attempt (files/processing_attempt):
// events as "lmu:file-activity", how a failed job counts and what it records.
// Also the pieces that the processing run behind the commands shares with it:
// the file snapshot and its registration, the "can the game's file be opened
// yet" probe and its wait, the outcome recorder and the event.
//
// Claims and deferral counts live in the registry that the .ibt pipeline uses,
// under the LMU kind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/processing_activity.hpp"
#include "files/processing_attempt.hpp"
#include "lmu/config.hpp"
#include "lmu/internal/parse_error.hpp"
#include "lmu/processing_job.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/time_text.hpp"
#include "telemetry/io_error.hpp"
#include "files/locked_file.hpp"
#include "files/watcher_health.hpp"

namespace zv::lmu {

inline constexpr std::string_view kLmuFileActivityEvent = "lmu:file-activity";

// What the per-file processing and the processing run need besides the file.
struct LmuFileServices {
    explicit LmuFileServices(LmuProcessingContext job_context) : job(std::move(job_context)) {}

    // The job's context; its database is also the one every storage step
    // locks, once per step, and its clock stamps the rows.
    LmuProcessingContext job;
    // Entered for the duration of an attempt; none: no activity is entered.
    std::shared_ptr<files::ProcessingActivity> activity = files::ProcessingActivity::shared();
    // Claims and deferral records of the files.
    files::TelemetryFileRegistry* registry = &files::TelemetryFileRegistry::process_wide();
    // The pause between two probes of a locked file.
    files::LockedFileWait locked_file_wait = files::runtime_wait();
    // Where the telemetry folder is looked for when none is configured; this
    // machine's when absent.
    std::optional<FolderSources> folder_sources;

    const core::Clock& clock() const { return job.clock != nullptr ? *job.clock : storage::system_clock(); }
};

// What the watcher's status shows of its processing: files processed, the
// last one, the last error.
using LmuWatcherProgress = files::WatcherProgress;

// The part of the watcher's record that the per-file processing reads and
// writes. Owned by the watcher for the life of the program.
struct LmuFileWatchState {
    explicit LmuFileWatchState(LmuProcessingContext job_context) : services(std::move(job_context)) {}
    LmuFileWatchState(const LmuFileWatchState&) = delete;
    LmuFileWatchState& operator=(const LmuFileWatchState&) = delete;

    LmuFileServices services;
    // Empty: no application; events are emitted only when set.
    files::EventEmitter app;
    core::async::Mutex<LmuWatcherProgress> progress;
};

// A telemetry file as it is on disk now.
struct LmuFileDescription {
    std::string file_path;  // the path as text, invalid characters replaced
    std::string file_name;  // empty when the path has no last component
    std::uint64_t file_size_bytes = 0;
    std::string file_modified_at;  // RFC 3339, UTC, whole seconds
    // The modification time as a Windows file time (100 ns units since
    // 1601-01-01 UTC), for the watcher's age rule.
    std::uint64_t modified_ticks = 0;

    bool operator==(const LmuFileDescription&) const = default;
};

// Fails with the system's error when the metadata cannot be read. A time
// before 1970 is replaced by `clock`'s current time in the text.
std::expected<LmuFileDescription, telemetry::IoError> describe_lmu_file(
    const std::filesystem::path& path, const core::Clock& clock = storage::system_clock());

// Registers or refreshes the row; a file over 200 MiB whose row is
// "discovered" becomes "skipped_too_large". Gives the registration as it was
// read before that change.
storage::Result<storage::FileRegistration> register_found_lmu_file(
    storage::Connection& connection, const LmuFileDescription& description,
    const core::Clock& clock = storage::system_clock());

// True when the game has let go of the file: no other process holds it open
// for writing and the database engine opens it read-only. Only ever read-only:
// a read-write open could fold the game's write-ahead log into its file.
bool lmu_file_opens_now(const std::filesystem::path& path);

// Probes up to five times with `wait` (2 s) between attempts; true once the
// file opens. Logs each failed attempt but the last.
core::async::Task<bool> wait_for_lmu_file(std::filesystem::path path, files::LockedFileWait wait);

// Whether a failed attempt is worth repeating later by itself.
bool is_transient_lmu_error(const LmuParseError& error);

using LmuJobOutcome = std::expected<LmuProcessResult, LmuParseError>;

// How a failed job counts (the game still writing its log never counts,
// other transient failures do) and what it records.
files::JobFailure lmu_job_failure(const LmuParseError& error);
// The job's outcome as the attempt reports it.
files::JobReport lmu_job_report(const LmuJobOutcome& outcome);

// The LMU side of a processing attempt: the table, the claims, the events
// under "lmu:file-activity", the processing activity and the outcome recorder
// writing under the watcher's target. The caller adds the file, the wait, the
// job and what else its path needs.
files::ProcessingAttempt lmu_processing_attempt(const LmuFileServices& services, files::EventEmitter app);

// Records a failed attempt on a row in "processing": back to "discovered"
// while the game still writes the write-ahead log (always) or for a transient
// failure (up to the fourth within an hour), else the final status with the
// error's text and code. The status stored; none when no row changed or the
// update failed.
std::optional<storage::TelemetryFileStatus> record_lmu_file_outcome(
    storage::Connection& connection, std::string_view file_id, const LmuParseError& error,
    files::TelemetryFileRegistry& registry = files::TelemetryFileRegistry::process_wide(),
    const core::Clock& clock = storage::system_clock());

// Emits "lmu:file-activity" with `type`, `fileId`, `filename` and the entries
// of `extra` when it is an object; nothing without an application.
void emit_lmu_file_activity(const files::EventEmitter& app, std::string_view kind, std::string_view file_id,
                            std::string_view file_name, const std::optional<core::Json>& extra = std::nullopt);

// An emitter that passes the file-family helpers' events on under the LMU
// event name; empty when `app` is.
files::EventEmitter lmu_activity_emitter(files::EventEmitter app);

// The further keys of "processing_complete" and "processing_failed".
core::Json lmu_processing_complete_detail(const LmuProcessResult& result);
core::Json lmu_processing_failed_detail(const LmuParseError& error);

// One attempt at the registered file at `path`. Every failure is logged,
// recorded on the row or emitted; nothing is returned. `state` must outlive
// the attempt.
core::async::Task<void> process_lmu_file_at_path(LmuFileWatchState& state, std::filesystem::path path);

}  // namespace zv::lmu
