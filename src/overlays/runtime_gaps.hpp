#pragma once

// The gaps to the cars of the player's class just ahead and behind in the race
// order. So far the check a gap call-out makes of the samples it is based on.

#include <array>
#include <cstdint>
#include <optional>

namespace zv::overlays {

// One observation of a class gap: the gap, when the sample was taken and
// observed, the timing point it was measured at with both cars' crossing
// times there, and the identities the gap belongs to.
struct ClassGapSample {
    std::uint64_t key = 0;
    double gap = 0.0;
    double sample_time = 0.0;
    double observation_time = 0.0;
    std::uint32_t bin = 0;
    double leading_time = 0.0;
    double chasing_time = 0.0;
    std::uint32_t player_identity = 0;
    std::uint32_t neighbour_identity = 0;
    std::uint8_t direction = 0;  // 1 the neighbour is ahead, 0 behind
};

inline constexpr std::size_t kClassGapWindowSamples = 8;

// A gap seen at or above the threshold (the anchor) and the samples after it.
struct ClassGapWindow {
    std::uint64_t key = 0;
    ClassGapSample anchor;
    std::array<std::optional<ClassGapSample>, kClassGapWindowSamples> samples;
    std::uint8_t count = 0;
    double start_time = 0.0;
    double threshold = 0.0;
};

// Whether the gap has really come under the threshold: seen at or above it,
// then at least three consistent, fresh samples below it over at least a
// quarter of a second, the current one below it too.
bool check_class_gap_reading(const ClassGapWindow& window, const ClassGapSample& current, double start_time,
                             double threshold);

}  // namespace zv::overlays
