#pragma once

// The track coverage stored with a lap (`laps.track_coverage_pct`): the share
// of the lap distance its samples cover, as a fraction from 0 to 1. Builds
// before the fraction was stored wrote a percentage (0 to 100) instead. Their
// rows stay as they were written; every reader takes the stored value through
// here, so both forms read as the same fraction.

#include <bit>
#include <concepts>
#include <cstdint>

namespace zv::telemetry {

// A stored value above 1 can only be such a percentage and reads as its
// fraction. Up to 1 the value is taken as written (an older row of at most
// 1 % coverage cannot be told apart from a fraction); above 100 it is neither,
// and stays as written for the readers' own range checks to refuse.
template <std::floating_point T>
constexpr T track_coverage_fraction(T stored) {
    return stored > T(1) && stored <= T(100) ? stored / T(100) : stored;
}

// Whether `stored` is, bit for bit, the percentage an older build wrote for
// the coverage `fraction`.
inline bool is_older_coverage_percentage(float stored, float fraction) {
    return std::bit_cast<std::uint32_t>(stored) == std::bit_cast<std::uint32_t>(fraction * 100.0F);
}

}  // namespace zv::telemetry
