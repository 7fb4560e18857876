/*
 * Reads one session's manifest from the local database as a single consistent view. The public
 * function checks budget, scope and session id before it touches the connection, then arms the
 * budgeted read, opens a transaction and lets the row reader fill the manifest. The reader goes
 * from the session row to the live lap count, the laps and each lap's corners, asking the budget
 * between queries so that a cancel is noticed early. Any failure returns before the commit, and no
 * partial manifest is handed out.
 */
#include "history/session_manifest.hpp"

#include "history/budgeted_local_read.hpp"
#include "history/local_catalogue.hpp"
#include "storage/sessions/session_manifest_rows.hpp"
#include "storage/sessions/session_corner_rows.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/stored_lap_verification.hpp"
#include "telemetry/track_coverage.hpp"
#include "telemetry/wire_uuid.hpp"
#include "core/try.hpp"

#include <cmath>
#include <span>
#include <string_view>
#include <utility>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

// Scope parts compared one by one, and the scope valid.
bool manifest_scope_holds(const core::OwnerScope& request_scope, const core::OwnerScope& current_scope) {
    // Equality alone is not enough: two equal but invalid scopes would pass it.
    return request_scope == current_scope && core::is_valid_owner_scope(current_scope);
}

// Inside the caller's transaction: the session row, then its laps and corners.
std::expected<SessionManifest, LapReadFailure> read_session_manifest_rows(storage::Connection& connection,
                                                                          const std::string& session_id,
                                                                          const core::OwnerScope& current_scope,
                                                                          const telemetry::ReadBudget& budget) {
    SessionManifest manifest;
    {
        auto session = ZV_TRY(storage::read_session_manifest_session(connection, session_id, current_scope, budget));
        if (!session) return std::unexpected(LapReadFailure::blob_missing);
        const auto& sim = session->sim;
        const auto& synced = session->is_synced;
        // The outer optional is empty when the column did not read, the inner one when it holds
        // NULL. Only the first is refused here; NULL falls through both tests below.
        if (!synced) return std::unexpected(LapReadFailure::invalid_data);
        // NULL counts as live, as it does for the session's laps.
        if (*synced && **synced == 2) return std::unexpected(LapReadFailure::tombstoned);
        if (*synced && **synced != 0 && **synced != 1) return std::unexpected(LapReadFailure::invalid_data);
        if (sim && *sim) manifest.sim = core::parse_simulator_kind(**sim);
    }
    ZV_TRY(telemetry::check_read_budget(budget));

    auto live = ZV_TRY(map_read_failure(storage::count_live_session_laps(connection, session_id), budget));
    // Tested before the cast to unsigned, where -1 would become 18446744073709551615 live laps.
    if (live < 0) return std::unexpected(LapReadFailure::invalid_data);
    manifest.live_laps = static_cast<std::uint64_t>(live);
    ZV_TRY(telemetry::check_read_budget(budget));

    auto laps = ZV_TRY(storage::read_session_manifest_laps(connection, session_id, budget));
    manifest.laps = std::move(laps.laps);
    // With 12 live laps counted and 11 rows returned, the sizes differ and the inventory is
    // incomplete, even if the reader got through all its rows.
    manifest.inventory_complete = laps.all_read && manifest.laps.size() == manifest.live_laps;

    manifest.corners.reserve(manifest.laps.size());
    for (const SessionLapRow& lap : manifest.laps) {
        ZV_TRY(telemetry::check_read_budget(budget));
        auto corners = ZV_TRY(storage::read_session_manifest_corners(connection, session_id, lap.lap_id, budget));
        // Pushed for every lap, in lap order, so corners[i] belongs to laps[i].
        manifest.corners.push_back(std::move(corners));
    }
    return manifest;
}

}  // namespace

std::expected<SessionManifest, LapReadFailure> read_session_manifest(storage::Connection& connection,
                                                                     const core::Uuid& session_id,
                                                                     const core::OwnerScope& request_scope,
                                                                     const core::OwnerScope& current_scope,
                                                                     const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    if (!manifest_scope_holds(request_scope, current_scope)) return std::unexpected(LapReadFailure::scope_changed);
    if (session_id == core::Uuid{}) return std::unexpected(LapReadFailure::invalid_data);

    // Declared before the transaction and therefore destroyed after it, so the budgeted read
    // covers the transaction's whole life.
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    // The count and the rows are compared with each other, so they must come from the same
    // transaction.
    auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
    auto manifest = ZV_TRY(read_session_manifest_rows(connection, session_id.to_string(), current_scope, budget));
    ZV_TRY(telemetry::check_read_budget(budget));
    ZV_TRY(map_read_failure(transaction.commit(), budget));
    return manifest;
}

}  // namespace zv::history
