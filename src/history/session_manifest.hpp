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
#include "storage/sessions/session_manifest_rows.hpp"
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

// The lap rows and corner lists the session manifest is made of
// (storage/session_manifest_rows).
using storage::kMaxSessionLapCorners;
using storage::SessionLapCorners;
using storage::SessionLapRow;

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
