/*
 * Assembles pages of a session's laps from single storage reads, with or without one selected lap.
 * The session header comes first and settles owner and simulator, then the selected lap's sync
 * state, the inventory and the lap itself, and the first failure ends the page. The detail
 * document and the metadata lookup are built on the selected-lap page. Nothing here opens a
 * transaction, so a caller that needs the rows to agree with each other must hold one around the
 * call.
 */
#include "history/local_laps_page.hpp"

#include "history/budgeted_local_read.hpp"
#include "core/json.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/chronology.hpp"
#include "core/try.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

}  // namespace

std::expected<void, LapReadFailure> check_local_lap_visible(storage::Connection& connection,
                                                           const core::Uuid& session_id, const core::Uuid& lap_id,
                                                           const telemetry::ReadBudget& budget) {
    auto state = ZV_TRY(storage::read_lap_sync_column(connection, lap_id.to_string(), session_id.to_string(), budget));
    // No row means that the lap does not exist or belongs to another session; both are reported
    // alike.
    if (!state) return std::unexpected(LapReadFailure::blob_missing);
    // Read as an integer: NULL is as invalid as another type.
    const storage::StoredColumn<std::int64_t>& column = *state;
    // There are two tests because a column can be unreadable as an integer or can hold NULL. This
    // is stricter than manifest_sync_state in the companion manifest read, which takes NULL as 0.
    if (!column || !*column) return std::unexpected(LapReadFailure::invalid_data);
    const std::int64_t synced = **column;
    if (synced == 2) return std::unexpected(LapReadFailure::tombstoned);
    if (synced != 0 && synced != 1) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

std::expected<telemetry::LocalLapsPage, LapReadFailure> read_local_laps_page(storage::Connection& connection,
                                                                             const LocalLapsPageRequest& request,
                                                                             core::SimulatorKind sim,
                                                                             std::uint64_t offset,
                                                                             const telemetry::ReadBudget& budget) {
    const std::string session_id = request.session_id.to_string();
    const std::string lap_id = request.lap_id.to_string();

    // Must stay first: it is the read that receives the owner scope and the simulator, while the
    // lap reads below go by session and lap id alone.
    auto header = ZV_TRY(storage::read_catalogue_session_header(connection, session_id, request.scope, sim, budget));

    // Tells a lap removed in the cloud from one that does not exist; the read of the selected lap
    // further down can answer an absent lap only with blob_missing.
    ZV_TRY(check_local_lap_visible(connection, request.session_id, request.lap_id, budget));

    telemetry::LocalLapsPage page;
    page.sim = header.simulator;
    page.session = std::move(header.session);
    auto inventory = ZV_TRY(storage::read_visible_lap_inventory(connection, session_id, offset, budget));
    page.inventory = std::move(inventory);

    {
        auto lap = ZV_TRY(storage::read_selected_visible_lap(connection, lap_id, session_id, budget));
        // Also guarantees that the selected lap is set when it is dereferenced for the page check.
        if (!lap) return std::unexpected(LapReadFailure::blob_missing);
        page.selected_lap = std::move(*lap);
    }

    // The check looks at session, inventory and selected lap as a whole, so it has to wait until
    // all three are filled.
    const telemetry::HistoricalDetailPayload checked{page.session, page.inventory, *page.selected_lap};
    if (!telemetry::validate_historical_lap_page(checked, request.lap_id)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    ZV_TRY(telemetry::check_read_budget(budget));
    return page;
}

std::expected<telemetry::HistoricalDetailEnvelope, LapReadFailure> build_local_history_detail(
    storage::Connection& connection, const LocalLapsPageRequest& request, core::SimulatorKind sim,
    std::uint64_t offset, const telemetry::ReadBudget& budget) {
    auto page = ZV_TRY(read_local_laps_page(connection, request, sim, offset, budget));
    // The same budget runs on through the writing of the document, so reading and writing share
    // one deadline.
    return telemetry::local_history_detail_document(page, request.session_id, request.lap_id, budget);
}

std::expected<telemetry::LocalLapsPage, LapReadFailure> read_local_session_page(storage::Connection& connection,
                                                                               const core::OwnerScope& scope,
                                                                               const core::Uuid& session_id,
                                                                               core::SimulatorKind sim,
                                                                               std::uint64_t offset,
                                                                               const telemetry::ReadBudget& budget) {
    // Without a selected lap there is neither a visibility check nor a historical page check, and
    // selected_lap stays unset in the result.
    const std::string session_text = session_id.to_string();
    auto header = ZV_TRY(storage::read_catalogue_session_header(connection, session_text, scope, sim, budget));
    telemetry::LocalLapsPage page;
    page.sim = header.simulator;
    page.session = std::move(header.session);
    auto inventory = ZV_TRY(storage::read_visible_lap_inventory(connection, session_text, offset, budget));
    page.inventory = std::move(inventory);
    ZV_TRY(telemetry::check_read_budget(budget));
    return page;
}

std::expected<std::optional<telemetry::LocalLapsPage>, LapReadFailure> read_catalogue_selected_lap(
    const std::optional<core::Uuid>& lap_id, const core::OwnerScope& scope,
    const telemetry::HistoryMetadataRequest& request, storage::Connection& connection,
    const telemetry::ReadBudget& budget) {
    // An empty result is a success and means that no lap was named. A named lap that cannot be
    // read is returned as a failure, not as an empty result.
    if (!lap_id) return std::optional<telemetry::LocalLapsPage>{};
    // The scope comes from the caller, while session, simulator and offset come from the request.
    const LocalLapsPageRequest page_request{scope, request.session_id, *lap_id};
    auto page = ZV_TRY(read_local_laps_page(connection, page_request, request.sim, request.inventory_offset, budget));
    return std::optional<telemetry::LocalLapsPage>(std::move(page));
}

}  // namespace zv::history
