#pragma once

// The facts of one recorded session that both simulators' readers fill and
// the job stores; every value the file does not give stays absent or takes
// its default.

#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/processed.hpp"

namespace zv::files {

struct SessionFacts {
    std::optional<std::int64_t> subsession_id;
    std::string track_name = "Unknown Track";
    std::string car_name = "Unknown Car";
    std::string session_type = "Practice";
    std::string sim = "iracing";
    std::optional<std::string> race_facts;  // filled from the record pass
    std::optional<std::string> track_config;
    std::optional<std::string> car_class;
    std::optional<std::string> sim_version;
    std::optional<std::string> skies;
    std::optional<std::string> license_string;
    std::optional<std::int32_t> track_id;  // >= 0
    std::optional<float> track_length_km;
    std::optional<float> track_width_m;
    std::optional<std::int32_t> car_id;  // >= 0
    std::optional<float> air_temp_c;
    std::optional<float> track_temp_c;
    std::optional<float> wind_speed_ms;
    std::optional<float> wind_dir_rad;
    std::optional<std::int32_t> irating;
    std::optional<std::int32_t> license_level;
    std::optional<std::int32_t> season_id;
    std::optional<std::int32_t> race_week;
    std::optional<float> relative_humidity;
    std::optional<float> fog_level;
    std::optional<float> precipitation;

    bool operator==(const SessionFacts&) const = default;
};

// A processed session carrying the facts of its file; what the facts do not
// hold (start, laps, map placement, sample rate, source) is the caller's.
telemetry::ProcessedSession session_from_facts(const SessionFacts& facts);

}  // namespace zv::files
