/*
 * Reads stored laps, their sessions and their corners from SQLite and decodes them into typed
 * records. Most functions follow one route: prepare and bind a text, step it, map an error
 * together with the read budget, then decode by column position, so each text and its indices must
 * change together. A missing row usually comes back as none, whereas an unreadable value is a
 * failure. Sync state 2 marks a removed row; some texts filter it out and others return it for the
 * caller to judge. No transaction is opened here, so reads that must agree with each other need
 * one around them.
 */
#include "storage/sessions/local_lap_reads.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "storage/sessions/session_corner_rows.hpp"
#include "telemetry/stored_lap_verification.hpp"
#include "telemetry/wire_uuid.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/historical_lap.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::storage {

namespace {

using telemetry::LapReadFailure;

// Has no filter on the state, so a removed lap still gives a row and can be told apart from a lap
// that is not stored.
constexpr std::string_view kLapSyncStateQuery = "SELECT is_synced FROM laps WHERE id=?1 AND session_id=?2";
// Must keep the same filter as kLapPageQuery, or the total would not match what the pages list. IN
// is not true for NULL, so a lap without a sync state is in neither.
constexpr std::string_view kVisibleLapCountQuery =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND is_synced IN (0,1)";
// OFFSET needs a fixed order to page through, which the sort by id gives: offset 200 skips the 200
// lowest ids.
constexpr std::string_view kLapPageQuery =
    "SELECT id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,sim_clean,is_out_lap,is_in_lap,"
    "substr(created_at,1,129),is_synced\n"
    "        FROM laps WHERE session_id=?1 AND is_synced IN (0,1) ORDER BY id LIMIT 100 OFFSET ?2";
// The first ten columns repeat those of kLapPageQuery in the same order, which lets
// read_lap_fields decode both. Casting a text to BLOB makes substr count bytes instead of
// characters, so at most 131073 bytes of each JSON column are returned however long it is; a NULL
// column stays NULL.
constexpr std::string_view kSelectedLapQuery =
    "SELECT id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,sim_clean,is_out_lap,is_in_lap,"
    "substr(created_at,1,129),is_synced,fuel_used,track_coverage_pct,analysis_version,\n"
    "        CAST(substr(CAST(chronology_json AS BLOB),1,131073) AS TEXT),"
    "CAST(substr(CAST(summary AS BLOB),1,131073) AS TEXT),\n"
    "        CAST(substr(CAST(braking_zones AS BLOB),1,131073) AS TEXT),"
    "CAST(substr(CAST(sector_times AS BLOB),1,131073) AS TEXT)\n"
    "        FROM laps WHERE id=?1 AND session_id=?2 AND is_synced IN(0,1)";

// Columns after the nine of the lap row.
constexpr int kPageSyncColumn = 9;
// Zero-based positions in kSelectedLapQuery: is_synced is the tenth column at 9, so fuel_used
// follows at 10. The page query ends at 9, so these fit the selected lap's text alone.
constexpr int kFuelColumn = 10;
constexpr int kCoverageColumn = 11;
constexpr int kAnalysisVersionColumn = 12;
constexpr int kChronologyColumn = 13;
constexpr int kSummaryColumn = 14;
constexpr int kBrakingZonesColumn = 15;
constexpr int kSectorTimesColumn = 16;

// The nine inventory fields of a lap row, and its sync state (0 or 1); the
// entry and the selected lap's record share them.
template <class Record>
std::expected<Record, LapReadFailure> read_lap_fields(const Statement& row) {
    // Works for either lap text because the template needs no more than the ten leading columns
    // and a record type with these field names.
    auto lap = ZV_TRY(decode_local_lap_row(row));
    auto synced = ZV_TRY(read_integer_column(row, kPageSyncColumn));
    // Both texts already filter on 0 and 1. Should a changed text let state 2 through, the read
    // fails here instead of listing a removed lap.
    if (synced != 0 && synced != 1) return std::unexpected(LapReadFailure::invalid_data);
    Record record;
    record.lap_id = lap.lap_id;
    record.lap_number = lap.lap_number;
    record.derived_lap_time_ms = lap.lap_time_ms;
    record.official_lap_time_ms = lap.official_lap_time_ms;
    record.measurement_valid = lap.valid;
    record.sim_clean = lap.sim_clean;
    record.is_out_lap = lap.out_lap;
    record.is_in_lap = lap.in_lap;
    record.created_at = std::move(lap.created_at);
    return record;
}

// A stored JSON text within the cap and nesting bound (too large) that
// parses (invalid data otherwise), kept as it is stored.
std::expected<std::optional<std::string>, LapReadFailure> read_stored_json_column(const Statement& row,
                                                                                    int column) {
    auto text = ZV_TRY(read_capped_text_column(row, column, kMaxSelectedLapTextBytes));
    // A NULL column is a lap without this text, not an error.
    if (!text) return text;
    // Size and nesting are checked ahead of the parser, so it is given only input within both
    // bounds.
    ZV_TRY(telemetry::check_json_limits(*text, kMaxSelectedLapTextBytes, kMaxSelectedLapJsonDepth));
    // The parsed value is thrown away; parsing serves to prove that the text is JSON before it is
    // passed on unchanged.
    if (!core::parse_strict(*text)) return std::unexpected(LapReadFailure::invalid_data);
    return text;
}

// Unlike the other JSON columns, this one is returned decoded, so the deserializer decides whether
// the text is acceptable and a refusal is invalid data. NULL gives an empty chronology.
std::expected<std::optional<telemetry::DivuveddLapChronology>, LapReadFailure> read_chronology_column(
    const Statement& row) {
    auto text = ZV_TRY(read_capped_text_column(row, kChronologyColumn, kMaxSelectedLapTextBytes));
    if (!text) return std::optional<telemetry::DivuveddLapChronology>{};
    auto chronology = telemetry::deserialize_divuvedd_lap_chronology(*text);
    if (!chronology) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<telemetry::DivuveddLapChronology>(std::move(*chronology));
}

// Column by column in query order; the first failing column ends the read.
std::expected<telemetry::DetailLap, LapReadFailure> read_selected_lap_row(const Statement& row) {
    auto fields = ZV_TRY(read_lap_fields<telemetry::DetailLap>(row));
    telemetry::DetailLap lap = std::move(fields);

    auto fuel = ZV_TRY(read_real_column(row, kFuelColumn));
    lap.fuel_used = fuel;
    auto coverage = ZV_TRY(read_real_column(row, kCoverageColumn));
    lap.track_coverage_pct = coverage;
    auto version = ZV_TRY(read_small_count_column(row, kAnalysisVersionColumn));
    lap.analysis_version = version;
    auto chronology = ZV_TRY(read_chronology_column(row));
    lap.chronology = std::move(chronology);
    // Each pair ties a column to the field it fills. The pointers refer to the local `lap`, which
    // stays where it is until the loop is done.
    for (auto [column, field] : {std::pair{kSummaryColumn, &lap.summary},
                                 std::pair{kBrakingZonesColumn, &lap.braking_zones},
                                 std::pair{kSectorTimesColumn, &lap.sector_times}}) {
        auto value = ZV_TRY(read_stored_json_column(row, column));
        *field = std::move(value);
    }
    return lap;
}

template <class... Args>
std::expected<Statement, LapReadFailure> prepare_page_statement(Connection& connection,
                                                                         std::string_view sql,
                                                                         const telemetry::ReadBudget& budget,
                                                                         const Args&... args) {
    return prepare_budgeted(connection, sql, budget, args...);
}

// The session's track corners (rows without a lap), one more than the table
// holds so that a longer table is seen without counting it separately.
constexpr std::string_view kCompanionCornerCountQuery =
    "SELECT COUNT(*) FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2)";
// Returns at most 64 rows, while kCompanionCornerCountQuery counts the matches of the same filter
// without a limit; a count of 70 beside 64 rows shows that the list was cut. Keep the two filters
// equal. The id settles the order of rows that share a corner_index.
constexpr std::string_view kCompanionCornerQuery =
    "SELECT id,corner_index,corner_type,start_dist,end_dist,entry_speed,apex_speed,exit_speed,max_lateral_g,"
    "steering_corrections,braking_zone_index FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2) ORDER BY corner_index,id LIMIT 64";

// Runs a text whose single parameter is the session id and whose first column is the count.
std::expected<std::uint64_t, LapReadFailure> companion_count(Connection& connection, std::string_view sql,
                                                             const std::string& session_id,
                                                             const telemetry::ReadBudget& budget) {
    auto statement = ZV_TRY(map_read_failure(connection.prepare(sql), budget));
    ZV_TRY(map_read_failure(statement.bind_all(session_id), budget));
    auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
    // COUNT without GROUP BY yields one row even when nothing matches, so a missing row is not
    // taken for zero.
    if (!has_row) return std::unexpected(LapReadFailure::invalid_data);
    auto count = ZV_TRY(read_count_column(statement, 0));
    if (!count) return std::unexpected(LapReadFailure::invalid_data);
    return *count;
}

// Keeps two cases apart: a value that does not read as a 32-bit integer fails, while NULL comes
// back as none and the caller decides whether that is allowed.
std::expected<std::optional<std::int32_t>, LapReadFailure> read_corner_int(const Statement& row, int column) {
    auto value = row.get<std::optional<std::int32_t>>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

// A corner needs its id, index, type, start and end; NULL in the index, start or end fails the
// row. Speeds, lateral g, steering corrections and braking zone may be absent.
std::expected<telemetry::HistoricalCornerDto, LapReadFailure> read_companion_corner(const Statement& row) {
    telemetry::HistoricalCornerDto corner;
    auto id = ZV_TRY(read_text_column(row, 0));
    corner.row_id = std::move(id);
    auto index = ZV_TRY(read_corner_int(row, 1));
    if (!index) return std::unexpected(LapReadFailure::invalid_data);
    corner.corner_index = *index;
    auto type = ZV_TRY(read_text_column(row, 2));
    corner.corner_type = std::move(type);
    auto start = read_real_column(row, 3);
    auto end = read_real_column(row, 4);
    // The inner tests ask whether a value is present, not whether it is nonzero, so a corner that
    // starts at 0.0 passes.
    if (!start || !end || !*start || !*end) return std::unexpected(LapReadFailure::invalid_data);
    corner.start_fraction = **start;
    corner.end_fraction = **end;
    // Stored speeds are in metres per second.
    for (auto [column, field] : {std::pair{5, &corner.entry_speed_kmh}, std::pair{6, &corner.apex_speed_kmh},
                                 std::pair{7, &corner.exit_speed_kmh}}) {
        auto speed = ZV_TRY(read_real_column(row, column));
        // A stored 50 becomes 180 km/h. A NULL speed leaves the field untouched instead of turning
        // into 0.
        if (speed) *field = *speed * kKmhPerMetrePerSecond;
    }
    auto lateral = ZV_TRY(read_real_column(row, 8));
    corner.max_lateral_g = lateral;
    auto corrections = ZV_TRY(read_corner_int(row, 9));
    corner.steering_corrections = corrections;
    auto zone = ZV_TRY(read_corner_int(row, 10));
    corner.braking_zone_index = zone;
    return corner;
}

// ?1 session id, ?2 requested lap id, ?3 row limit, ?4 blob byte cap. Texts
// and blobs over their caps come back as NULL beside their true lengths, so
// they never reach memory.
constexpr std::string_view kLocalManifestLapQuery =
    "SELECT id,is_synced,lap_time_ms,official_lap_time_ms,sim_clean,is_valid,track_coverage_pct,is_out_lap,"
    "is_in_lap,analysis_version,"
    "CASE WHEN LENGTH(CAST(chronology_json AS BLOB))<=65536 THEN chronology_json END,"
    "CASE WHEN LENGTH(CAST(summary AS BLOB))<=262144 THEN summary END,"
    "CASE WHEN LENGTH(telemetry_blob)<=?4 THEN telemetry_blob END,"
    "COALESCE(LENGTH(CAST(chronology_json AS BLOB)),0),COALESCE(LENGTH(CAST(summary AS BLOB)),0) "
    "FROM laps WHERE session_id=?1 AND (is_synced IS NULL OR is_synced<>2) "
    "ORDER BY CASE WHEN id=?2 THEN 0 ELSE 1 END,id LIMIT ?3";

// ?1 lap id, ?2 session id, ?3 the scope's owner id (NULL when signed out),
// ?4 its environment key: the sync states and the blob's length of a lap of
// the scope's own session.
constexpr std::string_view kLocalLapStateQuery =
    "SELECT l.is_synced,s.is_synced,COALESCE(LENGTH(l.telemetry_blob),0) FROM laps l JOIN sessions s ON "
    "s.id=l.session_id WHERE l.id=?1 AND s.id=?2 AND ((?3 IS NULL AND s.owner_user_id IS NULL) OR "
    "(s.owner_user_id=?3 AND s.owner_environment=?4))";

// ?1 lap id, ?2 session id; read only once the state query found the lap.
constexpr std::string_view kLocalLapRowQuery =
    "SELECT l.telemetry_blob,CASE WHEN s.sim IN ('iracing','lmu') THEN s.sim END,l.lap_time_ms,"
    "l.official_lap_time_ms,l.sim_clean,l.analysis_version,"
    "CASE WHEN LENGTH(CAST(l.chronology_json AS BLOB))<=65536 THEN l.chronology_json ELSE NULL END "
    "FROM laps l JOIN sessions s ON s.id=l.session_id WHERE l.id=?1 AND s.id=?2";

// ?1 session id, ?2 the scope's owner id (NULL when signed out), ?3 its
// environment key.
constexpr std::string_view kLocalManifestSessionQuery =
    "SELECT s.sim,s.is_synced FROM sessions s WHERE s.id=?1 AND ((?2 IS NULL AND s.owner_user_id IS NULL) OR "
    "(s.owner_user_id=?2 AND s.owner_environment=?3))";

// ?1 session id, ?2 selected lap id, ?3 row limit. The lateral g is taken
// only from a row whose metadata says, once, that accelerations are in g.
constexpr std::string_view kLocalManifestCornerQuery =
    "SELECT id,corner_index,corner_type,start_dist,end_dist,entry_speed,apex_speed,exit_speed,"
    "CASE WHEN typeof(metadata_json)='text' AND LENGTH(CAST(metadata_json AS BLOB))<=262144 AND "
    "json_valid(metadata_json) AND json_type(metadata_json)='object' AND "
    "(SELECT COUNT(*) FROM json_each(metadata_json) WHERE key='acceleration_unit')=1 AND "
    "json_type(metadata_json,'$.acceleration_unit')='text' AND json_extract(metadata_json,'$.acceleration_unit')='g' "
    "THEN max_lateral_g END,"
    "steering_corrections,braking_zone_index,is_synced FROM session_corners WHERE session_id=?1 AND lap_id=?2 "
    "ORDER BY corner_type,corner_index,id LIMIT ?3";

// The corner text lists is_synced as its twelfth column, at index 11, and the enum has to agree
// with that position.
constexpr int kManifestCornerSyncColumn = static_cast<int>(SessionCornerColumn::is_synced);

using telemetry::ColumnUnreadable;
using telemetry::ColumnValue;
using telemetry::ManifestLapColumn;

// The current row of the lap query, each column read only when asked for.
class StatementLapRow final : public telemetry::StoredLapRow {
public:
    // Holds a reference to the statement and copies nothing, so the object must not outlive it,
    // and after another step the same object would read the next row.
    explicit StatementLapRow(const Statement& row) : row_(row) {}

    ColumnValue<std::int64_t> integer(ManifestLapColumn column) const override { return read<std::int64_t>(column); }
    ColumnValue<double> real(ManifestLapColumn column) const override { return read<double>(column); }
    ColumnValue<std::string> text(ManifestLapColumn column) const override { return read<std::string>(column); }
    ColumnValue<std::vector<std::uint8_t>> blob(ManifestLapColumn column) const override {
        return read<std::vector<std::uint8_t>>(column);
    }

private:
    template <class T>
    ColumnValue<T> read(ManifestLapColumn column) const {
        // The enum value is used directly as the column index, so ManifestLapColumn has to follow
        // the order of kLocalManifestLapQuery.
        auto value = row_.get<std::optional<T>>(static_cast<int>(column));
        // Reported apart from NULL, so that the code judging the lap can decide what an unreadable
        // column means instead of the read ending here.
        if (!value) return std::unexpected(ColumnUnreadable{});
        return std::move(*value);
    }

    const Statement& row_;
};

// The caller's T decides how NULL is treated: with an optional type it passes as none. A value
// that does not read as T is invalid data.
template <class T>
RowRead<T> lap_row_column(const Statement& row, int column) {
    auto value = row.get<T>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// The failure stays inside the returned column and does not end the read. A caller can therefore
// fetch several columns and judge each later, as read_sync_state does with a sync column.
template <class T>
StoredColumn<T> stored_column(const Statement& row, int column) {
    auto value = row.get<std::optional<T>>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// ?1 session id, ?2 lap id or NULL, ?3 owner id text or NULL, ?4 environment key.
constexpr std::string_view kTombstoneQuery =
    "SELECT EXISTS(SELECT 1 FROM sessions s WHERE s.id=?1 AND s.is_synced=2 AND s.id IS NOT NULL AND ((?3 IS NULL "
    "AND s.owner_user_id IS NULL) OR (s.owner_user_id=?3 AND s.owner_environment=?4))) OR EXISTS(SELECT 1 FROM laps "
    "l JOIN sessions s ON s.id=l.session_id WHERE l.session_id=?1 AND l.id=?2 AND l.is_synced=2 AND s.id IS NOT "
    "NULL AND ((?3 IS NULL AND s.owner_user_id IS NULL) OR (s.owner_user_id=?3 AND s.owner_environment=?4)))";
// The leading 0 or 1 tells a session row from a lap row. The lap is found by its own id alone, so
// its session_id comes along for the caller to compare; one that is not 36 bytes long arrives as
// NULL.
constexpr std::string_view kSyncStatesQuery =
    "SELECT 0,is_synced,NULL FROM sessions WHERE id=?1 UNION ALL SELECT 1,is_synced,CASE WHEN "
    "LENGTH(CAST(session_id AS BLOB))=36 THEN session_id END FROM laps WHERE id=?2";
// Gives the blob's length and not its bytes, so a lap can be judged without loading its samples. A
// lap without a blob has length 0, and the join gives no row for a lap whose session is not
// stored.
constexpr std::string_view kBlobMetadataQuery =
    "SELECT l.is_synced,s.is_synced,CASE WHEN LENGTH(CAST(l.session_id AS BLOB))=36 THEN l.session_id END,CASE WHEN "
    "s.sim IN ('iracing','lmu') THEN s.sim END,COALESCE(LENGTH(l.telemetry_blob),0) FROM laps l JOIN sessions s ON "
    "s.id=l.session_id WHERE l.id=?1";
// Naming the session as well means the bytes come back only while the lap is stored under the
// session the caller expects.
constexpr std::string_view kVerifiedBlobQuery = "SELECT telemetry_blob FROM laps WHERE id=?1 AND session_id=?2";

}  // namespace

RowRead<telemetry::LapInventoryPage> read_visible_lap_inventory(Connection& connection, const std::string& session_id,
                                                                std::uint64_t offset,
                                                                const telemetry::ReadBudget& budget) {
    telemetry::LapInventoryPage inventory;
    inventory.offset = offset;
    {
        // The inner block ends this statement before the page query is prepared. The count comes
        // first because the offset is checked against it.
        auto count = ZV_TRY(prepare_page_statement(connection, kVisibleLapCountQuery, budget, session_id));
        auto has_row = ZV_TRY(map_read_failure(count.step(), budget));
        auto total = ZV_TRY(has_row ? read_count_column(count, 0)
                                    : std::expected<std::optional<std::uint64_t>, LapReadFailure>(
                                          std::unexpected(LapReadFailure::invalid_data)));
        if (!total) return std::unexpected(LapReadFailure::invalid_data);
        inventory.total_count = *total;
    }
    // An offset equal to the total is allowed and gives an empty page. With 250 laps, offsets 0,
    // 100 and 200 give 100, 100 and 50 laps, 250 gives none and 251 is invalid data. The second
    // test keeps the cast to a signed 64-bit parameter below from changing the value.
    if (offset > inventory.total_count || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto rows = ZV_TRY(
        prepare_page_statement(connection, kLapPageQuery, budget, session_id, static_cast<std::int64_t>(offset)));
    inventory.laps.reserve(telemetry::kMaxInventoryPageLaps);
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(rows.step(), budget));
        if (!has_row) break;
        // Checked for each row, so a long page stops once the budget is used up; the laps gathered
        // so far are then discarded with the error.
        ZV_TRY(telemetry::check_read_budget(budget));
        auto entry = ZV_TRY(read_lap_fields<telemetry::DetailLapEntry>(rows));
        inventory.laps.push_back(std::move(entry));
    }
    // Means that this one page holds the whole session, so the last page of several is not
    // complete either. It is judged from the total, not from the rows read, and therefore relies
    // on kMaxInventoryPageLaps not exceeding the LIMIT 100 in kLapPageQuery.
    inventory.complete = inventory.total_count <= telemetry::kMaxInventoryPageLaps && offset == 0;
    return inventory;
}

RowRead<std::optional<telemetry::DetailLap>> read_selected_visible_lap(Connection& connection,
                                                                       std::string_view lap_id,
                                                                       std::string_view session_id,
                                                                       const telemetry::ReadBudget& budget) {
    auto selected = ZV_TRY(prepare_page_statement(connection, kSelectedLapQuery, budget, lap_id, session_id));
    auto has_row = ZV_TRY(map_read_failure(selected.step(), budget));
    // None covers a lap that is not stored, one stored under another session, and one whose state
    // is 2 or NULL. read_lap_sync_column can tell these apart further, since its text does not
    // filter on the state.
    if (!has_row) return std::optional<telemetry::DetailLap>{};
    auto lap = ZV_TRY(read_selected_lap_row(selected));
    return std::optional<telemetry::DetailLap>(std::move(lap));
}

RowRead<std::uint64_t> count_live_laps_of_session(Connection& connection, const std::string& session_id,
                                                  const telemetry::ReadBudget& budget) {
    // The shared text has to take the session id as its sole parameter and return the count in its
    // first column.
    return companion_count(connection, kCountLiveSessionLapsSql, session_id, budget);
}

RowRead<std::uint64_t> count_session_track_corners(Connection& connection, const std::string& session_id,
                                                   const telemetry::ReadBudget& budget) {
    return companion_count(connection, kCompanionCornerCountQuery, session_id, budget);
}

RowRead<std::vector<telemetry::HistoricalCornerDto>> read_session_track_corners(Connection& connection,
                                                                                const std::string& session_id,
                                                                                const telemetry::ReadBudget& budget) {
    auto statement = ZV_TRY(map_read_failure(connection.prepare(kCompanionCornerQuery), budget));
    ZV_TRY(map_read_failure(statement.bind_all(session_id), budget));
    std::vector<telemetry::HistoricalCornerDto> corners;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!has_row) break;
        ZV_TRY(telemetry::check_read_budget(budget));
        // One undecodable corner fails the whole list, in contrast to read_local_manifest_corners,
        // which skips such a row and counts it.
        auto corner = ZV_TRY(read_companion_corner(statement));
        corners.push_back(std::move(corner));
    }
    return corners;
}

// Lists a session's laps that are not removed, including those with a NULL sync state, and leaves
// the judgement of each to telemetry::read_local_manifest_lap. The query sorts the requested lap
// first, so with a limit of 20 it is still returned when its id would come fiftieth, and it is
// handled before the budget runs down on other laps.
std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_local_manifest_rows(
    Connection& connection, const telemetry::LocalManifestRequest& request, const telemetry::ReadBudget& budget,
    telemetry::BlobVerdictCache& cache) {
    auto statement = ZV_TRY(map_read_failure(connection.prepare(kLocalManifestLapQuery), budget));
    const std::string requested_lap_id = request.requested_lap_id.to_string();
    // The order follows ?1 to ?4 in the text. The last value is the byte cap above which the query
    // returns NULL in place of the blob.
    ZV_TRY(map_read_failure(statement.bind_all(request.session_id.to_string(), requested_lap_id,
                                                static_cast<std::int64_t>(request.row_limit),
                                                static_cast<std::int64_t>(telemetry::kMaxManifestBlobBytes)),
                            budget));

    std::vector<telemetry::HistoricalLapDto> entries;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!has_row) break;
        ZV_TRY(telemetry::check_read_budget(budget));

        auto id_text = statement.get<std::string>(static_cast<int>(ManifestLapColumn::id));
        // The id is checked before the row is used further, and one malformed id fails the whole
        // manifest.
        if (!id_text || !telemetry::is_canonical_uuid_text(*id_text)) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        // Dereferenced without a test because the canonical form was confirmed just above.
        const core::Uuid lap_id = *core::parse_uuid(*id_text);
        // The temporary row adapter reads from the statement's current row, so the lap has to be
        // fully read before the loop steps again. The same cache goes to each lap, and a failure
        // returned for one lap ends the read.
        auto entry = ZV_TRY(telemetry::read_local_manifest_lap(
            StatementLapRow(statement), lap_id, *id_text == requested_lap_id, request, budget, cache));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The result has three layers: a failed query is the outer error, a missing lap is none, and a
// found lap carries its column, which may itself be unreadable or NULL.
RowRead<std::optional<StoredColumn<std::int64_t>>> read_lap_sync_column(Connection& connection,
                                                                        std::string_view lap_id,
                                                                        std::string_view session_id,
                                                                        const telemetry::ReadBudget& budget) {
    auto state = ZV_TRY(prepare_budgeted(connection, kLapSyncStateQuery, budget, lap_id, session_id));
    auto has_row = ZV_TRY(map_read_failure(state.step(), budget));
    if (!has_row) return std::optional<StoredColumn<std::int64_t>>{};
    return std::optional<StoredColumn<std::int64_t>>(stored_column<std::int64_t>(state, 0));
}

// The scope is part of the lookup, so a session of another owner or environment looks the same as
// one that is not stored. A removed session is returned with its state for the caller to refuse.
RowRead<std::optional<ScopedSessionColumns>> read_manifest_session_columns(Connection& connection,
                                                                           const std::string& session_id,
                                                                           const core::OwnerScope& scope,
                                                                           const telemetry::ReadBudget& budget) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto session = ZV_TRY(
        prepare_budgeted(connection, kLocalManifestSessionQuery, budget, session_id, keys.owner, keys.environment));
    auto has_row = ZV_TRY(map_read_failure(session.step(), budget));
    if (!has_row) return std::optional<ScopedSessionColumns>{};
    return std::optional<ScopedSessionColumns>(
        ScopedSessionColumns{stored_column<std::string>(session, 0), stored_column<std::int64_t>(session, 1)});
}

// Lets a caller see both sync states and the blob's size within the scope before
// read_stored_lap_blob_row loads the bytes.
RowRead<std::optional<ScopedLapBlobState>> read_scoped_lap_blob_state(Connection& connection, const std::string& lap_id,
                                                                      const std::string& session_id,
                                                                      const core::OwnerScope& scope,
                                                                      const telemetry::ReadBudget& budget) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto state = connection.prepare(kLocalLapStateQuery);
    // Prepare and bind errors are folded together; the reported failure is derived from the
    // budget, not from the SQLite error.
    if (!state || !state->bind_all(lap_id, session_id, keys.owner, keys.environment)) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    auto has_row = ZV_TRY(map_read_failure(state->step(), budget));
    if (!has_row) return std::optional<ScopedLapBlobState>{};
    auto lap_synced = lap_row_column<std::optional<std::int64_t>>(*state, 0);
    auto session_synced = lap_row_column<std::optional<std::int64_t>>(*state, 1);
    auto length = lap_row_column<std::int64_t>(*state, 2);
    // A NULL sync state passes as none here. The length has no NULL case, since the query turns a
    // missing blob into 0.
    if (!lap_synced || !session_synced || !length) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<ScopedLapBlobState>(ScopedLapBlobState{*lap_synced, *session_synced, *length});
}

// Selects by the two ids without looking at the owner, so read_scoped_lap_blob_state has to find
// the lap first.
RowRead<std::optional<StoredLapBlobRow>> read_stored_lap_blob_row(Connection& connection, const std::string& lap_id,
                                                                  const std::string& session_id,
                                                                  const telemetry::ReadBudget& budget) {
    auto statement = connection.prepare(kLocalLapRowQuery);
    if (!statement || !statement->bind_all(lap_id, session_id)) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    auto has_row = ZV_TRY(map_read_failure(statement->step(), budget));
    if (!has_row) return std::optional<StoredLapBlobRow>{};
    const Statement& row = *statement;
    // The blob is read as a plain type, while the columns after it accept NULL. An empty sim can
    // mean a name other than the two accepted ones, and an empty chronology can mean a text over
    // 65536 bytes as well as none stored.
    auto blob = lap_row_column<std::vector<std::uint8_t>>(row, 0);
    auto sim = lap_row_column<std::optional<std::string>>(row, 1);
    auto lap_time = lap_row_column<std::optional<std::int64_t>>(row, 2);
    auto official = lap_row_column<std::optional<std::int64_t>>(row, 3);
    auto clean = lap_row_column<std::optional<std::int64_t>>(row, 4);
    auto version = lap_row_column<std::optional<std::int64_t>>(row, 5);
    auto chronology = lap_row_column<std::optional<std::string>>(row, 6);
    if (!blob || !sim || !lap_time || !official || !clean || !version || !chronology) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    return std::optional<StoredLapBlobRow>(StoredLapBlobRow{std::move(*blob), std::move(*sim), *lap_time, *official,
                                                            *clean, *version, std::move(*chronology)});
}

// Sorts the lap's corner rows into those held, those counted and those dropped. Suppose three
// corners and two straights decode and a fourth corner does not: below the cap that leaves five
// held, three counted and one dropped. The query sorts by type, so "corner" rows come before
// "straight" rows and take the places in `held` first.
RowRead<LocalManifestCorners> read_local_manifest_corners(Connection& connection, const std::string& session_id,
                                                          const std::string& lap_id,
                                                          const telemetry::ReadBudget& budget) {
    auto rows = ZV_TRY(prepare_budgeted(connection, kLocalManifestCornerQuery, budget, session_id, lap_id,
                                        kLocalManifestCornerRowLimit));
    LocalManifestCorners corners;
    std::int64_t seen = 0;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(rows.step(), budget));
        if (!has_row) break;
        ZV_TRY(telemetry::check_read_budget(budget));
        auto synced = rows.get<std::optional<std::int64_t>>(kManifestCornerSyncColumn);
        if (!synced) return std::unexpected(LapReadFailure::invalid_data);
        // The query does not filter on the state, so that a removed corner is noticed here and
        // fails the whole read instead of silently going missing. The test stands before the limit
        // test and so covers the last fetched row too.
        if (*synced == 2) return std::unexpected(LapReadFailure::tombstoned);
        // The last row the limit admits serves as a marker that the list is too long. It is not
        // decoded and adds one to `dropped`, however many rows lie beyond it. With a limit of 10,
        // nine rows are handled normally and a tenth stops the loop.
        if (++seen == kLocalManifestCornerRowLimit) {
            ++corners.dropped;
            break;
        }
        // Read ahead of decoding, because a row that fails to decode must still be classed: a bad
        // corner counts as dropped, while a bad straight is skipped without a trace.
        const bool straight =
            is_straight_corner_type(rows.get<std::string>(static_cast<int>(SessionCornerColumn::corner_type)));
        auto corner = decode_session_corner_row(rows);
        if (!corner) {
            if (!straight) ++corners.dropped;
            continue;
        }
        // Past the cap a decoded corner is no longer kept but is still counted below, so `counted`
        // can be larger than the corners in `held`. Straights take up places here without raising
        // `counted`.
        if (corners.held.size() < telemetry::kMaxCompanionCorners) corners.held.push_back(std::move(*corner));
        if (!straight) ++corners.counted;
    }
    return corners;
}

RowRead<std::int64_t> read_sync_state(const StoredColumn<std::int64_t>& column) {
    if (!column) return std::unexpected(LapReadFailure::invalid_data);
    // NULL is taken as 0, so a row without a state is not treated as removed. States 0, 1 and 2
    // pass; -1 or 3 is invalid data, as is a column that did not read.
    const std::int64_t state = column->value_or(0);
    if (state < 0 || state > 2) return std::unexpected(LapReadFailure::invalid_data);
    return state;
}

// True when the session, or the given lap in it, has state 2 within the scope. Ids that match
// nothing give false, so this does not tell whether the session exists. Without a lap id, NULL is
// bound to ?2, the comparison l.id=NULL is not true for a row, and the session alone decides.
RowRead<bool> read_session_or_lap_removed(Connection& connection, const std::string& session_id,
                                          const std::optional<std::string>& lap_id, const core::OwnerScope& scope,
                                          const telemetry::ReadBudget& budget) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = ZV_TRY(
        prepare_budgeted(connection, kTombstoneQuery, budget, session_id, lap_id, keys.owner, keys.environment));
    auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
    // The text is a single SELECT of two EXISTS tests and yields one row holding 0 or 1, so no row
    // at all is invalid data.
    if (!has_row) return std::unexpected(LapReadFailure::invalid_data);
    auto removed = statement.get<std::int64_t>(0);
    if (!removed) return std::unexpected(failure_after_query_error(budget));
    return *removed != 0;
}

// Checks both rows by id without an owner scope and joins the answers. If neither is stored the
// result is false.
RowRead<bool> read_session_lap_removed(Connection& connection, const core::Uuid& session_id, const core::Uuid& lap_id,
                                       const telemetry::ReadBudget& budget) {
    auto statement = ZV_TRY(
        prepare_budgeted(connection, kSyncStatesQuery, budget, session_id.to_string(), lap_id.to_string()));
    bool removed = false;
    while (true) {
        auto has_row = ZV_TRY(map_read_failure(statement.step(), budget));
        // Stands before the end-of-rows test, so an answer that arrives after the budget has run
        // out fails as well, even when no row is left.
        ZV_TRY(telemetry::check_read_budget(budget));
        if (!has_row) break;
        auto state = ZV_TRY(read_sync_state(stored_column<std::int64_t>(statement, 1)));
        // Just the lap row carries a parent to verify; the session row has NULL in that column.
        if (statement.get<std::int64_t>(0).value_or(0) == 1) {
            auto parent = statement.get<std::optional<std::string>>(2);
            // The ids are compared as parsed values, not as text. Text that does not parse gives
            // an empty optional, which equals no id, so it is refused like a lap of another
            // session.
            if (!parent || !*parent || core::parse_uuid(**parent) != session_id) {
                return std::unexpected(LapReadFailure::invalid_data);
            }
        }
        // The loop goes on after a removed row so that the other one is still verified: a removed
        // session with a lap filed under another session is invalid data, not true.
        if (state == 2) removed = true;
    }
    return removed;
}

RowRead<std::optional<LapBlobMetadata>> read_lap_blob_metadata(Connection& connection, const std::string& lap_id,
                                                               const telemetry::ReadBudget& budget) {
    auto row = ZV_TRY(prepare_budgeted(connection, kBlobMetadataQuery, budget, lap_id));
    auto has_row = ZV_TRY(map_read_failure(row.step(), budget));
    if (!has_row) return std::optional<LapBlobMetadata>{};
    // The columns are stored unjudged in query order: lap state, session state, session id, sim,
    // blob length. A lap with one unreadable column is still returned, and its reader finds the
    // failure in that column.
    return std::optional<LapBlobMetadata>(LapBlobMetadata{
        stored_column<std::int64_t>(row, 0), stored_column<std::int64_t>(row, 1),
        stored_column<std::string>(row, 2), stored_column<std::string>(row, 3),
        stored_column<std::int64_t>(row, 4)});
}

RowRead<std::optional<std::vector<std::uint8_t>>> read_lap_blob_of_session(Connection& connection,
                                                                           const std::string& lap_id,
                                                                           const std::string& session_id,
                                                                           const telemetry::ReadBudget& budget) {
    auto blob_row = ZV_TRY(prepare_budgeted(connection, kVerifiedBlobQuery, budget, lap_id, session_id));
    auto has_blob = ZV_TRY(map_read_failure(blob_row.step(), budget));
    // None means that the lap is gone or is stored under another session, which can happen when it
    // changed after its metadata was read.
    if (!has_blob) return std::optional<std::vector<std::uint8_t>>{};
    auto blob = blob_row.get<std::vector<std::uint8_t>>(0);
    // A blob that does not read is reported through the budget, so running out of time is not
    // mistaken for bad data.
    if (!blob) return std::unexpected(failure_after_query_error(budget));
    return std::optional<std::vector<std::uint8_t>>(std::move(*blob));
}

}  // namespace zv::storage
