#pragma once

// Whether the laps cut from one file can be stored: the memory ceiling on the
// number of laps, the filter that keeps valid laps that neither begin nor end
// in the pits, and the per-session limit. A file that keeps no lap gets the
// reason the driver would want to know (all in the pits, all too short).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "telemetry/chronology.hpp"
#include "telemetry/lap_sample.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::files {

// One lap of a telemetry file as the splitter of either simulator closes it.
struct RecordedLap {
    std::optional<telemetry::PitContext> pit_context;  // set once the pass is over
    std::vector<telemetry::LapSample> samples;
    std::optional<telemetry::DivuveddLapChronology> chronology;
    // The simulator's published lap time, adopted only when its own running
    // timer corroborates it.
    std::optional<std::uint32_t> native_time_ms;
    // Fuel at the start minus fuel at the end, in the file's unit; present
    // only when fuel was recorded and went down.
    std::optional<float> fuel_used;
    std::int32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    std::int32_t session_number = 0;
    float coverage = 0.0F;  // lap_distance_coverage of the samples
    bool valid = false;
    bool started_on_pit_road = false;  // out-lap
    bool ended_on_pit_road = false;    // in-lap
    // Unknown without the incident count or the track surface.
    std::optional<bool> clean;

    bool operator==(const RecordedLap&) const = default;
};

// The share of 100 equal bins of lap distance that the samples touch.
float lap_distance_coverage(std::span<const telemetry::LapSample> samples);


// More laps than this in one file are refused before anything else is done.
inline constexpr std::size_t kMaxLapRecords = 10'000;
inline constexpr std::size_t kMaxValidLaps = 100;

struct LapPartition {
    std::vector<std::size_t> valid;  // indexes into the laps, in order
    std::vector<std::size_t> rejected;
};

// Valid: the valid flag set and neither an out-lap nor an in-lap.
LapPartition partition_valid_laps(std::span<const RecordedLap> laps);

// Why no lap was kept: none at all, all began or ended in the pits, or every
// complete lap was no longer than the minimum lap time.
telemetry::TelemetryParseError explain_no_valid_laps(std::span<const RecordedLap> laps, std::uint32_t min_lap_ms);

// The indexes of the laps to analyse and store, or why the file has none it
// may store.
std::expected<std::vector<std::size_t>, telemetry::TelemetryParseError> check_lap_limits(std::span<const RecordedLap> laps,
                                                                                         std::uint32_t min_lap_ms);

}  // namespace zv::files
