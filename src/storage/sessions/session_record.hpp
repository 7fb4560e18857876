#pragma once

// The in-memory record of one stored session and the two row mappings that
// fill it: the 32-column history select and the 35-column full select.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

struct SessionRecord {
    std::string id;
    std::string track_name;
    std::optional<std::string> track_config;
    std::optional<std::int32_t> track_id;
    std::optional<float> track_length_km;
    std::optional<float> track_width_m;
    std::string car_name;
    std::optional<std::int32_t> car_id;
    std::optional<std::string> car_class;
    std::string session_type;
    std::optional<std::int64_t> subsession_id;
    std::optional<std::string> sim_version;
    std::optional<float> air_temp_c;
    std::optional<float> track_temp_c;
    std::optional<float> wind_speed_ms;
    std::optional<float> wind_dir_rad;
    std::optional<std::string> skies;
    // An unreadable start time is kEarliestTime, so the session still shows.
    core::WallTime started_at{};
    std::optional<core::WallTime> ended_at;
    std::uint32_t total_laps = 0;
    std::optional<std::uint32_t> best_lap_time_ms;
    bool uploaded = false;
    core::WallTime created_at{};
    std::optional<std::int32_t> irating;
    std::optional<std::int32_t> license_level;
    std::optional<std::string> license_string;
    std::optional<std::int32_t> season_id;
    std::optional<std::int32_t> race_week;
    std::optional<float> relative_humidity;
    std::optional<float> fog_level;
    std::optional<float> precipitation;
    std::string sim = "iracing";  // "iracing" or "lmu"
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> phases_json;
    bool engineer_enabled = false;

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// The earliest instant the record's time type holds; stands for a start time
// that does not read as RFC 3339.
inline constexpr core::WallTime kEarliestTime = core::WallTime::min();

// Select lists of the two mappings, in mapping order (no alias: they select
// from `sessions` directly).
inline constexpr std::string_view kSessionHistoryColumns =
    "id, track_name, track_config, track_id, track_length_km, track_width_m, car_name, car_id, car_class, "
    "session_type, subsession_id, sim_version, air_temp_c, track_temp_c, wind_speed_ms, wind_dir_rad, skies, "
    "started_at, ended_at, total_laps, best_lap_time_ms, is_synced, created_at, irating, license_level, "
    "license_string, season_id, race_week, relative_humidity, fog_level, precipitation, "
    "COALESCE(sim, 'iracing') as sim";
inline constexpr std::string_view kFullSessionColumns =
    "id, track_name, track_config, track_id, track_length_km, track_width_m, car_name, car_id, car_class, "
    "session_type, subsession_id, sim_version, air_temp_c, track_temp_c, wind_speed_ms, wind_dir_rad, skies, "
    "started_at, ended_at, total_laps, best_lap_time_ms, created_at, irating, license_level, license_string, "
    "season_id, race_week, relative_humidity, fog_level, precipitation, race_event_id, practice_type, "
    "engineer_enabled, phases_json, COALESCE(sim, 'iracing') as sim";

// Steps the cursor of an executed history select: the next record, nothing
// once the rows are done, or the error of the step or of a column read.
// Unreadable times and an unreadable `sim` fall back without failing the row
// (a creation time that does not read becomes the clock's now).
Result<std::optional<SessionRecord>> map_session_row(Statement& cursor, const core::Clock& clock = system_clock());

// The newest session marked uploaded that has no lap still waiting, by creation time.
Result<std::optional<SessionRecord>> latest_uploaded_session(Connection& connection,
                                                             const core::Clock& clock = system_clock());

// Maps the current row of a full session select. The uploaded flag is
// always false: this select serves sessions waiting for upload and sessions
// removed in the cloud.
Result<SessionRecord> map_full_session_row(const Statement& row, const core::Clock& clock = system_clock());

}  // namespace zv::storage
