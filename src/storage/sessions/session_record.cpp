/*
 * Turns rows of the sessions table into records by column position, for a history select and a
 * fuller one. Helpers read the columns that both selects share, and each mapper reads the rest at
 * its own indexes, so a change to a select list has to be matched here. Times are read as text
 * first and parsed only after the reader's error check. The history mapper steps its cursor, while
 * the full one expects to stand on a row.
 */
#include "storage/sessions/session_record.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

// Columns shared by both selects up to `best_lap_time_ms` (index 20); the
// selects differ from there on.
void read_common_columns(RowReader& r, SessionRecord& s) {
    r.read(0, s.id);
    r.read(1, s.track_name);
    r.read(2, s.track_config);
    r.read(3, s.track_id);
    r.read_f32(4, s.track_length_km);
    r.read_f32(5, s.track_width_m);
    r.read(6, s.car_name);
    r.read(7, s.car_id);
    r.read(8, s.car_class);
    r.read(9, s.session_type);
    r.read(10, s.subsession_id);
    r.read(11, s.sim_version);
    r.read_f32(12, s.air_temp_c);
    r.read_f32(13, s.track_temp_c);
    r.read_f32(14, s.wind_speed_ms);
    r.read_f32(15, s.wind_dir_rad);
    r.read(16, s.skies);
    // Indexes 17 and 18, the start and end, are passed over because the mappers read them as text
    // and parse them later.
    r.read(19, s.total_laps);
    r.read(20, s.best_lap_time_ms);
}

// Driver and weather columns, which both selects carry in the same order
// from `first` on: irating .. precipitation.
void read_driver_and_weather(RowReader& r, SessionRecord& s, int first) {
    // Eight columns are taken. The history select starts at 23 and so ends at 30, with sim at 31;
    // the full select starts at 22 and ends at 29, with race_event_id at 30.
    r.read(first, s.irating);
    r.read(first + 1, s.license_level);
    r.read(first + 2, s.license_string);
    r.read(first + 3, s.season_id);
    r.read(first + 4, s.race_week);
    r.read_f32(first + 5, s.relative_humidity);
    r.read_f32(first + 6, s.fog_level);
    r.read_f32(first + 7, s.precipitation);
}

core::WallTime started_time(const std::string& text) { return core::parse_rfc3339(text).value_or(kEarliestTime); }

// None can mean that no end was stored or that its text did not parse. Unlike the start, an
// unreadable end gets no substitute time.
std::optional<core::WallTime> ended_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return core::parse_rfc3339(*text);
}

// An unreadable `sim` is not worth losing the session over.
std::string sim_or_default(const Statement& row, int column) {
    auto sim = row.get<std::string>(column);
    return sim ? std::move(*sim) : std::string("iracing");
}

}  // namespace

// Moves the cursor one row on and maps it, so a caller loops on this function alone until it gives
// an empty optional.
Result<std::optional<SessionRecord>> map_session_row(Statement& cursor, const core::Clock& clock) {
    auto has_row = ZV_TRY(cursor.step());
    if (!has_row) return std::optional<SessionRecord>{};

    RowReader r(cursor);
    SessionRecord s;
    std::string started;
    std::optional<std::string> ended;
    std::string created;
    std::int64_t is_synced = 0;
    r.read(17, started);
    r.read(18, ended);
    // From index 21 on the selects part ways: here is_synced is at 21 and the creation time at 22,
    // while the full select has the creation time at 21.
    r.read(22, created);
    r.read(21, is_synced);
    read_common_columns(r, s);
    read_driver_and_weather(r, s, 23);
    // One check covers the reads above, and it has to come before the texts are parsed. The sim
    // column is read past the reader, so a failure there does not end up here.
    if (r.error()) return std::unexpected(*r.error());

    s.started_at = started_time(started);
    s.ended_at = ended_time(ended);
    // An unreadable creation time becomes the present time, so such a row can give a different
    // value on each read.
    s.created_at = core::parse_rfc3339(created).value_or(clock.wall_now());
    s.uploaded = is_synced != 0;
    s.sim = sim_or_default(cursor, 31);
    return std::optional<SessionRecord>(std::move(s));
}

// The caller must have stepped to a row. The sync state is not read, so uploaded keeps the
// record's default.
Result<SessionRecord> map_full_session_row(const Statement& row, const core::Clock& clock) {
    RowReader r(row);
    SessionRecord s;
    std::string started;
    std::optional<std::string> ended;
    std::string created;
    std::optional<bool> engineer;
    read_common_columns(r, s);
    r.read(17, started);
    r.read(18, ended);
    r.read(21, created);
    read_driver_and_weather(r, s, 22);
    r.read(30, s.race_event_id);
    r.read(31, s.practice_type);
    r.read(32, engineer);
    r.read(33, s.phases_json);
    if (r.error()) return std::unexpected(*r.error());

    s.started_at = started_time(started);
    s.ended_at = ended_time(ended);
    s.created_at = core::parse_rfc3339(created).value_or(clock.wall_now());
    // A NULL in this column counts as not enabled.
    s.engineer_enabled = engineer.value_or(false);
    s.sim = sim_or_default(row, 34);
    return s;
}

// Newest first, each asking for its own waiting laps: the list of every waiting
// lap's session, which `NOT IN` builds first, costs as much as the backlog.
Result<std::optional<SessionRecord>> latest_uploaded_session(Connection& connection, const core::Clock& clock) {
    // A session with even one lap at is_synced 0 is passed over for the next older one. A session
    // without laps qualifies, and so does one whose laps are all uploaded or removed. Newest goes
    // by created_at here, not by the start time that orders the history pages.
    const std::string sql = "SELECT " + std::string(kSessionHistoryColumns) +
                            " FROM sessions WHERE is_synced = 1 AND NOT EXISTS (SELECT 1 FROM laps WHERE "
                            "laps.session_id = sessions.id AND laps.is_synced = 0) ORDER BY created_at DESC LIMIT 1";
    auto stmt = ZV_TRY(connection.prepare(sql));
    // The mapper does the single step, and no matching session comes back as an empty optional and
    // not as an error.
    return map_session_row(stmt, clock);
}

}  // namespace zv::storage
