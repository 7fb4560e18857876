#pragma once

// A stored lap as the sync engine uploads it, parking a lap whose upload
// failed, and the number of laps not removed in the cloud.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct UploadLapRecord {
    std::string id;
    std::string session_id;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool is_valid = false;
    bool is_out_lap = false;
    bool is_in_lap = false;
    std::optional<float> fuel_used;
    std::vector<std::uint8_t> telemetry_blob;  // the stored gzip sample blob
    telemetry::LapSummary summary;
    std::vector<telemetry::BrakingZone> braking_zones;
    std::optional<telemetry::LapSectorTimes> sector_times;
    std::optional<std::vector<telemetry::TireSnapshot>> tire_data;
    core::WallTime created_at{};
    std::optional<float> track_coverage_pct;
    std::optional<std::uint32_t> official_lap_time_ms;
    std::optional<bool> sim_clean;
    std::optional<telemetry::DivuveddLapChronology> chronology;
    // The sync engine's to set; the mapping always leaves it false.
    bool is_synced = false;
};

// The lap query of the sync engine: the 18 columns of the mapping, one lap by id (?1).
inline constexpr std::string_view kUploadLapQuery =
    "SELECT id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, fuel_used, telemetry_blob, "
    "summary, braking_zones, sector_times, tire_data, created_at, track_coverage_pct, official_lap_time_ms, "
    "sim_clean, chronology_json FROM laps WHERE id = ?1";

// Maps the current row of the lap query. A column of the wrong type fails;
// an unreadable or invalid chronology, and a summary that does not read
// while it holds null members, refuse the row (invalid data). Other
// unreadable texts fall back (default summary, no zones, absent sectors or
// tyres, the clock's now) with a warning naming the lap.
Result<UploadLapRecord> lap_from_row(const Statement& row, const core::Clock& clock = system_clock());

// Sets a waiting lap aside for `seconds` from now (SQLite's clock) without
// raising its error count; a lap gone or no longer waiting is left alone.
Result<void> park_lap_upload(Connection& connection, std::string_view lap_id, std::uint64_t seconds);

// One more failed upload of the lap against its error budget, with the full
// error text; clears a permanent refusal. Gives the lap's count afterwards.
Result<std::int64_t> count_lap_sync_failure(Connection& connection, std::string_view lap_id,
                                            std::string_view error_text);

// Spends the whole error budget of a lap still waiting for upload at once,
// recording the short reason also as its permanent refusal. Rows changed.
Result<int> force_lap_stuck(Connection& connection, std::string_view lap_id, std::string_view reason);

// The same for every waiting lap of a session; `rejected` records the reason
// as a permanent refusal, otherwise any earlier refusal is cleared. Rows changed.
Result<int> force_session_laps_stuck(Connection& connection, std::string_view session_id, std::string_view reason,
                                     bool rejected);

Result<std::uint32_t> count_laps_not_deleted(Connection& connection);
Result<std::uint32_t> count_sessions_not_deleted(Connection& connection);

}  // namespace zv::storage
