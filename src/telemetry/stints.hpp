#pragma once

// Stints of a session: laps grouped at gaps of more than 45 s, each with its
// lap-time statistics and per-corner averages.

#include <cstdint>
#include <span>
#include <vector>

#include "telemetry/stint_records.hpp"
#include "telemetry/track_template.hpp"

namespace zv::telemetry {

struct Stint {
    std::vector<std::uint32_t> lap_numbers;
    std::vector<std::uint32_t> lap_times;  // ms, in the order of `lap_numbers`
    double start_time = 0.0;               // seconds
    double end_time = 0.0;
    std::uint16_t stint_number = 0;  // from 1
    std::uint16_t valid_count = 0;   // laps with the valid flag set
    std::uint16_t lap_count = 0;

    bool operator==(const Stint&) const = default;
};

// Laps in session order; a lap opens a new stint when it starts more than 45 s
// after the previous lap ended.
std::vector<Stint> build_stints(std::span<const LapIntelligenceInput> laps);

// One summary per stint, in the same order. A stint's laps are looked up in the
// whole session by lap number, the first fitting lap of each number counting.
std::vector<StintSummary> summarize_stints(std::span<const LapIntelligenceInput> laps,
                                           const std::vector<Stint>& stints);

}  // namespace zv::telemetry
