/*
 * Reads clean laps for baselines in two degrees of strictness. The list query accepts laps whose
 * flags are unknown and can run for an account or for sessions without an owner; the verification
 * and the single-lap read demand that the flags are stored and that the owner matches. All of them
 * leave out laps and sessions marked with is_synced 2. Statements have fixed text with bound
 * values, columns are read by position, and the first failure ends a read without a partial list.
 */
#include "storage/sessions/clean_lap_reads.hpp"

#include "core/json.hpp"
#include "core/try.hpp"

namespace zv::storage {

namespace clean_lap_sql {

// A null flag passes in the last three tests: IS NOT TRUE keeps 0 and null, IS NOT FALSE keeps 1
// and null. The first two are plain comparisons, so a null there drops the lap. The column names
// are unqualified, so this text belongs in a select over laps alone; joined with sessions,
// is_synced would be ambiguous.
constexpr std::string_view kLapFilter =
    "is_valid = 1 AND is_synced <> 2 AND is_out_lap IS NOT TRUE AND is_in_lap IS NOT TRUE AND sim_clean IS NOT FALSE";

// Only the owner condition varies. The scoped text uses :owner and :env, so it must be chosen by
// the same scope that supplies the parameters; without a scope, only sessions that have no owner
// match.
std::string clean_laps_statement(bool scoped) {
    const std::string owner = scoped ? "s.owner_user_id = :owner AND s.owner_environment = :env"
                                     : "s.owner_user_id IS NULL";
    // EXISTS keeps one row per lap even when a session has several results for the preparation,
    // where a join would repeat it. The order puts the newest sessions first, so the limit cuts
    // off laps of the oldest ones, and s.id keeps the laps of sessions with equal start times
    // together.
    return "SELECT l.session_id, l.lap_number, COALESCE(l.official_lap_time_ms, l.lap_time_ms), l.sector_times, "
           "s.track_temp_c, s.precipitation FROM (SELECT * FROM laps WHERE " +
           std::string(kLapFilter) + ") l JOIN sessions s ON s.id = l.session_id WHERE " + owner +
           " AND s.is_synced <> 2 AND s.sim = :sim AND s.car_name = :car AND s.track_name = :track AND "
           "(s.race_event_id = :race OR EXISTS (SELECT 1 FROM program_results pr WHERE pr.session_id = s.id AND "
           "pr.preparation_id = :prep)) ORDER BY s.started_at DESC, s.id, l.lap_number LIMIT :limit";
}

// The ids arrive as one JSON array, so the statement text stays the same for any number of
// sessions.
constexpr std::string_view kConditions =
    "SELECT session_id, conditions_json FROM program_results WHERE session_id IN (SELECT value FROM json_each(?1)) "
    "AND conditions_json IS NOT NULL";

// Here a null flag fails, since each is compared with = 1 or = 0. The car and track ids are
// compared as text because the caller passes them as text. The lap number must also appear in the
// cleanLapNumbers array of the session's race facts.
constexpr std::string_view kVerified =
    "SELECT COUNT(*) FROM laps l JOIN sessions s ON s.id=l.session_id JOIN session_race_facts rf ON "
    "rf.session_id=s.id WHERE l.session_id=?1 AND l.lap_number=?2 AND s.owner_user_id=?3 AND "
    "s.owner_environment=?4 AND CAST(s.car_id AS TEXT)=?5 AND CAST(s.track_id AS TEXT)=?6 AND s.sim='iracing' AND "
    "s.is_synced<>2 AND l.is_synced<>2 AND l.sim_clean=1 AND l.is_valid=1 AND l.is_out_lap=0 AND l.is_in_lap=0 AND "
    "json_extract(rf.facts_json,'$.source.kind')='ibt' AND EXISTS(SELECT 1 FROM "
    "json_each(rf.facts_json,'$.cleanLapNumbers') WHERE value=l.lap_number)";

// The limit of 2 is enough to tell a unique lap from an ambiguous one without reading further
// telemetry blobs.
constexpr std::string_view kBaselineLap =
    "SELECT l.telemetry_blob,l.sector_times,COALESCE(l.official_lap_time_ms,l.lap_time_ms)\n"
    "                FROM laps l JOIN sessions s ON s.id=l.session_id\n"
    "                WHERE l.session_id=?1 AND l.lap_number=?2 AND s.owner_user_id=?3 AND s.owner_environment=?4\n"
    "                    AND s.car_id=?5 AND s.track_id=?6 AND s.sim=?7 AND s.is_synced<>2 AND l.is_synced<>2\n"
    "                    AND l.sim_clean=1 AND l.is_valid=1 AND l.is_out_lap=0 AND l.is_in_lap=0 LIMIT 2";

}  // namespace clean_lap_sql

Result<std::vector<CleanLapRow>> clean_lap_rows(Connection& connection, const CleanLapFilter& filter) {
    auto stmt = ZV_TRY(connection.prepare(clean_lap_sql::clean_laps_statement(filter.scope.has_value())));
    // Starts with the scope's own parameters; the scoped flag passed above comes from the same
    // optional, so text and parameters agree.
    std::vector<NamedParam> params = account_scope_params(filter.scope);
    params.push_back({":sim", filter.sim});
    params.push_back({":car", filter.car_name});
    params.push_back({":track", filter.track_name});
    params.push_back({":race", filter.race_event_id});
    params.push_back({":prep", filter.preparation_id});
    params.push_back({":limit", kCleanLapLimit});
    ZV_TRY(stmt.bind_named(params));
    std::vector<CleanLapRow> rows;
    while (ZV_TRY(stmt.step())) {
        CleanLapRow row;
        row.session_id = ZV_TRY(stmt.get<std::string>(0));
        row.lap_number = ZV_TRY(stmt.get<std::optional<std::int64_t>>(1));
        row.lap_time_ms = ZV_TRY(stmt.get<std::optional<std::int64_t>>(2));
        row.sector_times = ZV_TRY(stmt.get<std::optional<std::string>>(3));
        row.track_temp_c = ZV_TRY(stmt.get<std::optional<double>>(4));
        row.precipitation = ZV_TRY(stmt.get<std::optional<double>>(5));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<SessionConditionsRow>> session_result_conditions(Connection& connection,
                                                                    std::span<const std::string> session_ids) {
    // Two ids a and b become the text ["a","b"]; an empty span becomes [] and yields no rows.
    core::Json ids = core::Json::array();
    for (const auto& id : session_ids) ids.push_back(id);
    auto stmt = ZV_TRY(connection.prepare(clean_lap_sql::kConditions));
    ZV_TRY(stmt.bind(1, core::write_json(ids)));
    std::vector<SessionConditionsRow> rows;
    while (ZV_TRY(stmt.step())) {
        // Read as a plain string because the statement has already excluded null conditions.
        rows.push_back({ZV_TRY(stmt.get<std::string>(0)), ZV_TRY(stmt.get<std::string>(1))});
    }
    return rows;
}

Result<bool> clean_lap_verified(Connection& connection, std::string_view session_id, std::int64_t lap_number,
                                std::string_view owner, std::string_view environment, std::string_view car_id,
                                std::string_view track_id) {
    const auto count = ZV_TRY(connection.query_value<std::int64_t>(clean_lap_sql::kVerified, session_id, lap_number,
                                                                    owner, environment, car_id, track_id));
    // Zero means some condition failed; more than one means the lap number is ambiguous in the
    // session, which does not verify it either.
    return count == 1;
}

Result<std::vector<BaselineLapRow>> baseline_lap_rows(Connection& connection, const BaselineLapKey& key) {
    auto stmt = ZV_TRY(connection.prepare(clean_lap_sql::kBaselineLap));
    // The order follows ?1 to ?7 in the statement; the 32-bit ids are widened to the 64-bit
    // integer type.
    ZV_TRY(stmt.bind_all(key.session_id, key.lap_number, key.owner, key.environment,
                         static_cast<std::int64_t>(key.car_id), static_cast<std::int64_t>(key.track_id), key.sim));
    std::vector<BaselineLapRow> rows;
    while (ZV_TRY(stmt.step())) {
        BaselineLapRow row;
        row.telemetry_blob = ZV_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(0));
        row.sector_times = ZV_TRY(stmt.get<std::optional<std::string>>(1));
        row.lap_time_ms = ZV_TRY(stmt.get<std::optional<std::int64_t>>(2));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zv::storage
