#pragma once

// The ideal lap as a time-over-distance curve, stitched from the sector
// winners' own lap traces and frozen when a run opens, with two digests that
// later prove which ideal a verdict was measured against.

#include "core/json.hpp"
#include "programme_model/baseline.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::programme_model {

using core::Json;

inline constexpr std::size_t kMaxIdealPoints = 4096;
inline constexpr double kMaxSectorTraceDriftMs = 200.0;

struct IdealPoint {
    double fraction = 0;
    double elapsed_ms = 0;
    friend bool operator==(const IdealPoint&, const IdealPoint&) = default;
};

struct LapTrace {
    std::string session_id{};
    std::optional<std::uint32_t> lap{};
    std::vector<std::uint32_t> sector_ms{};
    std::vector<IdealPoint> points{};  // sorted by fraction
};

struct FrozenIdeal {
    std::string ideal_digest{};
    std::string trace_digest{};
    std::vector<IdealPoint> points{};
    friend bool operator==(const FrozenIdeal&, const FrozenIdeal&) = default;
};

// {"ms", "winners": [[sector, {"sessionId", "lap"}], …], "laps", "bestLapMs"}:
// the value the ideal digest is taken over. Null without winners.
Json baseline_population_value(const BaselinePopulation& population);

// [{"fraction", "elapsedMs"}, …]
Json ideal_points_value(std::span<const IdealPoint> points);

inline constexpr std::size_t kMaxCapturedPoints = 100'000;

// A clean lap as an ideal trace for later runs: its points (fraction, elapsed
// ms) checked and thinned to a step of at least 5e-4 between (0, 0) and
// (1, lap time), with its sector times, which must add up to the lap time.
// None when any check fails.
std::optional<LapTrace> divuved_ideal_trace(std::string identity, std::optional<std::uint32_t> lap,
                                            std::uint32_t lap_ms, std::vector<std::uint32_t> sector_ms,
                                            std::span<const IdealPoint> points);

// `sector_fractions`: where each sector starts, one per winner. None when any
// check fails: no ideal is better than one the winners' traces do not bear out.
std::optional<FrozenIdeal> freeze_ideal_trace(const BaselinePopulation& population,
                                              std::span<const double> sector_fractions,
                                              std::span<const LapTrace> traces);

}  // namespace zv::programme_model
