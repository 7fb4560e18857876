/*
 * Two read-only lookups on what earlier runs stored: which sessions hold a lap cut from a given
 * source segment, and which lap keys a session holds, so that a new run can be matched with stored
 * laps.
 */
#include "storage/recordings/earlier_run_rows.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

Result<std::vector<std::string>> sessions_with_chronicled_lap(Connection& connection, std::string_view sim,
                                                              std::string_view source_content_sha256,
                                                              std::uint32_t source_segment) {
    // DISTINCT folds the many laps of one session into one row before LIMIT 2 applies, so two rows
    // mean two different sessions and the caller can tell none, one and ambiguous apart.
    auto statement = ZV_TRY(connection.prepare(
        "SELECT DISTINCT s.id FROM sessions s JOIN laps l ON l.session_id=s.id WHERE s.sim=?1 AND "
        "json_extract(l.chronology_json,'$.sourceContentSha256')=?2 AND "
        "json_extract(l.chronology_json,'$.sourceSegment')=?3 LIMIT 2"));
    // The segment is bound as an integer because json_extract yields an integer for a JSON number,
    // and SQLite would not find that equal to a text.
    ZV_TRY(statement.bind_all(sim, source_content_sha256, static_cast<std::int64_t>(source_segment)));
    return read_text_column(statement);
}

Result<StoredLapKeys> stored_lap_keys(Connection& connection, std::string_view session_id) {
    auto statement = ZV_TRY(connection.prepare("SELECT lap_number, lap_time_ms FROM laps WHERE session_id = ?1"));
    ZV_TRY(statement.bind_all(session_id));
    // Laps that share both number and time collapse into one key, so the set can be smaller than
    // the session's lap count.
    StoredLapKeys keys;
    while (true) {
        auto row = ZV_TRY(statement.step());
        if (!row) break;
        auto number = statement.get<std::int64_t>(0);
        auto time = statement.get<std::int64_t>(1);
        if (!number) return std::unexpected(number.error());
        if (!time) return std::unexpected(time.error());
        keys.emplace(*number, *time);
    }
    return keys;
}

}  // namespace zv::storage
