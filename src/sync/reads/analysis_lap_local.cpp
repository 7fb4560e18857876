// The companion of a lap stored on this computer, rebuilt from the database,
// and its check against the digest a source reference carries.

#include "core/try.hpp"
#include "history/budgeted_local_read.hpp"
#include "history/local_laps_page.hpp"
#include "history/local_manifest.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "telemetry/blob_verdict_cache.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zv::sync {

namespace {

using telemetry::LapReadFailure;

}  // namespace

// Everything read here happens within one transaction, which is committed before the companion is
// put together and validated. Each failed step returns its failure at once, and nothing partial is
// handed back.
std::expected<HistoricalCompanionDto, LapReadFailure> build_local_companion(storage::Connection& connection,
                                                                            const LocalLapRequest& request,
                                                                            const LapSourceRef& source,
                                                                            const telemetry::ReadBudget& budget) {
    // A cloud reference, or one naming another session or lap than the request, is refused before
    // the database is touched.
    if (source.cloud || source.session_id != request.session_id || source.lap_id != request.lap_id) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The guard is declared before the transaction and so is destroyed after it; both live to the
    // end of the function. Swapping the two lines would reverse that order.
    auto guard = ZV_TRY(history::begin_budgeted_local_read(connection, budget));
    auto transaction = ZV_TRY(history::map_read_failure(storage::Transaction::begin(connection), budget));

    const std::string session_id = request.session_id.to_string();
    auto header =
        ZV_TRY(storage::read_catalogue_session_header(connection, session_id, request.scope, source.sim, budget));
    ZV_TRY(history::check_local_lap_visible(connection, request.session_id, request.lap_id, budget));
    auto total_laps = ZV_TRY(storage::count_live_laps_of_session(connection, session_id, budget));

    telemetry::LocalManifestRequest manifest;
    manifest.session_id = request.session_id;
    manifest.requested_lap_id = request.lap_id;
    manifest.expected_compressed_sha256 = request.expected_compressed_sha256;
    manifest.row_limit = static_cast<std::uint32_t>(kMaxCompanionLaps);
    telemetry::BlobVerdictCache verdicts;
    auto laps = ZV_TRY(history::read_local_manifest_rows(connection, manifest, budget, verdicts));

    auto total_corners = ZV_TRY(storage::count_session_track_corners(connection, session_id, budget));
    auto corners = ZV_TRY(storage::read_session_track_corners(connection, session_id, budget));
    ZV_TRY(history::map_read_failure(transaction.commit(), budget));

    HistoricalCompanionDto companion;
    companion.session_id = request.session_id;
    companion.lap_id = request.lap_id;
    companion.sim = header.simulator;
    companion.total_laps = total_laps;
    // More live laps than the row limit is not a failure: the count still gives the true total and
    // the inventory is marked incomplete.
    companion.inventory_complete = total_laps <= kMaxCompanionLaps;
    companion.laps = std::move(laps);
    // The minimum keeps the unsigned subtraction from wrapping. With 12 corners counted and 10
    // read, 2 are dropped and corners_complete is false; with 10 counted and 12 read the result is
    // 0. The size must be taken before the corners are moved out below.
    companion.dropped_corners = total_corners - std::min<std::uint64_t>(total_corners, corners.size());
    companion.corners_complete = companion.dropped_corners == 0;
    companion.corners = std::move(corners);
    if (!validate_historical_companion(companion)) return std::unexpected(LapReadFailure::invalid_data);
    return companion;
}

std::expected<void, LapReadFailure> verify_local_companion(storage::Connection& connection,
                                                          const LocalLapRequest& request, const LapSourceRef& source,
                                                          std::string_view expected_companion_sha256,
                                                          const telemetry::ReadBudget& budget) {
    auto companion = ZV_TRY(build_local_companion(connection, request, source, budget));
    auto digest = companion_sha256(companion);
    // A companion that cannot be digested is invalid data, while one that digests to another value
    // has changed since the reference was made.
    if (!digest) return std::unexpected(LapReadFailure::invalid_data);
    if (*digest != expected_companion_sha256) return std::unexpected(LapReadFailure::content_changed);
    // Digesting comes after the last budgeted read, so a match that arrives once the budget is
    // spent still fails.
    return telemetry::check_read_budget(budget);
}

}  // namespace zv::sync
