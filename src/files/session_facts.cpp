/*
 * Turns the facts read from one recorded session into a processed session by copying them member
 * by member, with no I/O and no checks.
 */
#include "files/session_facts.hpp"

namespace zv::files {

// Absent optionals stay absent, and defaults such as "Unknown Track" are copied like read values.
// race_facts is not assigned here, so a caller that needs it takes it from the facts.
telemetry::ProcessedSession session_from_facts(const SessionFacts& facts) {
    telemetry::ProcessedSession s;
    s.track_name = facts.track_name;
    s.car_name = facts.car_name;
    s.session_type = facts.session_type;
    s.sim = facts.sim;
    s.subsession_id = facts.subsession_id;
    s.track_config = facts.track_config;
    s.car_class = facts.car_class;
    s.sim_version = facts.sim_version;
    s.skies = facts.skies;
    s.license_text = facts.license_string;
    s.track_id = facts.track_id;
    s.car_id = facts.car_id;
    s.irating = facts.irating;
    s.license_level = facts.license_level;
    s.season_id = facts.season_id;
    s.race_week = facts.race_week;
    s.track_length_km = facts.track_length_km;
    s.track_width_m = facts.track_width_m;
    s.air_temp_c = facts.air_temp_c;
    s.track_temp_c = facts.track_temp_c;
    s.wind_speed_ms = facts.wind_speed_ms;
    s.wind_direction_rad = facts.wind_dir_rad;
    s.relative_humidity = facts.relative_humidity;
    s.fog_level = facts.fog_level;
    s.precipitation = facts.precipitation;
    return s;
}

}  // namespace zv::files
