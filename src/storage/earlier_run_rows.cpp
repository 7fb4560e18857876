/*
 * Answers two read-only questions about stored laps: which sessions hold a lap from a given source
 * segment, and which lap number and time pairs a session has. Both return the first database error
 * instead of a partial result.
 */
#include "storage/earlier_run_rows.hpp"

#include "storage/internal/row_reader.hpp"

namespace zv::storage {

Result<std::vector<std::string>> sessions_with_chronicled_lap(Connection& connection, std::string_view sim,
                                                              std::string_view source_content_sha256,
                                                              std::uint32_t source_segment) {
    // DISTINCT folds several matching laps of one session into one id. LIMIT 2 is enough to tell
    // none, one and several apart, so two ids mean "at least two", in no set order.
    auto statement = connection.prepare(
        "SELECT DISTINCT s.id FROM sessions s JOIN laps l ON l.session_id=s.id WHERE s.sim=?1 AND "
        "json_extract(l.chronology_json,'$.sourceContentSha256')=?2 AND "
        "json_extract(l.chronology_json,'$.sourceSegment')=?3 LIMIT 2");
    if (!statement) return std::unexpected(statement.error());
    // The segment is bound as an integer because json_extract returns a JSON number as one, and
    // SQLite would not match it against text.
    if (auto bound = statement->bind_all(sim, source_content_sha256, static_cast<std::int64_t>(source_segment));
        !bound) {
        return std::unexpected(bound.error());
    }
    return read_text_column(*statement);
}

Result<StoredLapKeys> stored_lap_keys(Connection& connection, std::string_view session_id) {
    auto statement = connection.prepare("SELECT lap_number, lap_time_ms FROM laps WHERE session_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(session_id); !bound) return std::unexpected(bound.error());
    StoredLapKeys keys;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // Both columns must hold integers: a single lap with a NULL time fails the whole call.
        auto number = statement->get<std::int64_t>(0);
        auto time = statement->get<std::int64_t>(1);
        if (!number) return std::unexpected(number.error());
        if (!time) return std::unexpected(time.error());
        keys.emplace(*number, *time);
    }
    return keys;
}

}  // namespace zv::storage
