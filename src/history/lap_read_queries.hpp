#pragma once

// The three checks the lap host makes against the local database before it
// serves a stored lap: removed in the cloud (within the scope's own rows),
// the sync states of a session and its lap, and a local lap's blob against
// the digest a request was made for. Each runs on the blocking pool with
// the database lock held, under the budgeted read guard; none writes.

#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/read_budget.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace zv::history {

// Whether the session, or the lap of the session, is removed in the cloud,
// seen only through the scope's own session rows.
std::expected<bool, telemetry::LapReadFailure> is_session_or_lap_tombstoned(storage::Connection& connection,
                                                                            const core::Uuid& session_id,
                                                                            const std::optional<core::Uuid>& lap_id,
                                                                            const core::OwnerScope& scope,
                                                                            const telemetry::ReadBudget& budget);

// Whether the local copy of the session or of its lap is removed in the
// cloud; false when neither is stored. A lap stored under another session,
// or a sync state above 2, is invalid data.
std::expected<bool, telemetry::LapReadFailure> read_session_lap_sync_states(storage::Connection& connection,
                                                                            const core::Uuid& session_id,
                                                                            const core::Uuid& lap_id,
                                                                            const telemetry::ReadBudget& budget);

// The stored blob of a local lap still has the compressed digest the request
// expects (64 lower-case hex digits), in one deferred transaction.
std::expected<void, telemetry::LapReadFailure> verify_local_lap_blob(storage::Connection& connection,
                                                                     const core::Uuid& session_id,
                                                                     const core::Uuid& lap_id,
                                                                     std::optional<core::SimulatorKind> sim,
                                                                     std::string_view compressed_sha256,
                                                                     const telemetry::ReadBudget& budget);

}  // namespace zv::history
