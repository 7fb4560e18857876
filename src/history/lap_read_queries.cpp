/*
 * Answers three questions about stored laps from the local database, each inside a guard that ties
 * the connection to the caller's read budget. Two of them report whether a session or its lap has
 * been removed; the third proves that a stored blob still matches a digest. Arguments are checked
 * before the database is touched, and each failure comes back as a LapReadFailure through ZV_TRY
 * or an explicit return. The guard has to be taken first and stay alive until the last query is
 * done.
 */
#include "history/lap_read_queries.hpp"

#include "history/budgeted_local_read.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "history/public_sample_codec.hpp"
#include "core/hash.hpp"
#include "telemetry/historical_lap.hpp"
#include "core/try.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

}  // namespace

std::expected<bool, LapReadFailure> is_session_or_lap_tombstoned(storage::Connection& connection,
                                                                 const core::Uuid& session_id,
                                                                 const std::optional<core::Uuid>& lap_id,
                                                                 const core::OwnerScope& scope,
                                                                 const telemetry::ReadBudget& budget) {
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    // Without a lap id the text stays empty and the query is asked about the session alone.
    std::optional<std::string> lap_text;
    if (lap_id) lap_text = lap_id->to_string();
    auto removed =
        ZV_TRY(storage::read_session_or_lap_removed(connection, session_id.to_string(), lap_text, scope, budget));
    // The answer is dropped if the budget ran out or was cancelled during the query, so a late
    // result is reported as a failure and not as true or false.
    ZV_TRY(telemetry::check_read_budget(budget));
    return removed;
}

std::expected<bool, LapReadFailure> read_session_lap_sync_states(storage::Connection& connection,
                                                                 const core::Uuid& session_id,
                                                                 const core::Uuid& lap_id,
                                                                 const telemetry::ReadBudget& budget) {
    constexpr core::Uuid nil{};
    // A nil id names no row, and a lap id equal to its session id means the caller mixed the two
    // up, so both are refused before the guard is taken.
    if (session_id == nil || lap_id == nil || lap_id == session_id) return std::unexpected(LapReadFailure::invalid_data);
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    return storage::read_session_lap_removed(connection, session_id, lap_id, budget);
}

std::expected<void, LapReadFailure> verify_local_lap_blob(storage::Connection& connection,
                                                          const core::Uuid& session_id, const core::Uuid& lap_id,
                                                          std::optional<core::SimulatorKind> sim,
                                                          std::string_view compressed_sha256,
                                                          const telemetry::ReadBudget& budget) {
    constexpr core::Uuid nil{};
    // An absent simulator is refused here so that the comparison with the stored one further down
    // has a real value on its right side. The digest must already be lower-case hex, because it is
    // later compared as plain text.
    if (session_id == nil || lap_id == nil || lap_id == session_id || !sim ||
        !core::is_lower_hex_sha256(compressed_sha256)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    // The metadata and the blob are read in one transaction, so a write in between cannot pair the
    // checked row with different bytes.
    auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
    const std::string lap_text = lap_id.to_string();
    const std::string session_text = session_id.to_string();
    {
        auto metadata = ZV_TRY(storage::read_lap_blob_metadata(connection, lap_text, budget));
        if (!metadata) return std::unexpected(LapReadFailure::blob_missing);
        const storage::LapBlobMetadata& row = *metadata;
        if (!row.session_id || *row.session_id != session_text) return std::unexpected(LapReadFailure::invalid_data);
        // Two levels are tested: the outer one for a column that could not be read as its type,
        // the inner one for NULL. Only then is the text parsed and compared with the requested
        // simulator.
        if (!row.sim || !*row.sim || core::parse_simulator_kind(**row.sim) != sim) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        auto lap_state = storage::read_sync_state(row.lap_synced);
        auto session_state = storage::read_sync_state(row.session_synced);
        if (!lap_state || !session_state) return std::unexpected(LapReadFailure::invalid_data);
        // State 2 means removed in the cloud, and either row is enough: a lap in state 1 under a
        // session in state 2 is still tombstoned.
        if (*lap_state == 2 || *session_state == 2) return std::unexpected(LapReadFailure::tombstoned);
        // Read as an integer: NULL is as invalid as another type.
        const storage::StoredColumn<std::int64_t>& length = row.blob_bytes;
        if (!length || !*length) return std::unexpected(LapReadFailure::invalid_data);
        if (**length <= 0) return std::unexpected(LapReadFailure::blob_missing);
        // The cast cannot wrap, since zero and negative lengths have returned already. Testing the
        // recorded length here refuses an oversized blob before its bytes are loaded.
        if (static_cast<std::uint64_t>(**length) > kSampleLimits.max_compressed_bytes) {
            return std::unexpected(LapReadFailure::too_large);
        }
    }
    ZV_TRY(telemetry::check_read_budget(budget));
    // The query takes the session id as well as the lap id, which keeps the blob bound to the
    // session checked above.
    auto blob = ZV_TRY(storage::read_lap_blob_of_session(connection, lap_text, session_text, budget));
    if (!blob) return std::unexpected(LapReadFailure::blob_missing);
    // The hash covers the stored, still compressed bytes, so nothing is unpacked for this check.
    auto digest = ZV_TRY(telemetry::sha256_hex_within_budget(*blob, budget));
    if (digest != compressed_sha256) return std::unexpected(LapReadFailure::content_changed);
    // A matching digest is not enough on its own: a failed commit or a budget spent by now still
    // turns the result into a failure.
    ZV_TRY(map_read_failure(transaction.commit(), budget));
    ZV_TRY(telemetry::check_read_budget(budget));
    return {};
}

}  // namespace zv::history
