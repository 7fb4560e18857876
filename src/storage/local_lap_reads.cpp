/*
 * Reads laps and track corners from the local database into telemetry records, under a read
 * budget. Each public read prepares one of the fixed queries, steps it and decodes the columns by
 * position, and a failure at any stage ends the read with a LapReadFailure and no partial result.
 * The inventory and selected-lap reads share the first ten columns and read_lap_fields. The
 * companion reads count a session's laps and corners and list the corners, with a wider rule for
 * which rows qualify than the visible-lap reads use.
 */
#include "storage/local_lap_reads.hpp"

#include "core/json.hpp"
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

// No filter on the sync state here, so a lap that the visible queries leave out is still found and
// its state reported.
constexpr std::string_view kLapSyncStateQuery = "SELECT is_synced FROM laps WHERE id=?1 AND session_id=?2";
// IN (0,1) drops NULL as well as 2. The page query must keep the same condition, or the total and
// the pages would disagree.
constexpr std::string_view kVisibleLapCountQuery =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND is_synced IN (0,1)";
// Ordering by id gives the pages a fixed sequence, so offset 100 starts at the 101st visible lap.
// The first ten columns must stay the same as in the selected-lap query, since read_lap_fields
// reads both.
constexpr std::string_view kLapPageQuery =
    "SELECT id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,sim_clean,is_out_lap,is_in_lap,"
    "substr(created_at,1,129),is_synced\n"
    "        FROM laps WHERE session_id=?1 AND is_synced IN (0,1) ORDER BY id LIMIT 100 OFFSET ?2";
// The cast to BLOB makes substr count bytes rather than characters, and the outer cast turns the
// piece back into text. An oversized text is thus fetched only up to the cut. The cut must stay
// longer than kMaxSelectedLapTextBytes, or a shortened text would pass the size check as if it
// were whole.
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
// These positions follow the SELECT list of the selected-lap query, counted from 0: created_at is
// 8, is_synced 9 and fuel_used 10. A column added in the middle shifts every constant after it.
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
    // Works for both record types because they have the same field names. The row must come from a
    // query whose first ten columns are those of the page query.
    auto lap = decode_local_lap_row(row);
    if (!lap) return std::unexpected(lap.error());
    auto synced = read_integer_column(row, kPageSyncColumn);
    if (!synced) return std::unexpected(synced.error());
    // The queries already filter on 0 and 1; the value is checked again here and is not copied
    // into the record.
    if (*synced != 0 && *synced != 1) return std::unexpected(LapReadFailure::invalid_data);
    Record record;
    record.lap_id = lap->lap_id;
    record.lap_number = lap->lap_number;
    record.derived_lap_time_ms = lap->lap_time_ms;
    record.official_lap_time_ms = lap->official_lap_time_ms;
    record.measurement_valid = lap->valid;
    record.sim_clean = lap->sim_clean;
    record.is_out_lap = lap->out_lap;
    record.is_in_lap = lap->in_lap;
    record.created_at = std::move(lap->created_at);
    return record;
}

// A stored JSON text within the cap and nesting bound (too large) that
// parses (invalid data otherwise), kept as it is stored.
std::expected<std::optional<std::string>, LapReadFailure> read_stored_json_column(const Statement& row,
                                                                                    int column) {
    // The size is checked first, then the nesting depth, and only then is the text parsed, so the
    // parser does not run on a text beyond either limit. The parse result is dropped, as it serves
    // only to prove the syntax.
    auto text = read_capped_text_column(row, column, kMaxSelectedLapTextBytes);
    if (!text) return std::unexpected(text.error());
    // An absent text is a valid result: the field stays empty and no JSON check runs.
    if (!*text) return std::move(*text);
    if (auto bounded = telemetry::check_json_limits(**text, kMaxSelectedLapTextBytes, kMaxSelectedLapJsonDepth);
        !bounded) {
        return std::unexpected(bounded.error());
    }
    if (!core::parse_strict(**text)) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*text);
}

// Unlike the other JSON columns, this one is decoded into its type instead of being kept as text.
// An absent text gives an empty optional, while a text that does not decode is invalid data.
std::expected<std::optional<telemetry::DivuveddLapChronology>, LapReadFailure> read_chronology_column(
    const Statement& row) {
    auto text = read_capped_text_column(row, kChronologyColumn, kMaxSelectedLapTextBytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<telemetry::DivuveddLapChronology>{};
    auto chronology = telemetry::deserialize_divuvedd_lap_chronology(**text);
    if (!chronology) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<telemetry::DivuveddLapChronology>(std::move(*chronology));
}

// Column by column in query order; the first failing column ends the read.
std::expected<telemetry::DetailLap, LapReadFailure> read_selected_lap_row(const Statement& row) {
    auto fields = read_lap_fields<telemetry::DetailLap>(row);
    if (!fields) return std::unexpected(fields.error());
    telemetry::DetailLap lap = std::move(*fields);

    auto fuel = read_real_column(row, kFuelColumn);
    if (!fuel) return std::unexpected(fuel.error());
    lap.fuel_used = *fuel;
    auto coverage = read_real_column(row, kCoverageColumn);
    if (!coverage) return std::unexpected(coverage.error());
    lap.track_coverage_pct = *coverage;
    auto version = read_small_count_column(row, kAnalysisVersionColumn);
    if (!version) return std::unexpected(version.error());
    lap.analysis_version = *version;
    auto chronology = read_chronology_column(row);
    if (!chronology) return std::unexpected(chronology.error());
    lap.chronology = std::move(*chronology);
    // Each pair ties a column to the field it fills, so the three texts get the same checks in
    // query order. The pointers refer to the local lap, which is discarded when a later column
    // fails.
    for (auto [column, field] : {std::pair{kSummaryColumn, &lap.summary},
                                 std::pair{kBrakingZonesColumn, &lap.braking_zones},
                                 std::pair{kSectorTimesColumn, &lap.sector_times}}) {
        auto value = read_stored_json_column(row, column);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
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

// Laps the manifest reads: every lap not removed in the cloud.
constexpr std::string_view kCompanionLapCountQuery =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND (is_synced IS NULL OR is_synced<>2)";
// The session's track corners (rows without a lap), one more than the table
// holds so that a longer table is seen without counting it separately.
constexpr std::string_view kCompanionCornerCountQuery =
    "SELECT COUNT(*) FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2)";
// The id breaks ties between corners with the same index, which keeps the order repeatable. At
// most 64 rows come back, so a longer table shows only in the separate count.
constexpr std::string_view kCompanionCornerQuery =
    "SELECT id,corner_index,corner_type,start_dist,end_dist,entry_speed,apex_speed,exit_speed,max_lateral_g,"
    "steering_corrections,braking_zone_index FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2) ORDER BY corner_index,id LIMIT 64";

constexpr double kKmhPerMetrePerSecond = 3.6;

// Runs a query that returns one count for the session bound to ?1. The session id is the only
// bound value, so both companion count queries must use no other parameter.
std::expected<std::uint64_t, LapReadFailure> companion_count(Connection& connection, std::string_view sql,
                                                             const std::string& session_id,
                                                             const telemetry::ReadBudget& budget) {
    auto statement = map_read_failure(connection.prepare(sql), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = map_read_failure(statement->bind_all(session_id), budget); !bound) {
        return std::unexpected(bound.error());
    }
    auto has_row = map_read_failure(statement->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    // COUNT without GROUP BY returns one row even when nothing matches, so no row at all means
    // invalid data, not zero.
    if (!*has_row) return std::unexpected(LapReadFailure::invalid_data);
    auto count = read_count_column(*statement, 0);
    if (!count) return std::unexpected(count.error());
    if (!*count) return std::unexpected(LapReadFailure::invalid_data);
    return **count;
}

// NULL is passed on as an empty optional and the caller decides whether that is allowed: the
// corner index must be present, while steering corrections and the braking zone index may be
// missing.
std::expected<std::optional<std::int32_t>, LapReadFailure> read_corner_int(const Statement& row, int column) {
    auto value = row.get<std::optional<std::int32_t>>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

// Decodes one row of the corner query, with columns 0 to 10 in the order of its SELECT list. The
// first failing column ends the read and the half-filled corner is dropped.
std::expected<telemetry::HistoricalCornerDto, LapReadFailure> read_companion_corner(const Statement& row) {
    telemetry::HistoricalCornerDto corner;
    auto id = read_text_column(row, 0);
    if (!id) return std::unexpected(id.error());
    corner.row_id = std::move(*id);
    auto index = read_corner_int(row, 1);
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::unexpected(LapReadFailure::invalid_data);
    corner.corner_index = **index;
    auto type = read_text_column(row, 2);
    if (!type) return std::unexpected(type.error());
    corner.corner_type = std::move(*type);
    auto start = read_real_column(row, 3);
    auto end = read_real_column(row, 4);
    // Both ends are required. A failed read and a NULL are reported alike as invalid data, and the
    // values are copied without scaling.
    if (!start || !end || !*start || !*end) return std::unexpected(LapReadFailure::invalid_data);
    corner.start_fraction = **start;
    corner.end_fraction = **end;
    // Stored speeds are in metres per second.
    for (auto [column, field] : {std::pair{5, &corner.entry_speed_kmh}, std::pair{6, &corner.apex_speed_kmh},
                                 std::pair{7, &corner.exit_speed_kmh}}) {
        auto speed = read_real_column(row, column);
        if (!speed) return std::unexpected(speed.error());
        // A stored 50 becomes 180 km/h. A NULL speed is no error and leaves the field at its
        // initial value.
        if (*speed) *field = **speed * kKmhPerMetrePerSecond;
    }
    auto lateral = read_real_column(row, 8);
    if (!lateral) return std::unexpected(lateral.error());
    corner.max_lateral_g = *lateral;
    auto corrections = read_corner_int(row, 9);
    if (!corrections) return std::unexpected(corrections.error());
    corner.steering_corrections = *corrections;
    auto zone = read_corner_int(row, 10);
    if (!zone) return std::unexpected(zone.error());
    corner.braking_zone_index = *zone;
    return corner;
}

}  // namespace

// Tells three cases apart: an empty optional when no lap has this id in this session, the stored
// state when there is one, and a failure when the read breaks off. A state of 2 is returned as it
// is, so the caller can tell a removed lap from an unknown one.
RowRead<std::optional<std::int64_t>> read_lap_sync_state(Connection& connection, std::string_view lap_id,
                                                         std::string_view session_id,
                                                         const telemetry::ReadBudget& budget) {
    auto state = prepare_page_statement(connection, kLapSyncStateQuery, budget, lap_id, session_id);
    if (!state) return std::unexpected(state.error());
    auto has_row = map_read_failure(state->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::optional<std::int64_t>{};
    auto synced = read_integer_column(*state, 0);
    if (!synced) return std::unexpected(synced.error());
    return std::optional<std::int64_t>(*synced);
}

// Counts the visible laps first, then checks the offset against that total, then reads the page.
// With 250 visible laps, offset 200 returns the last 50 of them.
RowRead<telemetry::LapInventoryPage> read_visible_lap_inventory(Connection& connection, const std::string& session_id,
                                                                std::uint64_t offset,
                                                                const telemetry::ReadBudget& budget) {
    telemetry::LapInventoryPage inventory;
    inventory.offset = offset;
    {
        // The inner block ends the count statement before the page query is prepared.
        auto count = prepare_page_statement(connection, kVisibleLapCountQuery, budget, session_id);
        if (!count) return std::unexpected(count.error());
        auto has_row = map_read_failure(count->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        auto total = *has_row ? read_count_column(*count, 0)
                              : std::expected<std::optional<std::uint64_t>, LapReadFailure>(
                                    std::unexpected(LapReadFailure::invalid_data));
        if (!total) return std::unexpected(total.error());
        if (!*total) return std::unexpected(LapReadFailure::invalid_data);
        inventory.total_count = **total;
    }
    // An offset equal to the total is allowed and gives an empty page: of 250 laps, 250 is
    // accepted and 251 is not. The second limit keeps the cast to a signed 64-bit value below from
    // changing the number.
    if (offset > inventory.total_count || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto rows = prepare_page_statement(connection, kLapPageQuery, budget, session_id, static_cast<std::int64_t>(offset));
    if (!rows) return std::unexpected(rows.error());
    inventory.laps.reserve(telemetry::kMaxInventoryPageLaps);
    while (true) {
        auto has_row = map_read_failure(rows->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        // The budget is checked for each fetched row before it is decoded, so a long page can stop
        // midway; the laps gathered so far are then dropped.
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        auto entry = read_lap_fields<telemetry::DetailLapEntry>(*rows);
        if (!entry) return std::unexpected(entry.error());
        inventory.laps.push_back(std::move(*entry));
    }
    // True only when this one page can hold the whole inventory. A page with an offset above 0 is
    // never complete, even if it reaches the last lap.
    inventory.complete = inventory.total_count <= telemetry::kMaxInventoryPageLaps && offset == 0;
    return inventory;
}

// A lap that does not exist, belongs to another session or is not visible gives an empty optional,
// not a failure. A failure means the query broke off or a stored column did not pass its checks.
RowRead<std::optional<telemetry::DetailLap>> read_selected_visible_lap(Connection& connection,
                                                                       std::string_view lap_id,
                                                                       std::string_view session_id,
                                                                       const telemetry::ReadBudget& budget) {
    auto selected = prepare_page_statement(connection, kSelectedLapQuery, budget, lap_id, session_id);
    if (!selected) return std::unexpected(selected.error());
    auto has_row = map_read_failure(selected->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::optional<telemetry::DetailLap>{};
    auto lap = read_selected_lap_row(*selected);
    if (!lap) return std::unexpected(lap.error());
    return std::optional<telemetry::DetailLap>(std::move(*lap));
}

// Includes laps whose sync state is NULL, which the visible count leaves out. For four laps with
// states 0, 1, NULL and 2 this gives 3, and the visible total is 2.
RowRead<std::uint64_t> count_live_laps_of_session(Connection& connection, const std::string& session_id,
                                                  const telemetry::ReadBudget& budget) {
    return companion_count(connection, kCompanionLapCountQuery, session_id, budget);
}

// Counts with the same conditions as the corner list but without its row limit. For 70 stored
// corners this returns 70 while the list holds 64, which is how a caller can see that the list was
// cut.
RowRead<std::uint64_t> count_session_track_corners(Connection& connection, const std::string& session_id,
                                                   const telemetry::ReadBudget& budget) {
    return companion_count(connection, kCompanionCornerCountQuery, session_id, budget);
}

// Returns the corners by index, or an empty vector when the session has none. One bad row fails
// the whole read, so a caller does not get a list with gaps.
RowRead<std::vector<telemetry::HistoricalCornerDto>> read_session_track_corners(Connection& connection,
                                                                                const std::string& session_id,
                                                                                const telemetry::ReadBudget& budget) {
    auto statement = map_read_failure(connection.prepare(kCompanionCornerQuery), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = map_read_failure(statement->bind_all(session_id), budget); !bound) {
        return std::unexpected(bound.error());
    }
    std::vector<telemetry::HistoricalCornerDto> corners;
    while (true) {
        auto has_row = map_read_failure(statement->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        auto corner = read_companion_corner(*statement);
        if (!corner) return std::unexpected(corner.error());
        corners.push_back(std::move(*corner));
    }
    return corners;
}

}  // namespace zv::storage
