#pragma once

// The cars physically nearest the player on track, ahead and behind, whatever
// their race position: from one scoring snapshot's lap distances, wrapped
// around the lap, at most eight each side. The list is either available with
// its policy and counts or refused with one named reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "readout/frame/runtime_timing.hpp"

namespace zv::readout {

// A lap time as the rows show it: tag 0 or 1 with a value, or unavailable
// with a reason (3 not finite, 4 out of range, 5 the simulator's "no time").
struct ValidatedLap {
    std::uint8_t tag = 2;
    float seconds = 0.0f;
    std::uint8_t reason = 0;

    bool available() const { return tag <= 1; }
    bool operator==(const ValidatedLap&) const = default;
};

ValidatedLap validate_lap_seconds(std::uint8_t tag, float seconds);

// One car of the kernel's scoring block.
struct RelativeScoringRow {
    std::int32_t car_index = 0;
    std::uint8_t laps_tag = 2;  // 0 present, 2 unknown with the reason
    std::uint8_t laps_reason = 0;
    std::uint32_t laps = 0;
    std::uint8_t distance_kind = kDistanceUnusable;
    double lap_distance_m = 0.0;
    std::uint8_t last_lap_tag = 2;
    float last_lap_s = 0.0f;
    std::uint8_t position_tag = 1;  // 0 known, 1 none, 2 unknown with the reason
    std::uint8_t position_reason = 0;
    std::uint32_t position = 0;
    bool not_in_world = true;
    bool position_valid = false;
    PitRoadStatus pit_road = PitRoadStatus::absent;
    std::uint8_t pit_value = 0;  // the on-pit-road bit, or the absence reason
    bool is_player = false;
};

// How the frame and the kernel's scoring output relate, as the frame step
// finds them; the refusals are decided in the order of these members.
struct TrackRelativeScope {
    bool scoring_provided = false;
    bool kernel_output_matches_frame = false;  // same session, frame not older
    bool session_scope_known = false;
    bool scoring_scope_matches = false;
    bool frame_fresh = false;
    bool kernel_scoring_current = false;
    bool scoring_identity_known = false;
    std::optional<std::int32_t> kernel_player_car;
    std::optional<double> track_length_m;
    std::uint8_t freshness = 0;
    std::uint8_t coherence = 0;
};

enum class TrackRelativeReason : std::uint8_t {
    scoring_not_provided = 0,
    scoring_stale = 1,
    scoring_scope_mismatch = 2,
    scoring_identity_unknown = 3,
    session_scope_unknown = 4,
    track_length_unknown = 5,
    player_position_unknown = 6,
    no_observed_neighbors = 7,
};

std::string_view track_relative_reason_text(TrackRelativeReason reason);

enum class RowSide : std::uint8_t {
    ahead_around_lap = 0,
    behind_around_lap = 1,
    same_observed_position = 2,
    half_lap_ambiguous = 3,
};

struct PitRoadObservation {
    PitRoadStatus status = PitRoadStatus::absent;
    bool on_pit_road = false;
    std::uint8_t absence_reason = 0;

    bool operator==(const PitRoadObservation&) const = default;
};

struct LapDifference {
    std::uint8_t tag = 3;  // 1 a number of laps, 3 unavailable with the reason
    std::int64_t laps = 0;
    std::uint8_t reason = 4;

    bool operator==(const LapDifference&) const = default;
};

struct TrackRelativeRow {
    double shortest_arc_m = 0.0;  // positive ahead
    std::uint8_t position_kind = 1;
    std::uint32_t position = 0;
    std::uint8_t lap_distance_kind = kDistanceUnusable;
    double lap_distance_m = 0.0;
    LapDifference completed_lap_counter_delta;
    ValidatedLap last_lap;
    std::uint32_t car_index = 0;
    PitRoadObservation pit_road;
    RowSide side = RowSide::ahead_around_lap;

    bool operator==(const TrackRelativeRow&) const = default;
};

inline constexpr std::string_view kTrackRelativePolicy = "observed-wrapped-lap-distance-neighbors-v1";
inline constexpr std::string_view kTrackRelativeScope = "sameNativeScoringFrameWrappedLapPositions";
inline constexpr std::string_view kTrackRelativePopulation = "nativeScoringRowsWithBoundedObservedLapDistance";

struct TrackRelativeView {
    std::vector<TrackRelativeRow> rows;  // at most 16, most negative distance first
    std::uint8_t freshness = 0;
    double track_length_m = 0.0;
    std::uint8_t player_distance_kind = kDistanceUnusable;
    double player_distance_m = 0.0;
    std::uint64_t omitted_rows = 0;
    std::uint64_t excluded_rows = 0;
    std::uint8_t coherence = 0;
};

std::expected<TrackRelativeView, TrackRelativeReason> track_relative_neighbours(
    const TrackRelativeScope& scope, const std::vector<RelativeScoringRow>& rows);

// The relative rows (or any records of a signed `shortest_arc_m`) split at
// distance 0 (level and ahead first), keeping their order.
template <class Row>
std::pair<std::vector<Row>, std::vector<Row>> split_by_side(const std::vector<Row>& rows) {
    std::pair<std::vector<Row>, std::vector<Row>> out;
    out.first.reserve(rows.size());
    out.second.reserve(rows.size());
    for (const Row& row : rows) (row.shortest_arc_m >= 0.0 ? out.first : out.second).push_back(row);
    return out;
}
// The order the list is shown in.
void sort_relative_rows(std::vector<TrackRelativeRow>& rows);

}  // namespace zv::readout
