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
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "readout/frame/runtime_timing.hpp"
#include "readout/frame/runtime_track_relative.hpp"

namespace zv::readout {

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

// ---- how long a sample has been shown -------------------------------------------

// Whole milliseconds from `since` to `now`; 0 when `now` is not later.
std::uint64_t elapsed_ms(core::MonotonicTime since, core::MonotonicTime now);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// The age of a sample in whole milliseconds, rounded up; a negative age is 0.
std::uint64_t sample_age_ms(double seconds);

// ---- the view the frame step keeps ------------------------------------------------

// Which attachment of the live source the data came from; a later attachment
// compares greater, word by word.
struct LiveStamps {
    std::array<std::uint64_t, 3> words{};

    auto operator<=>(const LiveStamps&) const = default;
};

// What a gap reading was computed for. A reading carried over from another
// source, session, publication or player is not the same reading.
struct TrackGapContext {
    TimingFrameIdentity session;
    LiveStamps stamps;
    std::uint32_t player_car = 0;
    std::optional<core::Sha256Digest> player_key;
    std::uint64_t scope_revision = 0;

    bool operator==(const TrackGapContext&) const = default;
};

// How long the context's lease lets a reading be shown: the time already
// spent and the most allowed, in milliseconds.
struct GapHoldLease {
    std::uint64_t offset_ms = 0;
    std::uint64_t limit_ms = 0;
};

// The live state as published for one frame, with the scoring the gaps read.
struct PublishedGapState {
    LiveStamps stamps;
    std::uint8_t simulator = 0;
    std::uint64_t scope_revision = 0;
    std::optional<TimingFrameIdentity> frame_identity;
    double session_time = 0.0;
    std::vector<ScoringRow> rows;
    SharedRoster roster;
    std::shared_ptr<const std::vector<live::ChannelCheck>> fraction_frame;
};

struct NeighbourGapSlot {
    TrackGapContext context;
    std::uint32_t car = 0;
    std::uint64_t player_epoch = 0;
    std::uint64_t neighbour_epoch = 0;
    double opened_at = 0.0;  // session seconds
};

// When a car's sample was first seen, so that the same sample shown again
// ages instead of looking new.
struct GapSampleMark {
    TrackGapContext context;
    std::uint32_t car = 0;
    std::uint64_t player_epoch = 0;
    std::uint64_t neighbour_epoch = 0;
    double sample_time = 0.0;
    core::MonotonicTime recorded{};
    std::uint64_t hold_ms = 0;
};

inline constexpr std::size_t kGapSampleMarks = 64;

struct GapFreshness {
    core::MonotonicTime stored{};
    std::uint64_t offset_ms = 0;
    std::uint64_t limit_ms = 0;
    std::uint64_t deadline_ms = 0;
};

// The track gaps of the last frame, which the next frame compares with. The
// frame step writes it and the overlay
// and call-out side read it, each under `lock`.
struct TrackGapView {
    mutable std::mutex lock;
    std::optional<TrackGapContext> context;
    std::optional<std::array<NeighbourGapReading, 2>> readings;  // ahead, behind
    double time = 0.0;
    std::optional<GapFreshness> freshness;  // when the view was stored, and its holds
    std::array<std::optional<NeighbourGapSlot>, 2> slots;  // ahead, behind
    std::vector<GapSampleMark> history;
};

// One frame of the track gaps into `view`. Without a published state the view
// is emptied; when the context, tracker and publication disagree the readings
// are none.
void update_track_gap_view(TrackGapView& view, const std::optional<TrackGapContext>& context, GapHoldLease lease,
                           const CarTimingTracker& tracker, const PublishedGapState* published,
                           core::MonotonicTime now_instant);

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

}  // namespace zv::readout
