#pragma once

// The baseline a version-2 objective is judged against, frozen when the
// programme is activated: the clean laps the stored recordings vouch for,
// the ideal sectors of the first group of comparable laps that yields them,
// and the reference traces of the laps that supplied those sectors.

#include "core/clock.hpp"
#include "programme_model/ideal_trace.hpp"
#include "programme_model/plan.hpp"
#include "programmes/prior_results.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::programmes {

inline constexpr float kBaselineToleranceC = 5.0F;
inline constexpr std::size_t kMaxBaselineTraces = 32;
inline constexpr auto kBaselineTraceReadWindow = std::chrono::seconds(3);

struct TrackConditions {
    std::optional<float> track_temp_c;
    std::optional<storage::TrackSurface> surface;  // none: undetermined
};

// Temperatures known on both sides within the tolerance; then undetermined
// conditions take every lap, a lap of undetermined surface joins all but a
// wet group, and otherwise the surfaces are equal.
bool conditions_compatible(const CleanLap& lap, const TrackConditions& conditions, float tolerance_c);
// The lap time, else the sum of the sectors when there are some and it fits 32 bits.
std::optional<std::uint32_t> clean_lap_time(const CleanLap& lap);

struct IdealSector {
    std::size_t index = 0;
    std::string session_id;
    std::optional<std::uint32_t> lap_number;
    std::uint32_t ms = 0;
    friend bool operator==(const IdealSector&, const IdealSector&) = default;
};

// Tried with any conditions first, then with each lap's own: the first group
// of at least three laps with the most common number of sectors.
std::optional<std::vector<IdealSector>> find_ideal_sectors(std::span<const CleanLap> laps);

// The live session's canonical car and track keys ("iracing:car:77").
struct LiveComboKeys {
    std::string car_key;
    std::string track_key;
};

struct FrozenBaseline {
    std::vector<CleanLap> clean_laps;
    std::vector<programme_model::LapTrace> reference_traces;
};

// Reads nothing and changes nothing unless some stint's primary is of version 2.
storage::Result<FrozenBaseline> freeze_v2_baseline(std::span<const programme_model::PlannedStint> stints,
                                                   std::vector<CleanLap> clean_laps,
                                                   const std::optional<LiveComboKeys>& combo, std::string_view owner,
                                                   std::string_view environment, storage::Connection& connection,
                                                   const core::Clock& clock);

}  // namespace zv::programmes
