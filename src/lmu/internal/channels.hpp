#pragma once

// The channels of a Le Mans Ultimate file on its master clock. Every channel
// is its own table at its own rate; "GPS Time" ticks at 100 Hz and every other
// channel is brought onto it by row index, converted to the sample's units,
// and one lap sample is built per tick.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lmu/internal/engine.hpp"
#include "lmu/internal/laps.hpp"
#include "lmu/internal/parse_error.hpp"
#include "telemetry/lap_sample.hpp"

namespace zv::lmu {

// Metres per second squared in one g, as the game's G-force channels count it.
inline constexpr double kGravity = 9.81;

// Readers of one table each; an engine failure is DuckDb "{channel}: {message}".
// Values: NULL reads as 0 (false for flags).
std::expected<std::vector<double>, LmuParseError> read_lmu_value_channel(engine::Connection& connection,
                                                                         std::string_view channel);
// Also InvalidData "Channel '{}' is empty" for a table without rows.
std::expected<std::vector<double>, LmuParseError> read_aligned_lmu_channel(engine::Connection& connection,
                                                                           std::string_view channel,
                                                                           std::size_t ticks);
// Rows in time order; a NULL or non-finite time is InvalidData "{}: an event has no timestamp".
std::expected<std::vector<IntEvent>, LmuParseError> read_lmu_int_events(engine::Connection& connection,
                                                                        std::string_view channel);
std::expected<std::vector<FlagEvent>, LmuParseError> read_lmu_flag_events(engine::Connection& connection,
                                                                          std::string_view channel);
std::expected<std::vector<LapTimeEvent>, LmuParseError> read_lmu_lap_time_events(engine::Connection& connection);

// "GPS Time" in row order: every row a finite number above the one before.
std::expected<std::vector<double>, LmuParseError> read_lmu_master_clock(engine::Connection& connection);

// The channel's rows spread over `ticks` ticks by row index, interpolating
// between neighbours; rows are taken as evenly spread over the session.
std::vector<double> align_to_master_clock(std::span<const double> rows, std::size_t ticks);

// Native "Lap Dist" rows with times spread evenly from the first to the last tick.
std::vector<DistanceRow> lap_distance_trace(std::span<const double> metres, double first_tick, double last_tick);

// Everything the lap split and the session header need from the channels.
struct LmuChannels {
    std::vector<double> master_clock;
    std::vector<telemetry::LapSample> samples;  // one per tick
    std::vector<IntEvent> laps;                 // "Lap" rows in time order
    std::vector<LapTimeEvent> lap_times;
    std::vector<DistanceRow> lap_distance_trace;
    TrackLengthEstimate track;
    std::optional<float> air_temperature;  // first aligned value, when the channel was read
    std::optional<float> track_temperature;
};

// Loads, checks and assembles every channel. A missing "GPS Time" or "Lap Dist"
// table is RequiredChannelMissing; a failing required channel ends the load
// with its failure; an optional channel that fails is absent. A file whose lap
// distance never exceeds 100 m ends with NoValidLaps (fewer than two "Lap"
// rows) or RequiredChannelMissing "Lap Dist".
std::expected<LmuChannels, LmuParseError> load_lmu_channels(engine::Connection& connection);

}  // namespace zv::lmu
