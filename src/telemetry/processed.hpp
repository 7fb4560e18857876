#pragma once

// A processed telemetry file as the file pipelines hand it to storage: its
// sessions, each with its analysed laps, the session facts the stored session
// row takes, the track-map placement of samples, the captured car setup and
// the reference of the file row that becomes ready once the session is stored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/lap_sample.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

namespace zv::telemetry {

// Per-lap facts that storage copies into the lap row without reading them.
struct ProcessedLapFacts {
    std::optional<DivuveddLapChronology> chronology;
    std::optional<float> fuel_used;           // litres
    // The share of the lap distance the samples cover, 0..1, despite the
    // column name: every reader of the stored value takes it as a fraction
    // (older rows hold a percentage; see telemetry/track_coverage.hpp).
    std::optional<float> track_coverage_pct;
    std::optional<std::uint32_t> official_lap_time_ms;
    bool is_out_lap = false;
    bool is_in_lap = false;
    std::optional<bool> sim_clean;  // absent when the simulator does not say

    bool operator==(const ProcessedLapFacts&) const = default;
};

struct ProcessedLap {
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool is_valid = false;
    std::vector<LapSample> samples;
    LapSummary summary;
    std::vector<BrakingZone> braking_zones;
    std::optional<LapSectorTimes> sector_times;
    std::optional<std::vector<TireSnapshot>> tire_snapshots;
    std::vector<LapCorner> corners;
    std::vector<LapStraight> straights;
    ProcessedLapFacts facts;
};

// A position on the track map, in map pixels.
struct TrackMapPoint {
    std::int16_t x = 0;
    std::int16_t y = 0;

    bool operator==(const TrackMapPoint&) const = default;
};

// How the session's samples are placed on the track map. The pipeline fills
// these from the track's calibrated path and its GPS calibration; an empty
// function means that calibration is missing. The path places every sample
// by its lap-distance fraction (clamping it to the lap); the GPS calibration
// places a sample by its fix.
struct TrackMapPlacement {
    std::function<TrackMapPoint(double lap_dist_pct)> from_path;
    std::function<std::optional<TrackMapPoint>(double latitude, double longitude)> from_gps;
};

enum class SetupParseOutcome { parse_failed, partial, exact };
enum class SetupTextFormat { iracing_setup_yaml, lmu_setup_json };

struct SetupRawText {
    std::string content;
    std::uint64_t byte_len = 0;  // as the capture measured it
    SetupTextFormat format = SetupTextFormat::iracing_setup_yaml;
};

struct SetupMappingIssue {
    std::string code;
    std::optional<std::string> key;
};

// The car setup captured for a session, with what mapping it to the
// canonical vector found, and the identity fields of its stored row.
struct SetupSnapshotDivuved {
    std::optional<SetupRawText> raw;
    std::string sim;  // the capture's own simulator text
    SetupParseOutcome outcome = SetupParseOutcome::parse_failed;
    std::vector<SetupMappingIssue> issues;

    std::optional<std::string> setup_name;
    std::optional<bool> setup_is_modified;
    std::optional<std::string> setup_load_type;
    std::optional<bool> setup_passed_tech;
    std::optional<std::int64_t> update_count;
    std::optional<std::int64_t> car_id;
    std::uint64_t parameter_count = 0;
    std::uint64_t runtime_control_count = 0;
    double mapping_coverage = 0.0;  // 0..1
    bool potentially_mixed = false;
    std::vector<std::string> base_parameter_paths;
    std::vector<std::string> runtime_control_paths;
    std::vector<std::string> missing_identity_keys;
    std::vector<std::string> duplicate_identity_keys;
    std::vector<std::string> unexpected_identity_keys;

    std::optional<std::string> value_space;
    // The canonical setup vector in the text its fingerprint was taken over,
    // so the stored vector and the fingerprint cannot disagree.
    std::optional<std::string> canonical_vector_json;

    std::string source_run_id;
    std::string channel;  // "ibt" or "duckdb"
    std::optional<std::string> algorithm;
    std::optional<std::int64_t> fingerprint_version;
    std::optional<std::string> fingerprint_sha256;
    std::optional<std::string> car_key;
    std::optional<std::string> variant_key;
    std::optional<std::string> adapter_id;
    std::optional<std::int64_t> adapter_version;
    core::WallTime captured_at;
};

// The file row a stored session came from.
struct TelemetryFileRef {
    core::SimulatorKind kind = core::SimulatorKind::iracing;
    std::string file_id;
    std::uint32_t laps_stored = 0;
    std::optional<std::string> session_id;  // the session the file must be tied to
};

struct LegacyLapKey {
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;

    bool operator==(const LegacyLapKey&) const = default;
};

struct ProcessedSession {
    std::string track_name;
    std::string car_name;
    std::string session_type;
    std::string sim;  // "iracing" or "lmu"
    std::optional<std::int64_t> subsession_id;
    core::WallTime started_at;
    std::optional<core::WallTime> ended_at;
    std::optional<std::string> race_facts_json;
    std::optional<std::string> track_config;
    std::optional<std::string> car_class;
    std::optional<std::string> sim_version;
    std::optional<std::string> skies;
    std::optional<std::string> license_text;
    std::optional<std::int32_t> track_id;
    std::optional<std::int32_t> car_id;
    std::optional<std::int32_t> irating;
    std::optional<std::int32_t> license_level;
    std::optional<std::int32_t> season_id;
    std::optional<std::int32_t> race_week;
    std::optional<float> track_length_km;
    std::optional<float> track_width_m;
    std::optional<float> air_temp_c;
    std::optional<float> track_temp_c;
    std::optional<float> wind_speed_ms;
    std::optional<float> wind_direction_rad;
    std::optional<float> relative_humidity;
    std::optional<float> fog_level;
    std::optional<float> precipitation;

    std::vector<ProcessedLap> laps;
    std::vector<LegacyLapKey> legacy_check_keys;
    std::optional<std::string> source_file_id;
    std::optional<std::string> previous_session_id;  // the session the file was tied to before
    bool source_is_lmu = false;
    std::optional<TelemetryFileRef> file_ref;

    TrackMapPlacement track_map;
    double sample_rate_hz = 60.0;
    std::string source_file_kind;  // "ibt" or "duckdb"
    std::optional<SetupSnapshotDivuved> setup_snapshot;
};

}  // namespace zv::telemetry
