#include "history/lap_read_queries.hpp"

#include "history/budgeted_local_read.hpp"
#include "history/public_sample_codec.hpp"
#include "core/hash.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

// A sync state column: 0, 1 or 2 (NULL reads as 0); anything else is invalid.
std::expected<std::int64_t, LapReadFailure> sync_state_column(const storage::Statement& row, int column) {
    auto value = row.get<std::optional<std::int64_t>>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    const std::int64_t state = value->value_or(0);
    if (state < 0 || state > 2) return std::unexpected(LapReadFailure::invalid_data);
    return state;
}

}  // namespace

std::expected<bool, LapReadFailure> is_session_or_lap_tombstoned(storage::Connection& connection,
                                                                 const core::Uuid& session_id,
                                                                 const std::optional<core::Uuid>& lap_id,
                                                                 const core::OwnerScope& scope,
                                                                 const telemetry::ReadBudget& budget) {
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    std::optional<std::string> lap_text;
    if (lap_id) lap_text = lap_id->to_string();
    auto statement =
        prepare_budgeted(connection, kTombstoneQuery, budget, session_id.to_string(), lap_text, keys.owner, keys.environment);
    if (!statement) return std::unexpected(statement.error());
    auto has_row = map_read_failure(statement->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(LapReadFailure::invalid_data);
    auto removed = statement->get<std::int64_t>(0);
    if (!removed) return std::unexpected(failure_after_query_error(budget));
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    return *removed != 0;
}

std::expected<bool, LapReadFailure> read_session_lap_sync_states(storage::Connection& connection,
                                                                 const core::Uuid& session_id,
                                                                 const core::Uuid& lap_id,
                                                                 const telemetry::ReadBudget& budget) {
    constexpr core::Uuid nil{};
    if (session_id == nil || lap_id == nil || lap_id == session_id) return std::unexpected(LapReadFailure::invalid_data);
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    auto statement = prepare_budgeted(connection, kSyncStatesQuery, budget, session_id.to_string(), lap_id.to_string());
    if (!statement) return std::unexpected(statement.error());
    bool removed = false;
    while (true) {
        auto has_row = map_read_failure(statement->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        if (!*has_row) break;
        auto state = sync_state_column(*statement, 1);
        if (!state) return std::unexpected(state.error());
        if (statement->get<std::int64_t>(0).value_or(0) == 1) {
            auto parent = statement->get<std::optional<std::string>>(2);
            if (!parent || !*parent || core::parse_uuid(**parent) != session_id) {
                return std::unexpected(LapReadFailure::invalid_data);
            }
        }
        if (*state == 2) removed = true;
    }
    return removed;
}

std::expected<void, LapReadFailure> verify_local_lap_blob(storage::Connection& connection,
                                                          const core::Uuid& session_id, const core::Uuid& lap_id,
                                                          std::optional<core::SimulatorKind> sim,
                                                          std::string_view compressed_sha256,
                                                          const telemetry::ReadBudget& budget) {
    constexpr core::Uuid nil{};
    if (session_id == nil || lap_id == nil || lap_id == session_id || !sim ||
        !core::is_lower_hex_sha256(compressed_sha256)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    auto transaction = map_read_failure(storage::Transaction::begin(connection), budget);
    if (!transaction) return std::unexpected(transaction.error());
    const std::string lap_text = lap_id.to_string();
    const std::string session_text = session_id.to_string();
    {
        auto row = prepare_budgeted(connection, kBlobMetadataQuery, budget, lap_text);
        if (!row) return std::unexpected(row.error());
        auto has_row = map_read_failure(row->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
        auto parent = row->get<std::optional<std::string>>(2);
        if (!parent || *parent != session_text) return std::unexpected(LapReadFailure::invalid_data);
        auto stored_sim = row->get<std::optional<std::string>>(3);
        if (!stored_sim || !*stored_sim || core::parse_simulator_kind(**stored_sim) != sim) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        auto lap_state = sync_state_column(*row, 0);
        auto session_state = sync_state_column(*row, 1);
        if (!lap_state || !session_state) return std::unexpected(LapReadFailure::invalid_data);
        if (*lap_state == 2 || *session_state == 2) return std::unexpected(LapReadFailure::tombstoned);
        auto length = row->get<std::int64_t>(4);
        if (!length) return std::unexpected(LapReadFailure::invalid_data);
        if (*length <= 0) return std::unexpected(LapReadFailure::blob_missing);
        if (static_cast<std::uint64_t>(*length) > kSampleLimits.max_compressed_bytes) {
            return std::unexpected(LapReadFailure::too_large);
        }
    }
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    auto blob_row = prepare_budgeted(connection, kVerifiedBlobQuery, budget, lap_text, session_text);
    if (!blob_row) return std::unexpected(blob_row.error());
    auto has_blob = map_read_failure(blob_row->step(), budget);
    if (!has_blob) return std::unexpected(has_blob.error());
    if (!*has_blob) return std::unexpected(LapReadFailure::blob_missing);
    auto blob = blob_row->get<std::vector<std::uint8_t>>(0);
    if (!blob) return std::unexpected(failure_after_query_error(budget));
    auto digest = telemetry::sha256_hex_within_budget(*blob, budget);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != compressed_sha256) return std::unexpected(LapReadFailure::content_changed);
    if (auto committed = map_read_failure(transaction->commit(), budget); !committed) {
        return std::unexpected(committed.error());
    }
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    return {};
}

}  // namespace zv::history
