#pragma once

// The objective, segment and captured pit-stint payloads: the live
// objective's evidence, the delta on the selected stretch against the frozen
// reference, and the lap-time figures of the stint after a captured pit visit.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/kernel_types.hpp"
#include "readout/frame/frame_json.hpp"
#include "readout/frame/frozen_delta.hpp"

namespace zv::readout {

inline constexpr std::string_view kPitStintKind = "nativeDivuveddStintRetainedPopulation";
inline constexpr std::string_view kPitStintPopulation = "retainedEligibleObservationsWithinDivuveddPitClockBounds";
inline constexpr std::string_view kPitStintSemanticMap = "unavailable";

enum class PitStintSelection : std::uint8_t { active_pit_exit = 0, last_closed_pit_window = 1 };

struct CapturedPitStint {
    PitStintSelection selection = PitStintSelection::last_closed_pit_window;
    live::FreshnessLease freshness;
    double exit_clock_lower_s = 0.0;
    double exit_clock_upper_s = 0.0;
    double population_end_clock_s = 0.0;
    bool retention_limited = false;
    bool whole_stint_count_known = false;
    std::uint64_t eligible_observations = 0;
    std::uint64_t official_unknown_observations = 0;
    kernel::MeasuredValue best_s;
    kernel::MeasuredValue mean_s;
    kernel::MeasuredValue standard_deviation_s;
};

void write_json(FrameJson& out, const ObjectiveEvidence& evidence);
void write_json(FrameJson& out, const SegmentDelta& delta);
void write_json(FrameJson& out, const CapturedPitStint& stint);

}  // namespace zv::readout
