/*
 * Picks the cars nearest the player out of one set of scoring rows and measures each as a signed
 * distance of at most half a lap. `track_relative_neighbours` runs its refusals in a fixed order,
 * places every eligible car in a small record, splits the records at distance 0, and builds full
 * rows just for the nearest eight on each side. It writes those rows already in the order of
 * `shown_before`, so a change to that order has to be made in both places. Nothing is kept between
 * calls.
 */
#include "readout/frame/runtime_track_relative.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zv::readout {

namespace {

constexpr std::size_t kPerSide = 8;

bool usable_distance(std::uint8_t kind, double d, double l) {
    return kind <= kDistanceFromFraction && std::isfinite(d) && d >= 0.0 && d <= l;
}

double normalised(double d, double l) { return d == l ? 0.0 : d; }

// `llround` has no defined result outside the 64-bit range, so the limits sit just inside it.
// Infinities saturate and NaN gives 0.
std::int64_t saturating_round(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::llround(x));
}

bool shown_before(const TrackRelativeRow& a, const TrackRelativeRow& b) {
    return a.shortest_arc_m != b.shortest_arc_m ? a.shortest_arc_m < b.shortest_arc_m : a.car_index < b.car_index;
}

// `d - pd` and `s` differ by nothing or by a whole lap, so the sum is a whole number but for
// floating-point noise, which the rounding removes. With l 5000, the player at 4900 on lap 10 and
// a car at 100 on lap 11, s is 200 and the sum is -0.96 + 1 - 0.04 = 0: the same lap.
LapDifference lap_difference(const RelativeScoringRow& car, const RelativeScoringRow& player, double d, double pd,
                             double s, double l) {
    constexpr std::uint32_t kMaxLaps = 100000;
    // The car is checked before the player, so its reason is the one given when both counters are
    // unusable.
    for (const RelativeScoringRow* row : {&car, &player}) {
        if (row->laps_tag != 0) return LapDifference{3, 0, row->laps_reason};
        if (row->laps > kMaxLaps) return LapDifference{3, 0, 4};
    }
    const double laps = static_cast<double>(car.laps) - static_cast<double>(player.laps);
    return LapDifference{1, saturating_round((d - pd) / l + laps - s / l), 0};
}

}  // namespace

ValidatedLap validate_lap_seconds(std::uint8_t tag, float seconds) {
    if (tag > 1) return ValidatedLap{tag, 0.0f, tag};
    // NaN has to be caught first because it would slip through both range comparisons below.
    if (!std::isfinite(seconds)) return ValidatedLap{2, 0.0f, 3};
    // Tested before the range, or -1 would be reported as out of range and 0 would pass as a real
    // lap time.
    if (seconds == -1.0f || seconds == 0.0f) return ValidatedLap{2, 0.0f, 5};
    if (seconds < 0.0f || seconds > 3600.0f) return ValidatedLap{2, 0.0f, 4};
    return ValidatedLap{tag, seconds, 0};
}

std::string_view track_relative_reason_text(TrackRelativeReason reason) {
    switch (reason) {
        case TrackRelativeReason::scoring_not_provided: return "scoringNotProvided";
        case TrackRelativeReason::scoring_stale: return "scoringStale";
        case TrackRelativeReason::scoring_scope_mismatch: return "scoringScopeMismatch";
        case TrackRelativeReason::scoring_identity_unknown: return "scoringIdentityUnknown";
        case TrackRelativeReason::session_scope_unknown: return "sessionScopeUnknown";
        case TrackRelativeReason::track_length_unknown: return "trackLengthUnknown";
        case TrackRelativeReason::player_position_unknown: return "playerPositionUnknown";
        case TrackRelativeReason::no_observed_neighbors: return "noObservedNeighbors";
    }
    // Reached just for a value outside the enum; without a default label the compiler can still
    // warn about an unhandled reason.
    return "scoringNotProvided";
}

std::expected<TrackRelativeView, TrackRelativeReason> track_relative_neighbours(
    const TrackRelativeScope& scope, const std::vector<RelativeScoringRow>& rows) {
    using R = TrackRelativeReason;
    // When several conditions fail, the first one tested names the refusal: a stale frame whose
    // session scope is also unknown reports the unknown scope.
    if (!scope.scoring_provided) return std::unexpected(R::scoring_not_provided);
    if (!scope.kernel_output_matches_frame) return std::unexpected(R::scoring_scope_mismatch);
    if (!scope.session_scope_known) return std::unexpected(R::session_scope_unknown);
    if (!scope.scoring_scope_matches) return std::unexpected(R::scoring_scope_mismatch);
    if (!scope.frame_fresh || !scope.kernel_scoring_current) return std::unexpected(R::scoring_stale);

    if (!scope.scoring_identity_known || rows.size() > 256) return std::unexpected(R::scoring_identity_unknown);
    const auto car_of = [](const RelativeScoringRow& row) { return row.car_index; };
    // Distinct cars make the tie-break by index a strict order, and refusing negative indices
    // keeps the later cast to unsigned exact.
    if (std::ranges::any_of(rows, [](const RelativeScoringRow& row) { return row.car_index < 0; }) ||
        !distinct_indices(rows, car_of)) {
        return std::unexpected(R::scoring_identity_unknown);
    }
    const RelativeScoringRow* player = nullptr;
    std::size_t players = 0;
    for (const RelativeScoringRow& row : rows) {
        if (row.is_player) {
            ++players;
            player = &row;
        }
    }
    // The count is tested first, so `player` is set by the time it is dereferenced. An empty
    // `kernel_player_car` equals no index and is refused too.
    if (players != 1 || scope.kernel_player_car != player->car_index) {
        return std::unexpected(R::scoring_identity_unknown);
    }
    const std::optional<double> length = scope.track_length_m;
    if (!length || !std::isfinite(*length) || *length < 1.0 || *length > 100000.0) {
        return std::unexpected(R::track_length_unknown);
    }
    const double l = *length;
    if (!usable_distance(player->distance_kind, player->lap_distance_m, l)) {
        return std::unexpected(R::player_position_unknown);
    }
    const double pd = normalised(player->lap_distance_m, l);

    TrackRelativeView view;
    view.freshness = scope.freshness;
    view.track_length_m = l;
    view.player_distance_kind = player->distance_kind;
    view.player_distance_m = player->lap_distance_m;
    view.coherence = scope.coherence;
    // Each eligible car's place first, a few words each; the whole row is
    // made only for the cars kept, at most eight a side of a full field.
    struct Placed {
        double shortest_arc_m;
        std::uint32_t car_index;
        RowSide side;
        const RelativeScoringRow* row;
    };
    std::vector<Placed> eligible;
    eligible.reserve(rows.size());
    view.rows.reserve(2 * kPerSide);
    for (const RelativeScoringRow& row : rows) {
        if (&row == player) continue;
        if (row.not_in_world || !row.position_valid || !usable_distance(row.distance_kind, row.lap_distance_m, l)) {
            ++view.excluded_rows;
            continue;
        }
        // The branches take `w` as the distance forward to the car. With l 5000 and the player at
        // 4900, a car at 100 gives 200 and is ahead; a car at 4700 gives 4800, over half a lap,
        // and becomes -200 behind.
        const double w = wrap_lap(normalised(row.lap_distance_m, l) - pd, l);
        // The ambiguous side stays when `w` is exactly half a lap. Its distance is then positive,
        // so the split below counts the car among those ahead.
        Placed placed{w, static_cast<std::uint32_t>(row.car_index), RowSide::half_lap_ambiguous, &row};
        if (w == 0.0) {
            placed.side = RowSide::same_observed_position;
            placed.shortest_arc_m = 0.0;
        } else if (w < l / 2.0) {
            placed.side = RowSide::ahead_around_lap;
        } else if (w > l / 2.0) {
            placed.side = RowSide::behind_around_lap;
            placed.shortest_arc_m = w - l;
        }
        eligible.push_back(placed);
    }
    if (eligible.empty()) return std::unexpected(R::no_observed_neighbors);

    // The closest of each side, by distance and then car: an order without
    // ties, so the cars kept and their order are those of a whole sort.
    const auto closer_placed = [](const Placed& a, const Placed& b) {
        const double da = std::abs(a.shortest_arc_m);
        const double db = std::abs(b.shortest_arc_m);
        return da != db ? da < db : a.car_index < b.car_index;
    };
    auto [ahead, behind] = split_by_side(eligible);
    // Appends to `view.rows`, so the order of the calls is the order of the list.
    const auto make_row = [&](const Placed& placed) {
        const RelativeScoringRow& row = *placed.row;
        TrackRelativeRow& out = view.rows.emplace_back();
        out.side = placed.side;
        out.shortest_arc_m = placed.shortest_arc_m;
        out.position_kind = row.position_tag == 0 && row.position >= 1 && row.position <= 256 ? 0 : 1;
        out.position = out.position_kind == 0 ? row.position : 0;
        out.lap_distance_kind = row.distance_kind;
        out.lap_distance_m = row.lap_distance_m;
        // Uses the folded distances, while the row keeps the raw one: a car reported at exactly
        // the lap length counts as being at 0 here.
        out.completed_lap_counter_delta =
            lap_difference(row, *player, normalised(row.lap_distance_m, l), pd, out.shortest_arc_m, l);
        out.last_lap = validate_lap_seconds(row.last_lap_tag, row.last_lap_s);
        out.car_index = placed.car_index;
        // `pit_value` has two meanings: the absence reason when the status is absent, otherwise
        // the on-pit-road bit.
        out.pit_road = row.pit_road == PitRoadStatus::absent
                           ? PitRoadObservation{PitRoadStatus::absent, false, row.pit_value}
                           : PitRoadObservation{row.pit_road, row.pit_value != 0, 0};
    };
    std::array<std::size_t, 2> kept{};
    for (std::size_t s = 0; s < 2; ++s) {
        std::vector<Placed>& side = s == 0 ? ahead : behind;
        kept[s] = std::min(side.size(), kPerSide);
        // Sorts just the part that is kept; what lies beyond it is in no set order and is merely
        // counted. With 20 cars ahead, 8 are kept and 12 omitted.
        std::ranges::partial_sort(side, side.begin() + static_cast<std::ptrdiff_t>(kept[s]), closer_placed);
        view.omitted_rows += side.size() - kept[s];
    }
    // The rows in the order they are shown in (`sort_relative_rows`), made
    // straight in it: every car behind (a negative distance) before every car
    // level or ahead. The kept cars behind, nearest first, come furthest first
    // when read from the end, each run of one distance kept by car; the cars
    // ahead are in that order already. The cars are distinct, so the order is
    // a whole sort's.
    for (std::size_t end = kept[1]; end > 0;) {
        // Cars at one distance are emitted forwards as a run. For -50 (car 3), -120 (car 2), -120
        // (car 7) the rows come out as cars 2, 7, 3; plain reversal would put 7 before 2.
        std::size_t start = end - 1;
        while (start > 0 && behind[start - 1].shortest_arc_m == behind[end - 1].shortest_arc_m) --start;
        for (std::size_t i = start; i < end; ++i) make_row(behind[i]);
        end = start;
    }
    for (std::size_t i = 0; i < kept[0]; ++i) make_row(ahead[i]);
    return view;
}

void sort_relative_rows(std::vector<TrackRelativeRow>& rows) { std::ranges::stable_sort(rows, shown_before); }

}  // namespace zv::readout
