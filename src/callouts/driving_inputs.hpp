#pragma once

// What the tick hands the driving and coaching call-outs: the cars-beside
// reading, the corner being approached, and the live pace and braking
// readings of the analysis kernel, copied for the tick. Kept apart from the
// trigger evaluation so that the families and the evaluation can both
// include it.

#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/payload.hpp"

namespace zv::callouts {

// Side code of a spotter reading that says there is none.
inline constexpr std::uint8_t kNoSpotterReading = 6;

// One completed lap of the pace list.
struct CoachingLap {
    std::uint32_t lap = 0;
    std::uint32_t time_ms = 0;
    bool excluded = false;  // not counted towards the pace

    bool operator==(const CoachingLap&) const = default;
};

// The braking cue's newest reading: a verdict on a zone, a reset (the cue
// lost its reference or the lap is no timed lap), or anything else.
struct BrakingReading {
    enum class State : std::uint8_t { other, zone, reset };
    State state = State::other;
    BrakeZoneVerdict zone;  // with `zone`
};

// The live pace and coaching output. "Present" for a number means a finite
// value.
struct CoachingReading {
    std::optional<std::uint64_t> reference_key;  // the reference lap in use, absent without one
    std::uint64_t stint_key = 0;
    std::uint32_t completed_valid_laps = 0;  // counting laps of the stint
    std::uint8_t fresh_lap = 0;              // 1 when the lap list was just updated
    std::uint8_t consistency_verdict = 3;    // 0 steadier, 1 more scattered, 2 and above none
    std::vector<CoachingLap> laps;           // oldest first
    std::optional<double> target_pace_s;
    std::optional<double> reference_pace_s;
    std::optional<double> estimate_s;
    std::optional<double> consistency_s;
    std::optional<double> delta_to_target_s;
    std::optional<double> degradation_s_per_lap;
    BrakingReading braking;
};

struct DrivingInputs {
    SpotterReading spotter;                 // side 6 without a reading
    std::optional<NamedPlace> named_place;  // the corner announced for this tick
    std::optional<CoachingReading> coaching;
};

}  // namespace zv::callouts
