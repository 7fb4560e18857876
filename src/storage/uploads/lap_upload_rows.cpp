/*
 * Turns one stored lap row into the record that is uploaded, and keeps the upload state of laps in
 * the database. The mapping reads columns by position and decodes the JSON texts; depending on
 * which part is unreadable, it refuses the row or falls back with a warning. The error count, last
 * error and permanent refusal of a lap are the state the updates share. Parking a lap and counting
 * a failure clear a refusal, while forcing laps stuck sets the count straight to the budget. The
 * two totals come from counter rows, so the laps themselves are not scanned.
 */
#include "storage/uploads/lap_upload_rows.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "telemetry/tire_sector_read.hpp"
#include "telemetry/track_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::storage {

namespace {

// Positions in the select list of kUploadLapQuery, from kId = 0 to kChronologyJson = 17. A column
// added or moved in the query must be added or moved here too, or fields read a neighbour's value.
enum Column {
    kId,
    kSessionId,
    kLapNumber,
    kLapTimeMs,
    kIsValid,
    kIsOutLap,
    kIsInLap,
    kFuelUsed,
    kTelemetryBlob,
    kSummary,
    kBrakingZones,
    kSectorTimes,
    kTireData,
    kCreatedAt,
    kTrackCoveragePct,
    kOfficialLapTimeMs,
    kSimClean,
    kChronologyJson,
};

void warn(std::string_view what, std::string_view lap_id, std::string_view reason) {
    core::log::target("storage::laps")->warn("Failed to {} for lap {}: {}", what, lap_id, reason);
}

// A summary object with a null member was written by a writer that lost a
// value; sending the default in its place would hide that, so the lap is refused.
bool object_with_null_member(std::string_view text) {
    // Text that does not parse, or is not an object, gives false, so it ends in the default
    // summary with a warning and not in a refusal. Only direct members are tested: {"a":null}
    // counts, {"a":{"b":null}} does not.
    auto value = core::parse_strict(text);
    if (!value || !value->is_object()) return false;
    return std::any_of(value->begin(), value->end(), [](const core::Json& member) { return member.is_null(); });
}

DatabaseError refused(std::string_view lap_id, std::string_view why) {
    return DatabaseError::invalid_data(fmt::format("Lap {} refused: {}", lap_id, why));
}

}  // namespace

Result<UploadLapRecord> lap_from_row(const Statement& row, const core::Clock& clock) {
    RowReader r(row);
    std::string summary_text;
    std::string zones_text;
    std::optional<std::string> sectors_text;
    std::optional<std::string> tires_text;
    std::string created_text;
    std::optional<std::string> chronology_text;
    UploadLapRecord lap;
    // The id and the texts are read and checked first, so that the refusals and warnings below can
    // name the lap.
    r.read(kSummary, summary_text);
    r.read(kBrakingZones, zones_text);
    r.read(kSectorTimes, sectors_text);
    r.read(kTireData, tires_text);
    r.read(kCreatedAt, created_text);
    r.read(kId, lap.id);
    r.read(kChronologyJson, chronology_text);
    if (r.error()) return std::unexpected(*r.error());

    // A NULL chronology leaves the field absent and the mapping goes on; one that is present must
    // both parse and pass validation, as it has no fallback.
    if (chronology_text) {
        auto chronology = telemetry::deserialize_divuvedd_lap_chronology(*chronology_text);
        if (!chronology) return std::unexpected(refused(lap.id, "unreadable chronology: " + chronology.error().message));
        if (!telemetry::is_valid_chronology(*chronology)) return std::unexpected(refused(lap.id, "invalid chronology"));
        lap.chronology = std::move(*chronology);
    }

    r.read(kSessionId, lap.session_id);
    r.read(kLapNumber, lap.lap_number);
    r.read(kLapTimeMs, lap.lap_time_ms);
    r.read(kIsValid, lap.is_valid);
    r.read(kIsOutLap, lap.is_out_lap);
    r.read(kIsInLap, lap.is_in_lap);
    r.read_f32(kFuelUsed, lap.fuel_used);
    r.read(kTelemetryBlob, lap.telemetry_blob);
    if (r.error()) return std::unexpected(*r.error());

    if (auto summary = telemetry::deserialize_lap_summary(summary_text)) {
        lap.summary = std::move(*summary);
    } else {
        // Nulls are looked for only after deserializing has failed, so a summary that reads
        // despite a null member is kept.
        if (object_with_null_member(summary_text)) {
            return std::unexpected(refused(lap.id, "summary with null members: " + summary.error().message));
        }
        warn("deserialize summary", lap.id, summary.error().message);
    }
    if (auto zones = telemetry::deserialize_braking_zones(zones_text)) {
        lap.braking_zones = std::move(*zones);
    } else {
        warn("deserialize braking_zones", lap.id, zones.error().message);
    }
    if (sectors_text) {
        if (auto sectors = telemetry::deserialize_sector_times(*sectors_text)) {
            lap.sector_times = std::move(*sectors);
        } else {
            warn("deserialize sector_times", lap.id, sectors.error().message);
        }
    }
    if (tires_text) {
        if (auto tires = telemetry::deserialize_tire_snapshots(*tires_text)) {
            lap.tire_data = std::move(*tires);
        } else {
            warn("deserialize tire_data", lap.id, tires.error().message);
        }
    }
    if (auto created = core::parse_rfc3339(created_text)) {
        lap.created_at = *created;
    } else {
        warn("parse created_at", lap.id, "not an RFC 3339 date-time: " + created_text);
        // The time of the mapping stands in, so mapping the same row again later can give a
        // different created_at.
        lap.created_at = clock.wall_now();
    }

    r.read_f32(kTrackCoveragePct, lap.track_coverage_pct);
    if (lap.track_coverage_pct) lap.track_coverage_pct = telemetry::track_coverage_fraction(*lap.track_coverage_pct);
    r.read(kOfficialLapTimeMs, lap.official_lap_time_ms);
    r.read(kSimClean, lap.sim_clean);
    // Covers the reads made since the previous check; without it a failure in the last columns
    // would go unreported.
    if (r.error()) return std::unexpected(*r.error());
    return lap;
}

Result<void> park_lap_upload(Connection& connection, std::string_view lap_id, std::uint64_t seconds) {
    // Capped well below the integer range so that adding the current time
    // cannot overflow into a REAL that later reads fail on.
    constexpr std::uint64_t kLongestPark = (std::uint64_t{1} << 62) - 1;
    // The minimum is taken while the value is still unsigned: cast first, a wait of 2^64 - 1 would
    // become -1 and put the end of the parking in the past.
    const auto duration = static_cast<std::int64_t>(std::min(seconds, kLongestPark));
    // Adding 0 leaves the count as it is and only turns NULL into 0. A lap that is gone or already
    // synced matches no row, which still ends as success.
    ZV_TRY(connection.execute(
        "UPDATE laps SET parked_until = CAST(strftime('%s','now') AS INTEGER) + ?2, "
        "sync_error_count = COALESCE(sync_error_count, 0) + 0, sync_rejected = NULL "
        "WHERE id = ?1 AND is_synced = 0",
        lap_id, duration));
    return {};
}

Result<std::int64_t> count_lap_sync_failure(Connection& connection, std::string_view lap_id,
                                            std::string_view error_text) {
    // A NULL count starts from 0, so the first failure stores 1 and the next 2. The update yields
    // no column value, hence the second statement that reads the count back.
    ZV_TRY(connection.execute(
        "UPDATE laps SET sync_error_count = COALESCE(sync_error_count, 0) + 1, last_sync_error = ?2, "
        "sync_rejected = NULL WHERE id = ?1",
        lap_id, error_text));
    return connection.query_value<std::int64_t>("SELECT COALESCE(sync_error_count, 0) FROM laps WHERE id = ?1",
                                                lap_id);
}

Result<int> force_lap_stuck(Connection& connection, std::string_view lap_id, std::string_view reason) {
    // Sets the count to the budget instead of adding to it, so the earlier number of failures is
    // lost. ?2 is bound once and fills both text columns; 0 rows means the lap is gone or already
    // synced.
    return connection.execute(
        "UPDATE laps SET sync_error_count = ?1, last_sync_error = ?2, sync_rejected = ?2 "
        "WHERE id = ?3 AND is_synced = 0",
        kLapErrorBudget, reason, lap_id);
}

Result<int> force_session_laps_stuck(Connection& connection, std::string_view session_id, std::string_view reason,
                                     bool rejected) {
    // Both statements number their parameters alike, so one argument list fits either; they differ
    // only in whether sync_rejected gets the reason or NULL.
    return connection.execute(
        rejected ? "UPDATE laps SET sync_error_count = ?1, last_sync_error = ?2, sync_rejected = ?2 "
                   "WHERE session_id = ?3 AND is_synced = 0"
                 : "UPDATE laps SET sync_error_count = ?1, last_sync_error = ?2, sync_rejected = NULL "
                   "WHERE session_id = ?3 AND is_synced = 0",
        kLapErrorBudget, reason, session_id);
}

// Rows with a state other than 2 (removed in the cloud), from the counters.
Result<std::uint32_t> count_laps_not_deleted(Connection& connection) {
    // SUM over no rows is NULL, so COALESCE is what makes an empty counter table read as 0. No row
    // is filtered out: the total spans the whole table.
    return connection.query_value<std::uint32_t>("SELECT COALESCE(SUM(laps_kept), 0) FROM account_counters");
}

Result<std::uint32_t> count_sessions_not_deleted(Connection& connection) {
    return connection.query_value<std::uint32_t>("SELECT COALESCE(SUM(sessions_kept), 0) FROM account_counters");
}

}  // namespace zv::storage
