/*
 * Keeps the database rows of iRacing and Le Mans Ultimate source files and moves them between
 * states. A file is registered by path as "discovered", claimed into "processing", then given its
 * outcome; recovery and pruning handle rows whose task or file is gone. Public functions choose a
 * simulator kind and pass it to shared helpers, which run that kind's prepared SQL texts. Status
 * conditions sit inside the UPDATE and DELETE statements, so the changed row count tells whether a
 * step applied. Recovery also consults a mutex-guarded set of files in work. Record queries add a
 * computed upload state as their last column.
 */
#include "storage/recordings/file_registry.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/recordings/sample_blob.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

namespace zv::storage {

namespace {

// The position of each text is the numeric value of its enumerator: file_status_text indexes with
// it and parse_file_status casts the index back. Adding or reordering a status means changing the
// enum and this list together.
constexpr std::array<std::string_view, 8> kStatusTexts = {
    "discovered", "processing", "ready", "parse_error", "skipped", "deleted_from_cloud", "skipped_too_large",
    "skipped_too_many_laps",
};

// Threshold of lap upload errors from which a file counts as stuck.
constexpr int kStuckLapErrors = 10;

// SQL truth value of "time text `a` lies before time text `b`". Stored times
// come in more than one form (RFC 3339 with "Z" or "+00:00", and SQLite's
// "YYYY-MM-DD HH:MM:SS" from datetime('now')) whose byte order is not their
// time order, so the times are compared; only where SQLite cannot read a
// text does the byte order decide.
std::string time_before_sql(std::string_view a, std::string_view b) {
    // julianday gives NULL for a text it cannot read, which makes the first comparison NULL and
    // lets COALESCE fall through to the byte comparison. Example: "2024-05-01 10:00:00" against
    // "2024-05-01T09:00:00Z" is rightly not before, though its space sorts ahead of the "T". If
    // either side is NULL, the result is NULL. Both arguments are SQL expressions such as a column
    // or "?1", not time values.
    return fmt::format("COALESCE(julianday({0}) < julianday({1}), {0} < {1})", a, b);
}

std::string_view table_of(core::SimulatorKind kind) {
    return kind == core::SimulatorKind::iracing ? "ibt_files" : "lmu_files";
}
std::string_view settings_table_of(core::SimulatorKind kind) {
    return kind == core::SimulatorKind::iracing ? "ibt_settings" : "lmu_settings";
}

// Statement texts of one kind. Table names and the kind text are the only
// things spliced, and both come from the enum.
struct KindSql {
    std::string lookup_for_registration;
    std::string insert;
    std::string refresh;
    std::string claim;
    std::string record_status;
    std::string stranded;
    std::string recover;
    std::string prune_row;
    std::string prune_links;
    std::string discovered;
    std::string by_id;
    std::string by_path;

    // Both kinds give the same meaning to the same parameter number, so the shared functions bind
    // one argument list whichever table is used. Keep that numbering when a statement of one kind
    // changes.
    explicit KindSql(core::SimulatorKind kind) {
        const std::string_view t = table_of(kind);
        const bool ibt = kind == core::SimulatorKind::iracing;
        const std::string_view columns = ibt ? kIbtFileColumns : kLmuFileColumns;
        // installed_at may be datetime('now') text while file times are
        // RFC 3339, so "stored before installation" compares times.
        lookup_for_registration = fmt::format(
            "SELECT f.id, f.status, f.file_modified_at, {2} FROM {0} f LEFT JOIN {1} s ON s.id = 1 "
            "WHERE f.file_path = ?1",
            t, settings_table_of(kind), time_before_sql("f.file_modified_at", "s.installed_at"));
        // The Le Mans Ultimate text leaves out ?6 but still uses ?7, so SQLite counts seven
        // parameters in both texts and the lap estimate bound to ?6 is simply not read there.
        insert = fmt::format(
            "INSERT INTO {} (id, file_path, file_name, file_size_bytes, file_modified_at, {}status, discovered_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, {}'discovered', ?7, ?7, ?7)",
            t, ibt ? "estimated_laps, " : "", ibt ? "?6, " : "");
        // IS NOT compares NULL as an ordinary value, so the row is touched only when something
        // differs; an unchanged file keeps its updated_at and reports 0 rows. A NULL estimate
        // keeps the stored one: with 12 laps stored and ?4 NULL, 12 stays and the estimate alone
        // causes no update.
        refresh = ibt ? fmt::format(
                            "UPDATE {} SET file_size_bytes = ?2, file_modified_at = ?3, "
                            "estimated_laps = COALESCE(?4, estimated_laps), updated_at = ?5 "
                            "WHERE id = ?1 AND status = 'discovered' AND (file_size_bytes IS NOT ?2 OR "
                            "file_modified_at IS NOT ?3 OR (?4 IS NOT NULL AND estimated_laps IS NOT ?4))",
                            t)
                      : fmt::format(
                            "UPDATE {} SET file_size_bytes = ?2, file_modified_at = ?3, updated_at = ?5 "
                            "WHERE id = ?1 AND status = 'discovered' AND (file_size_bytes IS NOT ?2 OR "
                            "file_modified_at IS NOT ?3)",
                            t);
        // A row already in "processing" matches too, so claiming it again succeeds and renews
        // updated_at. That stamp is what the stranded query later compares with its cutoff.
        claim = fmt::format(
            "UPDATE {} SET status = 'processing', error_message = NULL, error_code = NULL, updated_at = ?2 "
            "WHERE id = ?1 AND status IN ('discovered', 'processing')",
            t);
        // ?5: the new status; ?6: whether a LAP_TOO_LARGE failure keeps a
        // file that has a session usable; ?7: whether processed_at is stamped.
        record_status = fmt::format(
            "UPDATE {} SET status = CASE WHEN ?6 AND session_id IS NOT NULL THEN 'ready' ELSE ?5 END, "
            "error_message = ?2, error_code = ?3, processed_at = CASE WHEN ?7 THEN ?4 ELSE processed_at END, "
            "updated_at = ?4 WHERE id = ?1 AND (?8 IS NULL OR status = ?8)",
            t);
        // updated_at texts of other writers may be datetime('now') text: compare times.
        stranded = fmt::format("SELECT id FROM {} WHERE status = 'processing' AND {}", t,
                               time_before_sql("updated_at", "?1"));
        recover = fmt::format(
            "UPDATE {} SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?2 "
            "WHERE id = ?1 AND status = 'processing'",
            t);
        // The status condition keeps a row that was claimed after the caller chose its id.
        prune_row = fmt::format("DELETE FROM {} WHERE id = ?1 AND status = 'discovered'", t);
        // The link table serves both kinds, so the id alone does not name a file; file_kind must
        // match as well.
        prune_links = fmt::format("DELETE FROM source_file_sessions WHERE file_kind = '{}' AND file_id = ?1",
                                  file_kind_text(kind));
        discovered = fmt::format("SELECT id, file_path FROM {} WHERE status = 'discovered'", t);
        // The upload state must stay directly after the column list, because the row mappers read
        // by position and not by name.
        by_id = fmt::format("SELECT {}, {} AS upload_state FROM {} WHERE id = ?1", columns, upload_state_case_sql(kind),
                            t);
        by_path = fmt::format("SELECT {}, {} AS upload_state FROM {} WHERE file_path = ?1", columns,
                              upload_state_case_sql(kind), t);
    }
};

// The first call builds the texts of both kinds, whichever is asked for; C++ runs the
// initialization of local statics once even when threads arrive together. Afterwards the texts are
// only read, so they need no lock.
const KindSql& sql_of(core::SimulatorKind kind) {
    // Never destroyed: a watcher still running on the shared runtime at exit may
    // read them after static destruction has begun.
    static const KindSql& ibt = *new KindSql(core::SimulatorKind::iracing);
    static const KindSql& lmu = *new KindSql(core::SimulatorKind::lmu);
    return kind == core::SimulatorKind::iracing ? ibt : lmu;
}

// Looks the path up, inserts a "discovered" row under a new UUID if there is none, and otherwise
// refreshes size, time and lap estimate. The status returned for a known file is the one stored,
// as refreshing does not change it.
Result<FileRegistration> register_file(Connection& connection, core::SimulatorKind kind, std::string_view file_path,
                                       std::string_view file_name, std::int64_t size_bytes,
                                       std::string_view modified_at, std::optional<std::int32_t> estimated_laps,
                                       const core::Clock& clock) {
    const KindSql& sql = sql_of(kind);
    const std::string now = now_text(clock);

    FileRegistration existing;
    std::string stored_modified_at;
    std::optional<bool> stored_before_installation;
    bool known = false;
    {
        // The block ends the lookup statement before the insert or refresh writes to the same
        // table.
        auto stmt = ZV_TRY(connection.prepare(sql.lookup_for_registration));
        ZV_TRY(stmt.bind_all(file_path));
        auto found = ZV_TRY(stmt.step());
        known = found;
        if (known) {
            RowReader r(stmt);
            r.read(0, existing.id);
            r.read(1, existing.status);
            r.read(2, stored_modified_at);
            r.read(3, stored_before_installation);
            if (r.error()) return std::unexpected(*r.error());
        }
    }
    if (!known) {
        FileRegistration made{core::new_uuid_v4().to_string(), "discovered", std::string(modified_at), true, false};
        ZV_TRY(connection.execute(sql.insert, made.id, file_path, file_name, size_bytes, modified_at,
                                  estimated_laps, now));
        return made;
    }

    // A file stored as older than the installation keeps its stored time, so touching or copying
    // it later does not make it look new to the queries that filter on file_modified_at. Example:
    // installed 10 March, stored 1 March, now seen with 12 March: 1 March stays. Stored 11 March,
    // it becomes 12 March. The flag is absent when the settings row or one of the times is
    // missing, and then the new time is taken.
    existing.file_modified_at =
        stored_before_installation.value_or(false) ? std::move(stored_modified_at) : std::string(modified_at);
    // The refresh matches "discovered" rows only. For a file further along, nothing is written and
    // `updated` is false, even if the returned modification time is the newly seen one.
    auto changed = ZV_TRY(connection.execute(sql.refresh, existing.id, size_bytes, existing.file_modified_at,
                                             estimated_laps, now));
    existing.updated = changed > 0;
    return existing;
}

// False means that the id is unknown or the row has a status other than "discovered" or
// "processing"; a database failure comes back as an error instead.
Result<bool> claim_file(Connection& connection, core::SimulatorKind kind, std::string_view file_id,
                        const core::Clock& clock) {
    auto changed = ZV_TRY(connection.execute(sql_of(kind).claim, file_id, now_text(clock)));
    return changed > 0;
}

// With `expected` set, the write happens only if the row still has that status, so a late result
// cannot overwrite a row that has moved on; false reports this. Without it, ?8 is NULL and any
// status is overwritten. The arguments below are bound in the order ?1 to ?8.
Result<bool> record_status(Connection& connection, core::SimulatorKind kind, std::string_view file_id,
                           std::optional<TelemetryFileStatus> expected, TelemetryFileStatus new_status,
                           std::optional<std::string_view> error_message, std::optional<std::string_view> error_code,
                           bool stamp_processed_at, const core::Clock& clock) {
    // A file refused for one oversized lap may have a session from before. With this flag the SQL
    // stores "ready" instead of "parse_error" when session_id is set, yet still records the
    // message and code. Without a session the row becomes "parse_error". An absent error code
    // compares unequal, so the flag stays false.
    const bool keep_usable = new_status == TelemetryFileStatus::parse_error && error_code == kLapTooLarge;
    std::optional<std::string_view> expected_text;
    if (expected) expected_text = file_status_text(*expected);
    auto changed = ZV_TRY(
        connection.execute(sql_of(kind).record_status, file_id,
                           stored_error_message(error_message, error_code), error_code, now_text(clock),
                           file_status_text(new_status), keep_usable, stamp_processed_at, expected_text));
    return changed > 0;
}

// Maps the first row found for the key. A missing row is an empty optional and not an error, so
// callers can tell "not there" from a failed query or an unreadable row.
template <class Record, class Map>
Result<std::optional<Record>> lookup(Connection& connection, const std::string& sql, std::string_view key, Map map) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(key));
    auto found = ZV_TRY(stmt.step());
    if (!found) return std::optional<Record>{};
    auto record = ZV_TRY(map(stmt));
    return std::optional<Record>(std::move(record));
}

// The select has no ORDER BY, so callers must not rely on the order of the files.
Result<std::vector<DiscoveredFile>> discovered_files(Connection& connection, core::SimulatorKind kind) {
    auto stmt = ZV_TRY(connection.prepare(sql_of(kind).discovered));
    std::vector<DiscoveredFile> files;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) break;
        RowReader r(stmt);
        DiscoveredFile file;
        r.read(0, file.id);
        r.read(1, file.file_path);
        // One unreadable row fails the whole listing, so callers do not get a partial list that
        // looks complete.
        if (r.error()) return std::unexpected(*r.error());
        files.push_back(std::move(file));
    }
    return files;
}

// The columns both records share, in the select order of both lists up to
// laps_count; `next` is where the lists go on (after estimated_laps for iRacing).
void read_shared_columns(RowReader& r, TelemetryFileRecord& f, int next, const Statement& row) {
    std::string status;
    std::optional<std::string> upload_state;
    r.read(0, f.id);
    r.read(1, f.file_path);
    r.read(2, f.file_name);
    r.read(3, f.file_size_bytes);
    r.read(4, f.file_modified_at);
    r.read(5, status);
    r.read(6, f.error_message);
    r.read(7, f.session_id);
    r.read(8, f.track_name);
    r.read(9, f.car_name);
    r.read(10, f.laps_count);
    // Le Mans Ultimate passes 11, so these are columns 11 to 14 and the upload state is 15.
    // iRacing passes 12, because estimated_laps takes column 11, and its upload state is 16. A new
    // column in either list shifts these numbers. Failures stay in the reader, so the caller must
    // check r.error() afterwards.
    r.read(next, f.discovered_at);
    r.read(next + 1, f.processed_at);
    r.read(next + 2, f.synced_at);
    r.read(next + 3, f.error_code);
    f.status = parse_file_status(status);
    // Any value but the three state texts reads as absent.
    if (!row.column_is_null(next + 4)) {
        if (auto text = row.get<std::string>(next + 4)) f.upload_state = parse_upload_state(*text);
    }
}

void fill_json_shared(core::Json& j, const TelemetryFileRecord& f) {
    // Absent values are written as null, so each key is present in every record.
    auto opt = [](const auto& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    j["id"] = f.id;
    j["filePath"] = f.file_path;
    j["fileName"] = f.file_name;
    j["fileSizeBytes"] = f.file_size_bytes;
    j["fileModifiedAt"] = f.file_modified_at;
    j["status"] = std::string(file_status_text(f.status));
    j["uploadState"] = f.upload_state ? core::Json(std::string(upload_state_text(*f.upload_state))) : core::Json(nullptr);
    j["errorMessage"] = opt(f.error_message);
    j["errorCode"] = opt(f.error_code);
    j["sessionId"] = opt(f.session_id);
    j["trackName"] = opt(f.track_name);
    j["carName"] = opt(f.car_name);
    j["lapsCount"] = opt(f.laps_count);
}

// Kept apart from the other shared fields so that the iRacing record can add estimatedLaps between
// the two calls.
void fill_json_times(core::Json& j, const TelemetryFileRecord& f) {
    auto opt = [](const auto& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    j["discoveredAt"] = f.discovered_at;
    j["processedAt"] = opt(f.processed_at);
    j["syncedAt"] = opt(f.synced_at);
}

}  // namespace

// These texts are stored in source_file_sessions.file_kind and spliced into the queries on it.
// Changing one would cut existing link rows off from their files.
std::string_view file_kind_text(core::SimulatorKind kind) {
    return kind == core::SimulatorKind::iracing ? "ibt" : "lmu";
}

std::optional<core::SimulatorKind> parse_file_kind(std::string_view text) {
    if (text == "ibt") return core::SimulatorKind::iracing;
    if (text == "lmu") return core::SimulatorKind::lmu;
    return std::nullopt;
}

std::string_view file_status_text(TelemetryFileStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

// The match is exact, and an unknown text reads as "discovered", unlike parse_file_kind and
// parse_upload_state, which return nothing for it.
TelemetryFileStatus parse_file_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<TelemetryFileStatus>(i);
    }
    return TelemetryFileStatus::discovered;
}

std::string_view upload_state_text(FileUploadState state) {
    switch (state) {
        case FileUploadState::pending: return "pending";
        case FileUploadState::synced: return "synced";
        case FileUploadState::stuck: return "stuck";
    }
    return "pending";
}

std::optional<FileUploadState> parse_upload_state(std::string_view text) {
    if (text == "pending") return FileUploadState::pending;
    if (text == "synced") return FileUploadState::synced;
    if (text == "stuck") return FileUploadState::stuck;
    return std::nullopt;
}

// The order of the branches decides the state: not ready gives NULL, no linked session "pending",
// no unsynced session or lap "synced", then "stuck", else "pending". Example: a ready file with
// one unsynced lap is "stuck" at 10 errors and "pending" at 9; errors on a lap that did sync do
// not count. The text names the table itself, so the surrounding select must not give it an alias.
std::string upload_state_case_sql(core::SimulatorKind kind) {
    // Each test starts from the file's link rows (CROSS JOIN fixes that
    // order), so its cost follows the file's own sessions and laps.
    return fmt::format(
        "(CASE WHEN {0}.status <> 'ready' THEN NULL "
        "WHEN NOT EXISTS (SELECT 1 FROM source_file_sessions sfs WHERE sfs.file_kind = '{1}' AND sfs.file_id = {0}.id) "
        "THEN 'pending' "
        "WHEN NOT EXISTS (SELECT 1 FROM source_file_sessions sfs CROSS JOIN sessions s ON s.id = sfs.session_id "
        "WHERE sfs.file_kind = '{1}' AND sfs.file_id = {0}.id AND s.is_synced = 0) "
        "AND NOT EXISTS (SELECT 1 FROM source_file_sessions sfs CROSS JOIN laps l ON l.session_id = sfs.session_id "
        "WHERE sfs.file_kind = '{1}' AND sfs.file_id = {0}.id AND l.is_synced = 0) THEN 'synced' "
        "WHEN EXISTS (SELECT 1 FROM source_file_sessions sfs CROSS JOIN laps l ON l.session_id = sfs.session_id "
        "WHERE sfs.file_kind = '{1}' AND sfs.file_id = {0}.id AND l.is_synced = 0 "
        "AND COALESCE(l.sync_error_count, 0) >= {2}) THEN 'stuck' "
        "ELSE 'pending' END)",
        table_of(kind), file_kind_text(kind), kStuckLapErrors);
}

Result<IbtFileRecord> map_ibt_file_row(const Statement& row) {
    RowReader r(row);
    IbtFileRecord f;
    read_shared_columns(r, f, 12, row);
    r.read(11, f.estimated_laps);
    if (r.error()) return std::unexpected(*r.error());
    return f;
}

Result<LmuFileRecord> map_lmu_file_row(const Statement& row) {
    RowReader r(row);
    LmuFileRecord f;
    read_shared_columns(r, f, 11, row);
    if (r.error()) return std::unexpected(*r.error());
    return f;
}

core::Json to_json(const IbtFileRecord& record) {
    core::Json j = core::Json::object();
    fill_json_shared(j, record);
    j["estimatedLaps"] = record.estimated_laps ? core::Json(*record.estimated_laps) : core::Json(nullptr);
    fill_json_times(j, record);
    return j;
}

core::Json to_json(const LmuFileRecord& record) {
    core::Json j = core::Json::object();
    fill_json_shared(j, record);
    fill_json_times(j, record);
    return j;
}

// Built from the size limits and the analysis version, so changing any of them gives a different
// marker and messages stored under the old one no longer match a search for the current one.
// Changing the wording has the same effect on all stored messages.
std::string lap_contract_marker() {
    return fmt::format("[lap contract {}/{}/{} analysis {}]", kMaxCompressedBlobBytes, kMaxDecodedBlobBytes,
                       kMaxBlobSamples, kCurrentLapAnalysisVersion);
}

std::optional<std::string> stored_error_message(std::optional<std::string_view> message,
                                                std::optional<std::string_view> code) {
    // A too-large refusal gets a text even without a message, using the code itself, because the
    // marker must be in the row for later requeue checks. Other messages are stored as given, and
    // an absent one becomes NULL and clears the column.
    if (code == kLapTooLarge) return fmt::format("{} {}", message.value_or(kLapTooLarge), lap_contract_marker());
    if (!message) return std::nullopt;
    return std::string(*message);
}

Result<FileRegistration> register_ibt_file(Connection& connection, std::string_view file_path,
                                           std::string_view file_name, std::int64_t size_bytes,
                                           std::string_view modified_at, std::optional<std::int32_t> estimated_laps,
                                           const core::Clock& clock) {
    return register_file(connection, core::SimulatorKind::iracing, file_path, file_name, size_bytes, modified_at,
                         estimated_laps, clock);
}

Result<FileRegistration> register_lmu_file(Connection& connection, std::string_view file_path,
                                           std::string_view file_name, std::int64_t size_bytes,
                                           std::string_view modified_at, const core::Clock& clock) {
    return register_file(connection, core::SimulatorKind::lmu, file_path, file_name, size_bytes, modified_at,
                         std::nullopt, clock);
}

Result<bool> claim_ibt_file(Connection& connection, std::string_view file_id, const core::Clock& clock) {
    return claim_file(connection, core::SimulatorKind::iracing, file_id, clock);
}

Result<bool> claim_lmu_file(Connection& connection, std::string_view file_id, const core::Clock& clock) {
    return claim_file(connection, core::SimulatorKind::lmu, file_id, clock);
}

Result<bool> record_ibt_file_status(Connection& connection, std::string_view file_id,
                                    std::optional<TelemetryFileStatus> expected, TelemetryFileStatus new_status,
                                    std::optional<std::string_view> error_message,
                                    std::optional<std::string_view> error_code, const core::Clock& clock) {
    // processed_at follows the status asked for, not the one stored: a LAP_TOO_LARGE failure that
    // the SQL keeps as "ready" arrives here as parse_error and leaves the old stamp.
    return record_status(connection, core::SimulatorKind::iracing, file_id, expected, new_status, error_message,
                         error_code, new_status == TelemetryFileStatus::ready, clock);
}

Result<bool> record_lmu_file_status(Connection& connection, std::string_view file_id, bool from_processing,
                                    TelemetryFileStatus new_status, std::optional<std::string_view> error_message,
                                    std::optional<std::string_view> error_code, const core::Clock& clock) {
    // There is no unconditional form for this kind: the row must be in "processing" or, with the
    // flag false, in "discovered". processed_at is left as it was.
    const auto expected = from_processing ? TelemetryFileStatus::processing : TelemetryFileStatus::discovered;
    return record_status(connection, core::SimulatorKind::lmu, file_id, expected, new_status, error_message, error_code,
                         false, clock);
}

Result<bool> requeue_failed_lmu_file(Connection& connection, std::string_view file_id, const core::Clock& clock) {
    // COALESCE lets failures without a code through, since NULL <> 'LAP_TOO_LARGE' would be NULL
    // and exclude them. Files refused as too large stay failed here.
    auto changed = ZV_TRY(connection.execute(
        "UPDATE lmu_files SET status = 'discovered', error_message = NULL, error_code = NULL, updated_at = ?2 "
        "WHERE id = ?1 AND status = 'parse_error' AND COALESCE(error_code, '') <> 'LAP_TOO_LARGE'",
        file_id, now_text(clock)));
    return changed > 0;
}

FilesInFlight& FilesInFlight::process_wide() {
    static FilesInFlight set;
    return set;
}

// Returns true only to the caller that added the file. Entries are not counted, so a caller that
// got false must not call leave(), or it would remove the entry of the task still at work.
bool FilesInFlight::join(core::SimulatorKind kind, std::string_view file_id) {
    std::lock_guard lock(mutex_);
    return files_.emplace(kind, std::string(file_id)).second;
}

void FilesInFlight::leave(core::SimulatorKind kind, std::string_view file_id) {
    std::lock_guard lock(mutex_);
    files_.erase({kind, std::string(file_id)});
}

// The answer holds only for the moment of the lock; the file may join or leave right after.
bool FilesInFlight::contains(core::SimulatorKind kind, std::string_view file_id) const {
    std::lock_guard lock(mutex_);
    return files_.contains({kind, std::string(file_id)});
}

bool is_file_in_flight(core::SimulatorKind kind, std::string_view file_id) {
    return FilesInFlight::process_wide().contains(kind, file_id);
}

// Puts back rows that have been "processing" since before `cutoff` and are not in `in_flight`; a
// long-running task is thus spared even when its stamp is old. The rows are updated one by one
// without a transaction of its own, so after an error this function does not undo the rows already
// moved.
Result<std::uint32_t> recover_stranded_processing_files(Connection& connection, std::string_view cutoff,
                                                        const FilesInFlight& in_flight, const core::Clock& clock) {
    const std::string now = now_text(clock);
    std::uint32_t recovered = 0;
    for (core::SimulatorKind kind : {core::SimulatorKind::iracing, core::SimulatorKind::lmu}) {
        const KindSql& sql = sql_of(kind);
        std::vector<std::string> ids;
        {
            // All ids are read first, so the select is finished before the updates change the
            // status it filters on.
            auto stmt = ZV_TRY(connection.prepare(sql.stranded));
            ZV_TRY(stmt.bind_all(cutoff));
            auto read = ZV_TRY(read_text_column(stmt));
            ids = std::move(read);
        }
        for (const std::string& id : ids) {
            if (in_flight.contains(kind, id)) continue;
            // Still "processing" is part of the condition, so a row that its
            // task finished meanwhile is not moved back.
            auto changed = ZV_TRY(connection.execute(sql.recover, id, now));
            recovered += static_cast<std::uint32_t>(changed);
        }
    }
    if (recovered > 0) {
        core::log::target("storage::ibt")->warn("Recovered {} file(s) left in processing by a task that is gone",
                                                recovered);
    }
    return recovered;
}

Result<std::uint32_t> prune_discovered_files(Connection& connection, core::SimulatorKind kind,
                                             std::span<const std::string> file_ids) {
    // An empty list returns before the transaction, so it does not take the write lock for
    // nothing.
    if (file_ids.empty()) return 0U;
    const KindSql& sql = sql_of(kind);
    // Immediate mode takes SQLite's write lock at the start, so no other connection can change a
    // row between the deletion of the file and that of its links.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    std::uint32_t pruned = 0;
    for (const std::string& id : file_ids) {
        auto deleted = ZV_TRY(connection.execute(sql.prune_row, id));
        // The row is gone already or no longer "discovered", so its links must stay. An id listed
        // twice is also counted once, as the second delete finds nothing.
        if (deleted == 0) continue;
        ZV_TRY(connection.execute(sql.prune_links, id));
        ++pruned;
    }
    ZV_TRY(tx.commit());
    return pruned;
}

// True only when the path is missing while its folder still exists. If a drive is unplugged, the
// folder is missing too and the answer is false, so its files are not taken for deleted. Other
// errors, such as denied access, also give false. symlink_status does not follow links, so a link
// with a lost target counts as present.
bool is_file_removed(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    if (ec != std::errc::no_such_file_or_directory) return false;
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has no folder to check, so its removal cannot be confirmed.
    if (parent.empty()) return false;
    std::error_code parent_ec;
    const auto parent_status = std::filesystem::status(parent, parent_ec);
    return !parent_ec && std::filesystem::exists(parent_status);
}

Result<std::vector<DiscoveredFile>> discovered_ibt_files(Connection& connection) {
    return discovered_files(connection, core::SimulatorKind::iracing);
}

Result<std::vector<DiscoveredFile>> discovered_lmu_files(Connection& connection) {
    return discovered_files(connection, core::SimulatorKind::lmu);
}

Result<std::optional<IbtFileRecord>> get_ibt_file_by_id(Connection& connection, std::string_view file_id) {
    return lookup<IbtFileRecord>(connection, sql_of(core::SimulatorKind::iracing).by_id, file_id, map_ibt_file_row);
}

Result<std::optional<IbtFileRecord>> get_ibt_file_by_path(Connection& connection, std::string_view file_path) {
    return lookup<IbtFileRecord>(connection, sql_of(core::SimulatorKind::iracing).by_path, file_path, map_ibt_file_row);
}

Result<std::optional<LmuFileRecord>> get_lmu_file_by_id(Connection& connection, std::string_view file_id) {
    return lookup<LmuFileRecord>(connection, sql_of(core::SimulatorKind::lmu).by_id, file_id, map_lmu_file_row);
}

Result<std::optional<LmuFileRecord>> get_lmu_file_by_path(Connection& connection, std::string_view file_path) {
    return lookup<LmuFileRecord>(connection, sql_of(core::SimulatorKind::lmu).by_path, file_path, map_lmu_file_row);
}

// Covers iRacing files of every status, keyed by path, so files already processed or skipped are
// found as well.
Result<std::unordered_map<std::string, FileIndexEntry>> ibt_file_index(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare("SELECT file_path, file_size_bytes, file_modified_at FROM ibt_files"));
    std::unordered_map<std::string, FileIndexEntry> index;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) break;
        RowReader r(stmt);
        std::string path;
        FileIndexEntry entry;
        r.read(0, path);
        r.read(1, entry.file_size_bytes);
        r.read(2, entry.file_modified_at);
        if (r.error()) return std::unexpected(*r.error());
        index.insert_or_assign(std::move(path), std::move(entry));
    }
    return index;
}

namespace {

// Every row of a select of the file columns followed by the upload state,
// with `cutoff` bound to ?1.
template <class Record, class Map>
Result<std::vector<Record>> collect_file_rows(Connection& connection, const std::string& sql, std::string_view cutoff,
                                              Map map) {
    // The SQL must contain ?1, and its select list must fit `map`, which reads by position.
    auto statement = ZV_TRY(connection.prepare(sql));
    ZV_TRY(statement.bind(1, cutoff));
    std::vector<Record> rows;
    while (true) {
        auto has_row = ZV_TRY(statement.step());
        if (!has_row) return rows;
        auto row = ZV_TRY(map(statement));
        rows.push_back(std::move(row));
    }
}

// `where` is spliced into the SQL as it stands, so it must be fixed text from the code; the
// variable part goes through `cutoff` as ?1.
Result<std::vector<LmuFileRecord>> collect_lmu_file_rows(Connection& connection, std::string_view where,
                                                         std::string_view cutoff) {
    const std::string sql =
        fmt::format("SELECT {}, {} FROM lmu_files WHERE {} ORDER BY discovered_at DESC", kLmuFileColumns,
                    upload_state_case_sql(core::SimulatorKind::lmu), where);
    return collect_file_rows<LmuFileRecord>(connection, sql, cutoff, map_lmu_file_row);
}

}  // namespace

// The comparison is strict and works on text, so a file modified exactly at the cutoff is left
// out, and the cutoff must be written in the same form as the stored times.
Result<std::vector<IbtFileRecord>> discovered_ibt_files_after(Connection& connection, std::string_view cutoff) {
    const std::string sql = fmt::format(
        "SELECT {}, {} FROM ibt_files WHERE status = 'discovered' AND file_modified_at > ?1 "
        "ORDER BY file_modified_at DESC",
        kIbtFileColumns, upload_state_case_sql(core::SimulatorKind::iracing));
    return collect_file_rows<IbtFileRecord>(connection, sql, cutoff, map_ibt_file_row);
}

Result<std::vector<LmuFileRecord>> discovered_lmu_files_after(Connection& connection, std::string_view cutoff) {
    return collect_lmu_file_rows(connection, "status = 'discovered' AND file_modified_at > ?1", cutoff);
}

Result<std::vector<LmuFileRecord>> untimed_failed_lmu_files_after(Connection& connection, std::string_view cutoff) {
    // The separate NULL test is needed because NULL IN (...) is not true. Failures with any other
    // code, such as LAP_TOO_LARGE, are left out.
    return collect_lmu_file_rows(connection,
                                 "status = 'parse_error' AND file_modified_at > ?1 AND "
                                 "(error_code IS NULL OR error_code IN ('NO_VALID_LAPS', 'LAPS_TOO_SHORT'))",
                                 cutoff);
}

}  // namespace zv::storage
