// The companion of a lap stored on this computer, rebuilt from the database,
// and its check against the digest a source reference carries.

#include "history/budgeted_local_read.hpp"
#include "history/local_laps_page.hpp"
#include "history/local_manifest.hpp"
#include "storage/local_lap_rows.hpp"
#include "sync/analysis_lap.hpp"
#include "telemetry/blob_verdict_cache.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zv::sync {

namespace {

using telemetry::LapReadFailure;

// Laps the manifest reads: every lap not removed in the cloud.
constexpr std::string_view kCompanionLapCountQuery =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND (is_synced IS NULL OR is_synced<>2)";
// The session's track corners (rows without a lap), one more than the table
// holds so that a longer table is seen without counting it separately.
constexpr std::string_view kCompanionCornerCountQuery =
    "SELECT COUNT(*) FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2)";
constexpr std::string_view kCompanionCornerQuery =
    "SELECT id,corner_index,corner_type,start_dist,end_dist,entry_speed,apex_speed,exit_speed,max_lateral_g,"
    "steering_corrections,braking_zone_index FROM session_corners WHERE session_id=?1 AND lap_id IS NULL AND "
    "(is_synced IS NULL OR is_synced<>2) ORDER BY corner_index,id LIMIT 64";

constexpr double kKmhPerMetrePerSecond = 3.6;

std::expected<std::uint64_t, LapReadFailure> companion_count(storage::Connection& connection, std::string_view sql,
                                                             const std::string& session_id,
                                                             const telemetry::ReadBudget& budget) {
    auto statement = history::map_read_failure(connection.prepare(sql), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = history::map_read_failure(statement->bind_all(session_id), budget); !bound) {
        return std::unexpected(bound.error());
    }
    auto has_row = history::map_read_failure(statement->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(LapReadFailure::invalid_data);
    auto count = storage::read_count_column(*statement, 0);
    if (!count) return std::unexpected(count.error());
    if (!*count) return std::unexpected(LapReadFailure::invalid_data);
    return **count;
}

std::expected<std::optional<std::int32_t>, LapReadFailure> read_corner_int(const storage::Statement& row, int column) {
    auto value = row.get<std::optional<std::int32_t>>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

std::expected<telemetry::HistoricalCornerDto, LapReadFailure> read_companion_corner(const storage::Statement& row) {
    telemetry::HistoricalCornerDto corner;
    auto id = storage::read_text_column(row, 0);
    if (!id) return std::unexpected(id.error());
    corner.row_id = std::move(*id);
    auto index = read_corner_int(row, 1);
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::unexpected(LapReadFailure::invalid_data);
    corner.corner_index = **index;
    auto type = storage::read_text_column(row, 2);
    if (!type) return std::unexpected(type.error());
    corner.corner_type = std::move(*type);
    auto start = storage::read_real_column(row, 3);
    auto end = storage::read_real_column(row, 4);
    if (!start || !end || !*start || !*end) return std::unexpected(LapReadFailure::invalid_data);
    corner.start_fraction = **start;
    corner.end_fraction = **end;
    // Stored speeds are in metres per second.
    for (auto [column, field] : {std::pair{5, &corner.entry_speed_kmh}, std::pair{6, &corner.apex_speed_kmh},
                                 std::pair{7, &corner.exit_speed_kmh}}) {
        auto speed = storage::read_real_column(row, column);
        if (!speed) return std::unexpected(speed.error());
        if (*speed) *field = **speed * kKmhPerMetrePerSecond;
    }
    auto lateral = storage::read_real_column(row, 8);
    if (!lateral) return std::unexpected(lateral.error());
    corner.max_lateral_g = *lateral;
    auto corrections = read_corner_int(row, 9);
    if (!corrections) return std::unexpected(corrections.error());
    corner.steering_corrections = *corrections;
    auto zone = read_corner_int(row, 10);
    if (!zone) return std::unexpected(zone.error());
    corner.braking_zone_index = *zone;
    return corner;
}

std::expected<std::vector<telemetry::HistoricalCornerDto>, LapReadFailure> read_companion_corners(
    storage::Connection& connection, const std::string& session_id, const telemetry::ReadBudget& budget) {
    auto statement = history::map_read_failure(connection.prepare(kCompanionCornerQuery), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = history::map_read_failure(statement->bind_all(session_id), budget); !bound) {
        return std::unexpected(bound.error());
    }
    std::vector<telemetry::HistoricalCornerDto> corners;
    while (true) {
        auto has_row = history::map_read_failure(statement->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        auto corner = read_companion_corner(*statement);
        if (!corner) return std::unexpected(corner.error());
        corners.push_back(std::move(*corner));
    }
    return corners;
}

}  // namespace

std::expected<HistoricalCompanionDto, LapReadFailure> build_local_companion(storage::Connection& connection,
                                                                            const LocalLapRequest& request,
                                                                            const LapSourceRef& source,
                                                                            const telemetry::ReadBudget& budget) {
    if (source.cloud || source.session_id != request.session_id || source.lap_id != request.lap_id) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto guard = history::begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    auto transaction = history::map_read_failure(storage::Transaction::begin(connection), budget);
    if (!transaction) return std::unexpected(transaction.error());

    const std::string session_id = request.session_id.to_string();
    auto header = storage::read_catalogue_session_header(connection, session_id, request.scope, source.sim, budget);
    if (!header) return std::unexpected(header.error());
    if (auto visible = history::check_local_lap_visible(connection, request.session_id, request.lap_id, budget);
        !visible) {
        return std::unexpected(visible.error());
    }
    auto total_laps = companion_count(connection, kCompanionLapCountQuery, session_id, budget);
    if (!total_laps) return std::unexpected(total_laps.error());

    telemetry::LocalManifestRequest manifest;
    manifest.session_id = request.session_id;
    manifest.requested_lap_id = request.lap_id;
    manifest.expected_compressed_sha256 = request.expected_compressed_sha256;
    manifest.row_limit = static_cast<std::uint32_t>(kMaxCompanionLaps);
    telemetry::BlobVerdictCache verdicts;
    auto laps = history::read_local_manifest_rows(connection, manifest, budget, verdicts);
    if (!laps) return std::unexpected(laps.error());

    auto total_corners = companion_count(connection, kCompanionCornerCountQuery, session_id, budget);
    if (!total_corners) return std::unexpected(total_corners.error());
    auto corners = read_companion_corners(connection, session_id, budget);
    if (!corners) return std::unexpected(corners.error());
    if (auto committed = history::map_read_failure(transaction->commit(), budget); !committed) {
        return std::unexpected(committed.error());
    }

    HistoricalCompanionDto companion;
    companion.session_id = request.session_id;
    companion.lap_id = request.lap_id;
    companion.sim = header->simulator;
    companion.total_laps = *total_laps;
    companion.inventory_complete = *total_laps <= kMaxCompanionLaps;
    companion.laps = std::move(*laps);
    companion.dropped_corners = *total_corners - std::min<std::uint64_t>(*total_corners, corners->size());
    companion.corners_complete = companion.dropped_corners == 0;
    companion.corners = std::move(*corners);
    if (!validate_historical_companion(companion)) return std::unexpected(LapReadFailure::invalid_data);
    return companion;
}

std::expected<void, LapReadFailure> verify_local_companion(storage::Connection& connection,
                                                          const LocalLapRequest& request, const LapSourceRef& source,
                                                          std::string_view expected_companion_sha256,
                                                          const telemetry::ReadBudget& budget) {
    auto companion = build_local_companion(connection, request, source, budget);
    if (!companion) return std::unexpected(companion.error());
    auto digest = companion_sha256(*companion);
    if (!digest) return std::unexpected(LapReadFailure::invalid_data);
    if (*digest != expected_companion_sha256) return std::unexpected(LapReadFailure::content_changed);
    return telemetry::check_read_budget(budget);
}

}  // namespace zv::sync
