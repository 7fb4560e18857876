/*
 * Builds rows and values for storage tests: the insert helpers draw a random UUID, write the row
 * through the seeded database and return the id, so a session's id can be passed on when its laps
 * are inserted.
 */
#include "processing_fixtures.hpp"

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "storage/recordings/sample_blob.hpp"

#include <stdexcept>

namespace zv::storage::testing {

std::string insert_session(SeededDatabase& db, std::string_view sim) {
    std::string id = core::new_uuid_v4().to_string();
    db.session(id, {{"sim", std::string(sim)}});
    return id;
}

std::string insert_lap(SeededDatabase& db, const std::string& session_id, const LapRowValues& values) {
    std::string id = core::new_uuid_v4().to_string();
    db.lap(id, session_id,
           {{"lap_number", std::int64_t{values.lap_number}},
            {"lap_time_ms", std::int64_t{values.lap_time_ms}},
            {"analysis_version", values.analysis_version}});
    const std::vector<std::uint8_t> blob = values.blob.empty() ? *gzip_bytes("[]") : values.blob;
    // The row has to be there first, since the blob is attached by an UPDATE on its id. A failure
    // throws, so the test stops with the database's message.
    auto stored = db.db().execute("UPDATE laps SET telemetry_blob = ?1 WHERE id = ?2", Blob(blob), id);
    if (!stored) throw std::runtime_error(stored.error().text());
    return id;
}

telemetry::LapSample sample(double time, float speed, float lap_dist_pct) {
    telemetry::LapSample s;
    s.session_time = time;
    s.speed = speed;
    s.lap_dist_pct = lap_dist_pct;
    return s;
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::to_hex(bytes); }

}  // namespace zv::storage::testing
