#pragma once

// The registry of telemetry files found by the watchers (`ibt_files` for
// iRacing, `lmu_files` for Le Mans Ultimate) and their processing states:
// registration, claiming, outcomes, requeue, recovery of rows stranded in
// "processing", pruning of vanished files, and the row lookups with each
// file's upload state.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::storage {

// The stored `file_kind` text of source_file_sessions: "ibt" or "lmu" (not
// the `sim` text of sessions, which says "iracing").
std::string_view file_kind_text(core::SimulatorKind kind);
// Only the exact stored texts; anything else is none.
std::optional<core::SimulatorKind> parse_file_kind(std::string_view text);

enum class TelemetryFileStatus {
    discovered,
    processing,
    ready,
    parse_error,
    skipped,
    deleted_from_cloud,
    skipped_too_large,
    skipped_too_many_laps,
};
std::string_view file_status_text(TelemetryFileStatus status);
// Exact, case-sensitive; any other text reads as "discovered".
TelemetryFileStatus parse_file_status(std::string_view text);

// Whether a processed file's laps reached the cloud. Never stored: computed
// by upload_state_case_sql.
enum class FileUploadState { pending, synced, stuck };
std::string_view upload_state_text(FileUploadState state);
// Exactly "pending", "synced" or "stuck"; anything else is absent.
std::optional<FileUploadState> parse_upload_state(std::string_view text);

// A parenthesised scalar expression giving the upload state of the current
// row of the kind's table (selected without an alias): NULL unless "ready",
// "pending" without links, "synced" when no linked session or lap waits,
// "stuck" when a waiting lap exhausted its error budget, else "pending".
std::string upload_state_case_sql(core::SimulatorKind kind);

// One file row as the front end sees it; the two kinds differ only in the
// iRacing estimate of laps.
struct TelemetryFileRecord {
    std::string id;
    std::string file_path;
    std::string file_name;
    std::int64_t file_size_bytes = 0;
    std::string file_modified_at;
    TelemetryFileStatus status = TelemetryFileStatus::discovered;
    std::optional<FileUploadState> upload_state;
    std::optional<std::string> error_message;
    std::optional<std::string> error_code;
    std::optional<std::string> session_id;
    std::optional<std::string> track_name;
    std::optional<std::string> car_name;
    std::optional<std::int32_t> laps_count;
    std::string discovered_at;
    std::optional<std::string> processed_at;
    std::optional<std::string> synced_at;

    friend bool operator==(const TelemetryFileRecord&, const TelemetryFileRecord&) = default;
};

struct IbtFileRecord : TelemetryFileRecord {
    std::optional<std::int32_t> estimated_laps;

    friend bool operator==(const IbtFileRecord&, const IbtFileRecord&) = default;
};

struct LmuFileRecord : TelemetryFileRecord {
    friend bool operator==(const LmuFileRecord&, const LmuFileRecord&) = default;
};

// The front end's form: every key present, absent values null.
core::Json to_json(const IbtFileRecord& record);
core::Json to_json(const LmuFileRecord& record);

// Select lists of the row queries (the upload state is appended by them).
inline constexpr std::string_view kIbtFileColumns =
    "id, file_path, file_name, file_size_bytes, file_modified_at, status, error_message, session_id, track_name, "
    "car_name, laps_count, estimated_laps, discovered_at, processed_at, synced_at, error_code";
inline constexpr std::string_view kLmuFileColumns =
    "id, file_path, file_name, file_size_bytes, file_modified_at, status, error_message, session_id, track_name, "
    "car_name, laps_count, discovered_at, processed_at, synced_at, error_code";

// Map the current row of a select of those columns followed by the upload state.
Result<IbtFileRecord> map_ibt_file_row(const Statement& row);
Result<LmuFileRecord> map_lmu_file_row(const Statement& row);

struct FileRegistration {
    std::string id;
    std::string status;            // as stored
    std::string file_modified_at;  // the time the row keeps
    bool inserted = false;
    bool updated = false;

    friend bool operator==(const FileRegistration&, const FileRegistration&) = default;
};

inline constexpr std::string_view kLapTooLarge = "LAP_TOO_LARGE";

// "[lap contract C/D/S analysis V]": the limits of a stored lap (compressed
// bytes, decoded bytes, samples) and the lap analysis version they belong to.
// A lap-too-large message carries it, so the row says which limits applied
// and a re-queue can pass over the files the current limits would refuse again.
std::string lap_contract_marker();

// The message stored with an error code: a lap that was too large carries the
// lap contract marker after it.
std::optional<std::string> stored_error_message(std::optional<std::string_view> message,
                                                std::optional<std::string_view> code);

// Inserts a "discovered" row, or refreshes one that is still "discovered"; a
// row in any other state is reported, not changed. A file already on disk
// before the pipeline was installed keeps its older modification time.
Result<FileRegistration> register_ibt_file(Connection& connection, std::string_view file_path,
                                           std::string_view file_name, std::int64_t size_bytes,
                                           std::string_view modified_at, std::optional<std::int32_t> estimated_laps,
                                           const core::Clock& clock = system_clock());
Result<FileRegistration> register_lmu_file(Connection& connection, std::string_view file_path,
                                           std::string_view file_name, std::int64_t size_bytes,
                                           std::string_view modified_at, const core::Clock& clock = system_clock());

// "discovered" or "processing" -> "processing"; true when the row changed.
Result<bool> claim_ibt_file(Connection& connection, std::string_view file_id, const core::Clock& clock = system_clock());
Result<bool> claim_lmu_file(Connection& connection, std::string_view file_id, const core::Clock& clock = system_clock());

// Records an outcome where the row has `expected` (any status when absent).
// "ready" also stamps processed_at. "parse_error" with LAP_TOO_LARGE on a row
// that already produced a session leaves the file usable ("ready") with the error.
Result<bool> record_ibt_file_status(Connection& connection, std::string_view file_id,
                                    std::optional<TelemetryFileStatus> expected, TelemetryFileStatus new_status,
                                    std::optional<std::string_view> error_message,
                                    std::optional<std::string_view> error_code,
                                    const core::Clock& clock = system_clock());
// Expects "processing" when `from_processing`, else "discovered"; never stamps processed_at.
Result<bool> record_lmu_file_status(Connection& connection, std::string_view file_id, bool from_processing,
                                    TelemetryFileStatus new_status, std::optional<std::string_view> error_message,
                                    std::optional<std::string_view> error_code,
                                    const core::Clock& clock = system_clock());

// "parse_error" (not LAP_TOO_LARGE) -> "discovered".
Result<bool> requeue_failed_lmu_file(Connection& connection, std::string_view file_id,
                                     const core::Clock& clock = system_clock());

// The process-wide set of files being processed: a processing task joins it
// when it claims a file and leaves it when it ends. Thread-safe.
class FilesInFlight {
public:
    static FilesInFlight& process_wide();

    // False when the file is already held (another task processes it).
    bool join(core::SimulatorKind kind, std::string_view file_id);
    void leave(core::SimulatorKind kind, std::string_view file_id);
    bool contains(core::SimulatorKind kind, std::string_view file_id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<core::SimulatorKind, std::string>> files_;
};

// Whether the process-wide set holds the file.
bool is_file_in_flight(core::SimulatorKind kind, std::string_view file_id);

// Returns rows of both kinds left in "processing" since before `cutoff` by a
// task that is gone (not in `in_flight`) to "discovered". Each update commits
// by itself; the first failure stops the pass.
Result<std::uint32_t> recover_stranded_processing_files(Connection& connection, std::string_view cutoff,
                                                        const FilesInFlight& in_flight = FilesInFlight::process_wide(),
                                                        const core::Clock& clock = system_clock());

// Deletes the rows still "discovered" and their session links, in one
// transaction; the number of files deleted.
Result<std::uint32_t> prune_discovered_files(Connection& connection, core::SimulatorKind kind,
                                             std::span<const std::string> file_ids);

// True only when the path itself is missing and its folder is there, so that
// files on a missing drive or an unreadable folder are never pruned. No
// database access.
bool is_file_removed(const std::filesystem::path& path);

struct DiscoveredFile {
    std::string id;
    std::string file_path;
    friend bool operator==(const DiscoveredFile&, const DiscoveredFile&) = default;
};
Result<std::vector<DiscoveredFile>> discovered_ibt_files(Connection& connection);
Result<std::vector<DiscoveredFile>> discovered_lmu_files(Connection& connection);

// The rows waiting in "discovered" that were modified after `cutoff`, as the
// retry ticks read them: iRacing rows newest file first, Le Mans Ultimate rows
// last discovered first. One row that cannot be read fails the read.
Result<std::vector<IbtFileRecord>> discovered_ibt_files_after(Connection& connection, std::string_view cutoff);
Result<std::vector<LmuFileRecord>> discovered_lmu_files_after(Connection& connection, std::string_view cutoff);
// The Le Mans Ultimate rows that failed for want of a timed lap (no error
// code, no valid laps, laps too short), modified after `cutoff`, last
// discovered first.
Result<std::vector<LmuFileRecord>> untimed_failed_lmu_files_after(Connection& connection, std::string_view cutoff);

Result<std::optional<IbtFileRecord>> get_ibt_file_by_id(Connection& connection, std::string_view file_id);
Result<std::optional<IbtFileRecord>> get_ibt_file_by_path(Connection& connection, std::string_view file_path);
Result<std::optional<LmuFileRecord>> get_lmu_file_by_id(Connection& connection, std::string_view file_id);
Result<std::optional<LmuFileRecord>> get_lmu_file_by_path(Connection& connection, std::string_view file_path);

struct FileIndexEntry {
    std::int64_t file_size_bytes = 0;
    std::string file_modified_at;
    friend bool operator==(const FileIndexEntry&, const FileIndexEntry&) = default;
};
// Every ibt_files row whatever its status, by path.
Result<std::unordered_map<std::string, FileIndexEntry>> ibt_file_index(Connection& connection);

}  // namespace zv::storage
