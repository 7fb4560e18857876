/*
 * Reads a stored session in three separate steps: its own row, its laps, and the corners of one
 * lap. Only the session read applies the owner condition; the lap and corner queries filter by id
 * alone, so a caller has to find the session in scope first. All three prepare and step under the
 * same kind of read budget, and a failed step ends the read. A bad stored value is handled more
 * gently: it becomes unknown, or the result is marked as incomplete.
 */
#include "storage/sessions/session_manifest_rows.hpp"

#include "core/try.hpp"
#include "storage/sessions/local_catalogue_rows.hpp"
#include "storage/sessions/session_corner_rows.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/stored_lap_verification.hpp"
#include "telemetry/track_coverage.hpp"
#include "telemetry/wire_uuid.hpp"

#include <cmath>
#include <span>
#include <string_view>
#include <utility>

namespace zv::storage {

namespace {

using telemetry::LapReadFailure;

// ?1 session id, ?2 the current scope's owner key, ?3 its environment key.
const std::string& session_manifest_session_query() {
    // Built once on the first call, since the owner predicate comes from a function, and kept for
    // the life of the program, so the returned reference stays valid. The 2 and 3 are the
    // placeholder numbers the predicate uses.
    static const std::string query =
        "SELECT s.sim,s.is_synced FROM sessions s WHERE s.id=?1 AND " + owner_scope_predicate("s", 2, 3);
    return query;
}

// The columns of the lap statement, in its order.
enum class ManifestRowColumn : int {
    // These values are used directly as column indexes, so a new column has to enter this list and
    // the select list at the same place.
    id = 0,
    lap_time_ms,
    official_lap_time_ms,
    track_coverage_pct,
    sim_clean,
    is_valid,
    is_out_lap,
    is_in_lap,
    chronology_json,  // NULL beyond its cap
    summary,          // NULL beyond its cap
    telemetry_blob,   // NULL beyond its cap
    blob_bytes,
};

// ?1 session id: its live laps by id. The texts and the blob are only copied
// up to the caps every local lap read keeps.
constexpr std::string_view kSessionManifestLapQuery =
    "SELECT CASE WHEN typeof(l.id)='text' AND LENGTH(CAST(l.id AS BLOB))=36 THEN l.id END,l.lap_time_ms,"
    "l.official_lap_time_ms,l.track_coverage_pct,l.sim_clean,l.is_valid,l.is_out_lap,l.is_in_lap,"
    "CASE WHEN LENGTH(CAST(l.chronology_json AS BLOB))<=65536 THEN l.chronology_json END,"
    "CASE WHEN LENGTH(CAST(l.summary AS BLOB))<=262144 THEN l.summary END,"
    "CASE WHEN typeof(l.telemetry_blob)='blob' AND LENGTH(l.telemetry_blob)<=8388608 THEN l.telemetry_blob END,"
    "COALESCE(LENGTH(l.telemetry_blob),0) "
    "FROM laps l WHERE l.session_id=?1 AND (l.is_synced IS NULL OR l.is_synced<>2) ORDER BY l.id";

// ?1 session id, ?2 lap id: the lap's live corner rows in the column order
// decode_session_corner_row reads. The lateral acceleration counts only when
// the row's metadata says it is in g.
constexpr std::string_view kSessionManifestCornerQuery =
    "SELECT id,corner_index,corner_type,start_dist,end_dist,entry_speed,apex_speed,exit_speed,"
    "CASE WHEN json_valid(metadata_json) THEN CASE WHEN json_extract(metadata_json,'$.acceleration_unit')='g' "
    "THEN max_lateral_g END END,steering_corrections,braking_zone_index,is_synced FROM session_corners "
    "WHERE session_id=?1 AND lap_id=?2 AND (is_synced IS NULL OR is_synced<>2) ORDER BY corner_index,id";

// Two different cases end as none here: a cell that fails to read as T, and a cell that is NULL.
// Code that has to tell them apart must call get on the row itself, as the session read does.
template <class T>
std::optional<T> manifest_cell(const Statement& row, ManifestRowColumn column) {
    auto value = row.get<std::optional<T>>(static_cast<int>(column));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Any non-zero integer is true. NULL stays none and does not become false, so an unknown flag
// remains visible to the caller.
std::optional<bool> manifest_flag(const Statement& row, ManifestRowColumn column) {
    auto value = manifest_cell<std::int64_t>(row, column);
    if (!value) return std::nullopt;
    return *value != 0;
}

// A coverage outside 0..1 once read as a fraction is not a coverage.
std::optional<double> manifest_coverage(const Statement& row) {
    auto stored = manifest_cell<double>(row, ManifestRowColumn::track_coverage_pct);
    if (!stored) return std::nullopt;
    const double fraction = telemetry::track_coverage_fraction(*stored);
    // The finite test is needed beside the range: NaN compares false with both bounds and would
    // otherwise pass. A value outside is dropped and not clamped, so a fraction of 1.2 gives none
    // and not 1.
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return std::nullopt;
    return fraction;
}

// The four source fields are filled together or not at all. When the text is NULL, over its cap or
// does not deserialize, source_segment keeps its default 0, so a 0 there does not prove that a
// chronology was read.
void take_chronology(const Statement& row, SessionLapRow& lap) {
    auto text = manifest_cell<std::string>(row, ManifestRowColumn::chronology_json);
    if (!text) return;
    auto chronology = telemetry::deserialize_divuvedd_lap_chronology(*text);
    if (!chronology) return;
    lap.source_content_sha256 = std::move(chronology->source_content_sha256);
    lap.source_segment = chronology->source_segment;
    lap.lap_start_sample = chronology->source_lap_start;
    lap.lap_end_sample = chronology->source_lap_end;
}

// A summary over its cap arrives as NULL and looks the same as no summary. In both cases, and when
// no context can be taken from the text, the lap is kept with an unknown pit context.
void take_pit_context(const Statement& row, SessionLapRow& lap) {
    auto text = manifest_cell<std::string>(row, ManifestRowColumn::summary);
    if (!text) return;
    auto context = telemetry::pit_context_of_summary(*text);
    if (context) lap.pit_context = std::move(*context);
}

// The digest of the stored samples, hashed within the budget. A blob over
// its cap or of another storage class is unusable content.
std::expected<void, LapReadFailure> take_sample_digest(const Statement& row, SessionLapRow& lap,
                                                       const telemetry::ReadBudget& budget) {
    // The length is selected apart from the blob and without the cap, which tells a missing blob
    // from an unusable one. A NULL column gives length 0 and returns below with no digest and no
    // mark. A blob of 9000000 bytes gives that length but a NULL blob, as it is over 8388608, and
    // so marks the lap as unusable.
    auto length = row.get<std::int64_t>(static_cast<int>(ManifestRowColumn::blob_bytes));
    if (!length || *length < 0) {
        lap.unusable_content = true;
        return {};
    }
    if (*length == 0) return {};
    auto blob = row.get<std::optional<std::vector<std::uint8_t>>>(static_cast<int>(ManifestRowColumn::telemetry_blob));
    if (!blob || !*blob || (*blob)->empty()) {
        lap.unusable_content = true;
        return {};
    }
    // Bad content above only marks the lap, but a failure of the hash is returned and ends the
    // whole lap list. The span points into the vector held by blob, which must live until the
    // digest is made.
    auto digest = ZV_TRY(telemetry::sha256_hex_within_budget(std::span<const std::uint8_t>(**blob), budget));
    lap.stored_sample_digest = std::move(digest);
    return {};
}

// Only the sample digest can make this fail; the other facts turn into none when they do not read.
// The caller passes an id it has already parsed, so the id column is not read again.
std::expected<SessionLapRow, LapReadFailure> read_manifest_lap(const Statement& row, const core::Uuid& lap_id,
                                                              const telemetry::ReadBudget& budget) {
    SessionLapRow lap;
    lap.lap_id = lap_id;
    lap.derived_lap_ms = manifest_cell<std::int64_t>(row, ManifestRowColumn::lap_time_ms);
    lap.official_lap_ms = manifest_cell<std::int64_t>(row, ManifestRowColumn::official_lap_time_ms);
    lap.track_coverage = manifest_coverage(row);
    lap.sim_clean = manifest_flag(row, ManifestRowColumn::sim_clean);
    lap.is_valid = manifest_flag(row, ManifestRowColumn::is_valid);
    lap.is_out_lap = manifest_flag(row, ManifestRowColumn::is_out_lap);
    lap.is_in_lap = manifest_flag(row, ManifestRowColumn::is_in_lap);
    take_chronology(row, lap);
    take_pit_context(row, lap);
    ZV_TRY(take_sample_digest(row, lap, budget));
    return lap;
}

}  // namespace

// The outer optional tells whether a row matched, and an unknown id and a session of another owner
// both give none. The key arguments must follow the order of ?1, ?2 and ?3.
RowRead<std::optional<ScopedSessionColumns>> read_session_manifest_session(Connection& connection,
                                                                           const std::string& session_id,
                                                                           const core::OwnerScope& scope,
                                                                           const telemetry::ReadBudget& budget) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = ZV_TRY(prepare_budgeted(connection, session_manifest_session_query(), budget, session_id,
                                             keys.owner, keys.environment));
    auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
    if (!has_row) return std::optional<ScopedSessionColumns>{};
    auto sim = statement.get<std::optional<std::string>>(0);
    auto synced = statement.get<std::optional<std::int64_t>>(1);
    ScopedSessionColumns columns;
    // A cell that does not read spoils only its own column, so the other one stays usable. A NULL
    // is no failure here: it is passed on as an empty optional.
    if (sim) columns.sim = std::move(*sim);
    else columns.sim = std::unexpected(LapReadFailure::invalid_data);
    if (synced) columns.is_synced = *synced;
    else columns.is_synced = std::unexpected(LapReadFailure::invalid_data);
    return std::optional<ScopedSessionColumns>(std::move(columns));
}

RowRead<SessionManifestLaps> read_session_manifest_laps(Connection& connection, const std::string& session_id,
                                                        const telemetry::ReadBudget& budget) {
    auto statement = ZV_TRY(prepare_budgeted(connection, kSessionManifestLapQuery, budget, session_id));
    SessionManifestLaps result;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!has_row) break;
        // Checked after the step and before the row's texts and blob are copied and hashed, which
        // is the costly part of each row.
        ZV_TRY(telemetry::check_read_budget(budget));
        auto id_text = manifest_cell<std::string>(statement, ManifestRowColumn::id);
        // The query already gives NULL for an id that is not a text of 36 bytes, and that ends
        // here as no id, just like a text of the right length in another form.
        auto lap_id = id_text && telemetry::is_canonical_uuid_text(*id_text) ? core::parse_uuid(*id_text)
                                                                               : std::nullopt;
        if (!lap_id) {
            // One bad id does not fail the session: the row is skipped and the flag tells the
            // caller that the list has a gap.
            result.all_read = false;
            continue;
        }
        auto lap = ZV_TRY(read_manifest_lap(statement, *lap_id, budget));
        result.laps.push_back(std::move(lap));
    }
    return result;
}

RowRead<SessionLapCorners> read_session_manifest_corners(Connection& connection, const std::string& session_id,
                                                         const core::Uuid& lap_id,
                                                         const telemetry::ReadBudget& budget) {
    auto statement = ZV_TRY(
        prepare_budgeted(connection, kSessionManifestCornerQuery, budget, session_id, lap_id.to_string()));
    SessionLapCorners corners;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!has_row) break;
        // The decoder takes its cells from the current row by position, so the select list of the
        // corner query must keep its order.
        auto corner = decode_session_corner_row(statement);
        if (!corner) {
            // A straight that does not decode is no loss to the corner list.
            const int type_column = static_cast<int>(SessionCornerColumn::corner_type);
            if (!is_straight_corner_type(statement.get<std::string>(type_column))) corners.complete = false;
            continue;
        }
        // Tested only when another decoded row is at hand, so exactly 64 rows still count as
        // complete and the 65th clears the flag and ends the loop. Decoded straights take up
        // places as well; rows that do not decode take none.
        if (corners.rows.size() == kMaxSessionLapCorners) {
            corners.complete = false;
            break;
        }
        corners.rows.push_back(std::move(*corner));
    }
    return corners;
}

}  // namespace zv::storage
