#pragma once

// Seconds between the player and the cars just ahead and behind on track,
// measured from the timing tracker's crossing logs: the chasing car's last
// crossing against the leading car's crossing of the same point. When one of
// the two has stopped, the distance over the chasing car's speed is given
// instead. Also the plain interval between any two cars, the lap-on-lap trend
// of a gap, and the range test that gap call-outs use.

#include <array>
#include <deque>
#include <unordered_map>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "overlays/runtime_timing.hpp"
#include "overlays/runtime_track_relative.hpp"

namespace zv::overlays {

struct NeighbourPair {
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;

    bool operator==(const NeighbourPair&) const = default;
};

enum class GapTrend : std::uint8_t { closing = 0, opening = 1, steady = 2, unknown = 3 };

struct NeighbourGapReading {
    bool available = false;  // false: no neighbour that side, or nothing to read
    bool crossing_valid = false;
    double crossing_gap_s = 0.0;
    bool estimate_valid = false;
    double estimate_s = 0.0;
    std::uint64_t player_epoch = 0;
    std::uint64_t neighbour_epoch = 0;
    double sample_time = 0.0;
    double player_distance_m = 0.0;
    double neighbour_distance_m = 0.0;
    std::uint32_t neighbour_car = 0;
    GapTrend trend = GapTrend::unknown;
};

// The two cars nearest the player by lap distance among the eligible ones; none
// when the player's position or any considered car's distance is not usable,
// a car sits exactly at the player's position, or two cars tie on a side.
std::optional<NeighbourPair> nearest_track_neighbours(
    const std::vector<ScoringRow>& rows, std::uint32_t player_car, std::uint64_t eligible_mask, double track_length,
    const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame);

// The readings for the car ahead and the car behind, in that order.
std::array<NeighbourGapReading, 2> read_neighbour_gaps(const CarTimingTracker& tracker,
                                                       const std::optional<TimingRoster>& roster, double now,
                                                       std::uint64_t eligible_mask, std::uint32_t player_car,
                                                       const NeighbourPair& pair);

// Interval from car A to car B. Direction 0: how long after B car A passed its
// last crossing (0 or more); direction 1: how long before B's last crossing
// car A passed the same point (0 or less). Other directions give none.
std::optional<double> interval_between(const CarTimingTracker& tracker, std::uint32_t car_a, std::uint32_t car_b,
                                       std::uint8_t direction);

// The middle of three values that all have the same sign, stamped over at
// least a quarter of a second.
std::optional<double> median_of_three_same_sign(std::span<const double, 3> values, std::span<const double, 3> times);

// Trend of the gap between a chasing and a leading car from the changes of the
// gap lap on lap at the chasing car's last points, counting only crossings
// made since `since`.
GapTrend lap_on_lap_trend(const CarTimingTracker& tracker, std::uint32_t chasing, std::uint32_t leading,
                          double since, double now);

struct GapAlertContext {
    std::uint64_t key = 0;
    double limit_s = 0.0;
};

bool gap_within_alert_range(const std::optional<GapAlertContext>& context, std::uint64_t key, double x);

// ---- the gap column of the relative rows ---------------------------------------

// A neighbour row's gap: measured (1) or estimated (3) seconds, rounded to the
// millisecond, or unavailable (4).
struct GapRecord {
    std::uint8_t kind = 4;
    double seconds = 0.0;
    GapTrend trend = GapTrend::unknown;

    bool operator==(const GapRecord&) const = default;
};

struct GapSample {
    double time = 0.0;
    double gap = 0.0;
};

// Recent gaps per car index, kept by the frame step between frames.
using GapHistories = std::unordered_map<std::uint32_t, std::deque<GapSample>>;

// The gap with its trend over the last four seconds (two and a half at
// least); the history restarts when the gap changes sign (the cars swapped).
GapRecord gap_trend(std::optional<double> gap, GapHistories& histories, std::uint32_t car,
                    std::optional<double> session_clock);

// For an unavailable gap, an estimate from both cars' estimated times along
// the lap, when the roster's class lap time is the reference the times are
// measured against.
GapRecord estimated_gap(const GapRecord& record, RowSide side, std::uint32_t player_car, std::uint32_t car,
                        std::uint32_t reference_ms, const std::optional<TimingRoster>& roster,
                        std::span<const std::optional<float>> estimated_times, bool car_slow);

}  // namespace zv::overlays
