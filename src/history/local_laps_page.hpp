#pragma once

// One page of a stored session's laps with the full record of one selected
// lap, read from the local database for the scope's owner under a read
// budget: only laps that are local or uploaded are visible (a lap removed in
// the cloud is gone). On top of it, the local history detail document and
// the selected-lap read of a history metadata request.

#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace zv::history {

using storage::kMaxSelectedLapJsonDepth;
using storage::kMaxSelectedLapTextBytes;

struct LocalLapsPageRequest {
    core::OwnerScope scope;
    core::Uuid session_id;
    core::Uuid lap_id;  // the selected lap
};

// The lap is a lap of the session (not found otherwise) that is local or
// uploaded (removed in the cloud: tombstoned; any other state: invalid data).
std::expected<void, telemetry::LapReadFailure> check_local_lap_visible(storage::Connection& connection,
                                                                       const core::Uuid& session_id,
                                                                       const core::Uuid& lap_id,
                                                                       const telemetry::ReadBudget& budget);

// The session header (owner-scoped, of `sim`), the inventory page of at most
// 100 visible laps by id from `offset` with the visible total, and the
// selected lap; the page must pass the historical lap page check (invalid
// data otherwise). Synchronous, on the caller's connection; the budget is
// checked before every page row and at the end.
std::expected<telemetry::LocalLapsPage, telemetry::LapReadFailure> read_local_laps_page(
    storage::Connection& connection, const LocalLapsPageRequest& request, core::SimulatorKind sim,
    std::uint64_t offset, const telemetry::ReadBudget& budget);

// The session header and the page of visible laps at `offset`, without a
// selected lap (a session's own catalogue page).
std::expected<telemetry::LocalLapsPage, telemetry::LapReadFailure> read_local_session_page(
    storage::Connection& connection, const core::OwnerScope& scope, const core::Uuid& session_id,
    core::SimulatorKind sim, std::uint64_t offset, const telemetry::ReadBudget& budget);

// The page read above as a local history detail document.
std::expected<telemetry::HistoricalDetailEnvelope, telemetry::LapReadFailure> build_local_history_detail(
    storage::Connection& connection, const LocalLapsPageRequest& request, core::SimulatorKind sim,
    std::uint64_t offset, const telemetry::ReadBudget& budget);

// The lap a history metadata request names, read as a page at the request's
// inventory offset for its simulator; none when the request names no lap.
std::expected<std::optional<telemetry::LocalLapsPage>, telemetry::LapReadFailure> read_catalogue_selected_lap(
    const std::optional<core::Uuid>& lap_id, const core::OwnerScope& scope,
    const telemetry::HistoryMetadataRequest& request, storage::Connection& connection, const telemetry::ReadBudget& budget);

}  // namespace zv::history
