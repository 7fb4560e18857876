#pragma once

// The manifest of one stored session for the engineer's evidence: its live
// laps sorted by lap id, each with the facts its row stores (times, validity
// flags, its place in the source recording, its pit context, the digest of
// its stored samples) and its detected corners, up to 64 per lap. Read under
// a budget in one deferred transaction of its own.

#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {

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

struct SessionManifest {
    // The session row's simulator; none for a text other than the two.
    std::optional<core::SimulatorKind> sim;
    // The session's laps that are not removed.
    std::uint64_t live_laps = 0;
    // Every live lap gave a row.
    bool inventory_complete = false;
    std::vector<SessionLapRow> laps;           // sorted by lap id
    std::vector<SessionLapCorners> corners;    // one per entry of `laps`, same order
};

// Blocking, with the database lock held by the caller. The request's scope
// must be the current one and valid (scope changed); the session id not nil
// (invalid data). Armed with the budgeted local read, one deferred
// transaction reads the session among the current scope's own rows (none:
// blob missing; removed: tombstoned; another sync state than 0, 1 or NULL:
// invalid data), its live lap count, its live laps and their live corners.
// A lap row whose id is not a canonical UUID is left out (the inventory is
// then incomplete); a stored value that does not read is left unknown.
std::expected<SessionManifest, telemetry::LapReadFailure> read_session_manifest(
    storage::Connection& connection, const core::Uuid& session_id, const core::OwnerScope& request_scope,
    const core::OwnerScope& current_scope, const telemetry::ReadBudget& budget);

}  // namespace zv::history
