#pragma once

// The rows of one stored session that the session manifest is made of: the
// session's own row, its live laps with the facts each row stores and each
// lap's live corner rows, read under a read budget inside the caller's
// transaction.

#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::storage {

// One lap row of a session as the session manifest reads it. Unknown facts
// stay unknown (none).
struct SessionLapRow {
    core::Uuid lap_id;
    std::optional<std::int64_t> derived_lap_ms;
    std::optional<std::int64_t> official_lap_ms;
    std::optional<double> track_coverage;  // fraction 0..1
    std::optional<bool> sim_clean;
    std::optional<bool> is_valid;
    std::optional<bool> is_out_lap;
    std::optional<bool> is_in_lap;
    std::optional<std::string> source_content_sha256;
    std::uint32_t source_segment = 0;
    // Lower-case hex SHA-256 of the stored sample blob; none without a blob.
    std::optional<std::string> stored_sample_digest;
    // The row holds a sample blob that cannot be taken as content (over its
    // size cap, or not stored as a blob): its digest is unknown.
    bool unusable_content = false;
    // The lap's place in its source (its chronology); none when unknown.
    std::optional<std::uint64_t> lap_start_sample;
    std::optional<std::uint64_t> lap_end_sample;
    std::optional<telemetry::PitContext> pit_context;

    bool operator==(const SessionLapRow&) const = default;
};

inline constexpr std::size_t kMaxSessionLapCorners = 64;

// The detected corners and straights of one lap, ordered by corner index
// then row id. Not complete when a further record was left out past the cap
// or a row that is not a straight did not decode.
struct SessionLapCorners {
    std::vector<telemetry::HistoricalCornerDto> rows;
    bool complete = true;
};

// The sim and sync state columns of a session of the scope; none when the
// scope has no such session.
RowRead<std::optional<ScopedSessionColumns>> read_session_manifest_session(Connection& connection,
                                                                           const std::string& session_id,
                                                                           const core::OwnerScope& scope,
                                                                           const telemetry::ReadBudget& budget);

// The session's live laps by id, the budget checked before each row. A row
// whose id is not a canonical UUID is left out (not all read); a stored
// value that does not read is left unknown.
struct SessionManifestLaps {
    std::vector<SessionLapRow> laps;
    bool all_read = true;
};
RowRead<SessionManifestLaps> read_session_manifest_laps(Connection& connection, const std::string& session_id,
                                                        const telemetry::ReadBudget& budget);

// The lap's live corner rows by index, up to kMaxSessionLapCorners.
RowRead<SessionLapCorners> read_session_manifest_corners(Connection& connection, const std::string& session_id,
                                                         const core::Uuid& lap_id,
                                                         const telemetry::ReadBudget& budget);

}  // namespace zv::storage
