#pragma once

// The lap rules of Le Mans Ultimate files, over channels already on the master
// clock: where laps begin and end, their times, coverage and validity, which
// laps are stored, and the step lookups that give each sample its lap, gear
// and flags. Fail-closed: a lap is valid only when the game timed it and the
// track length was confirmed by timed laps. Pure; no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lmu/internal/parse_error.hpp"
#include "telemetry/lap_sample.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::lmu {

// One row of an event channel: the moment its value changes.
template <class T>
struct Event {
    double ts = 0.0;  // seconds on the master clock's time base
    T value{};
    bool operator==(const Event&) const = default;
};
using IntEvent = Event<std::int32_t>;   // "Lap", "Gear"
using FlagEvent = Event<bool>;          // "ABS", "TC", "In Pits"
using LapTimeEvent = Event<double>;     // "Lap Time": seconds of the lap that ended at ts

// A native "Lap Dist" row with its time spread evenly over the master clock.
struct DistanceRow {
    double ts = 0.0;
    double metres = 0.0;
};

struct TrackLengthEstimate {
    bool plausible = false;  // the length exceeds 100 m
    double length_m = 0.0;
    bool sim_confirmed = false;  // the length came from laps the game timed
    bool operator==(const TrackLengthEstimate&) const = default;
};

struct LapDetail {
    std::int32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    float track_coverage = 0.0F;  // 0..1
    bool is_valid = false;
    bool is_out_lap = false;  // first sample in the pits
    bool is_in_lap = false;   // last sample in the pits
    bool operator==(const LapDetail&) const = default;
};

// Four parallel lists, index k describing the same lap in each.
struct LmuLapSplit {
    std::vector<LapDetail> details;
    std::vector<std::vector<telemetry::LapSample>> samples;
    std::vector<std::optional<std::uint32_t>> official_ms;
    // Passes every test but the missing official time; a later pass judges it again.
    std::vector<bool> untimed;
};

inline constexpr std::uint32_t kMaxLapTimeMs = 900'000;

// The track length over 120 m/s, no lap can average more; at least 5,000 ms.
std::uint32_t min_plausible_lap_ms(double track_length_m);

// Whether the lap channels can give laps at all; "Lap" rows are counted as read.
std::expected<void, telemetry::TelemetryParseError> check_lmu_lap_channels(bool has_lap, bool has_lap_time,
                                                                          std::size_t lap_rows);

TrackLengthEstimate estimate_lmu_track_length(std::span<const double> lap_distance_m,
                                              std::span<const double> master_clock,
                                              std::span<const IntEvent> laps,
                                              std::span<const LapTimeEvent> lap_times);

LmuLapSplit split_lmu_laps(std::span<const telemetry::LapSample> samples, std::span<const IntEvent> laps,
                           std::span<const LapTimeEvent> lap_times, std::span<const double> master_clock,
                           bool track_confirmed, std::span<const DistanceRow> native_distance,
                           double track_length_m);

// Indices of the laps to store, in lap order: every valid lap, then untimed
// laps up to the per-session cap, none that begins or ends in the pits. The
// per-file and per-session lap limits are those of the .ibt pipeline.
std::expected<std::vector<std::size_t>, LmuParseError> select_lmu_laps(const LmuLapSplit& split,
                                                                        double track_length_m);

// The value in force at t: that of the last row at or before t; 0 before the
// first row or without rows. Rows are in time order.
std::int32_t int_step_value_at(std::span<const IntEvent> rows, double t);
bool flag_step_value_at(std::span<const FlagEvent> rows, double t);
// Seconds since the last lap row at or before t, never below 0; 0 before the first.
double time_since_lap_start(std::span<const IntEvent> laps, double t);

}  // namespace zv::lmu
