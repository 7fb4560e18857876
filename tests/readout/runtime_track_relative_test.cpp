// The track-relative neighbours on hand-built scoring rows: wrapping around
// the lap, sides and lap differences, the eight-a-side limit, and every
// refusal in its order.

#include "readout/frame/runtime_track_relative.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zv::readout {
namespace relative_test {

// Checks track_relative_neighbours and validate_lap_seconds against written-out answers. car and
// player build complete scoring rows and good_scope a scope that passes the checks, so a test
// changes just the fields it is about. only_neighbour runs the function on a player and one other
// car and hands back the resulting row. The last test builds random fields and works out the
// expected answer from such one-car results, so it relies on the hand-checked tests before it.
constexpr double kLap = 1000.0;

// Position is index + 1, so car 7 gets position 8. The last lap keeps the row's default, which
// reads as no lap available.
RelativeScoringRow car(std::int32_t index, double distance, std::uint32_t laps = 3) {
    RelativeScoringRow row;
    row.car_index = index;
    row.laps_tag = 0;
    row.laps = laps;
    row.distance_kind = kDistanceNative;
    row.lap_distance_m = distance;
    row.position_tag = 0;
    row.position = static_cast<std::uint32_t>(index + 1);
    row.not_in_world = false;
    row.position_valid = true;
    row.pit_road = PitRoadStatus::measured;
    return row;
}

// Index 0 has to match kernel_player_car in good_scope, or the view is refused with
// scoring_identity_unknown.
RelativeScoringRow player(double distance, std::uint32_t laps = 3) {
    RelativeScoringRow row = car(0, distance, laps);
    row.is_player = true;
    return row;
}

TrackRelativeScope good_scope(double lap = kLap) {
    return TrackRelativeScope{.scoring_provided = true,
                              .kernel_output_matches_frame = true,
                              .session_scope_known = true,
                              .scoring_scope_matches = true,
                              .frame_fresh = true,
                              .kernel_scoring_current = true,
                              .scoring_identity_known = true,
                              .kernel_player_car = 0,
                              .track_length_m = lap,
                              .freshness = 0,
                              .coherence = 0};
}

TrackRelativeRow only_neighbour(const std::vector<RelativeScoringRow>& rows) {
    const auto view = track_relative_neighbours(good_scope(), rows);
    EXPECT_TRUE(view.has_value());
    EXPECT_EQ(view->rows.size(), 1U);
    return view->rows.front();
}

TEST(TrackRelative, SidesDistancesAndLapDifferencesAroundTheLap) {
    struct Case {
        double player_m;
        std::uint32_t player_laps;
        double car_m;
        std::uint32_t car_laps;
        RowSide side;
        double arc;
        std::int64_t laps;
    };
    // The arc is signed, positive ahead, and the lap difference allows for the start line between
    // the cars. From 900 m to 100 m is 200 m ahead over the line: with both counters at 3 the car
    // is a lap down, -1, and with its counter at 4 it is level, 0. Behind over the line, 900 m
    // seen from 100 m, gives +1. Exactly half a lap gives +500 and a side of its own. A player at
    // kLap counts as being at 0.
    const Case cases[] = {
        {300.0, 3, 300.0, 3, RowSide::same_observed_position, 0.0, 0},
        {0.0, 3, 600.0, 3, RowSide::behind_around_lap, -400.0, 1},
        {900.0, 3, 100.0, 3, RowSide::ahead_around_lap, 200.0, -1},
        {100.0, 3, 900.0, 3, RowSide::behind_around_lap, -200.0, 1},
        {900.0, 3, 100.0, 4, RowSide::ahead_around_lap, 200.0, 0},
        {0.0, 3, 500.0, 5, RowSide::half_lap_ambiguous, 500.0, 2},
        {kLap, 3, 50.0, 3, RowSide::ahead_around_lap, 50.0, 0},
    };
    for (const Case& c : cases) {
        const TrackRelativeRow row = only_neighbour({player(c.player_m, c.player_laps), car(1, c.car_m, c.car_laps)});
        EXPECT_EQ(row.side, c.side) << c.player_m << " " << c.car_m;
        EXPECT_DOUBLE_EQ(row.shortest_arc_m, c.arc) << c.player_m << " " << c.car_m;
        EXPECT_EQ(row.completed_lap_counter_delta, (LapDifference{1, c.laps, 0})) << c.player_m << " " << c.car_m;
    }
}

TEST(TrackRelative, EightEachSideNearestFirstShownFromFurthestBehind) {
    std::vector<RelativeScoringRow> rows{player(0.0)};
    // Cars 1 to 20 stand 10 m to 200 m ahead. Eight are kept, so 20 - 8 = 12 are omitted, while
    // cars 30 and 31 come out 100 m and 50 m behind and both stay.
    for (std::int32_t i = 1; i <= 20; ++i) rows.push_back(car(i, 10.0 * i));
    rows.push_back(car(30, 900.0));
    rows.push_back(car(31, 950.0));
    // At 20 m this car would be among the nearest eight; out of the world, it counts as excluded
    // and takes no place from another.
    RelativeScoringRow parked = car(32, 20.0);
    parked.not_in_world = true;
    rows.push_back(parked);
    const auto view = track_relative_neighbours(good_scope(), rows);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->omitted_rows, 12U);
    EXPECT_EQ(view->excluded_rows, 1U);
    ASSERT_EQ(view->rows.size(), 10U);
    // The order runs by signed arc: -100 m, -50 m, then 10 m to 80 m, so slot i holds car i - 1
    // from slot 2 on.
    EXPECT_EQ(view->rows[0].car_index, 30U);
    EXPECT_EQ(view->rows[1].car_index, 31U);
    for (std::size_t i = 2; i < 10; ++i) EXPECT_EQ(view->rows[i].car_index, i - 1);
    EXPECT_EQ(view->player_distance_m, 0.0);
}

TEST(TrackRelative, TiesAtOneDistanceAreOrderedByCarIndex) {
    const auto view = track_relative_neighbours(good_scope(), {player(0.0), car(7, 100.0), car(3, 100.0)});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rows[0].car_index, 3U);
    EXPECT_EQ(view->rows[1].car_index, 7U);
}

TEST(TrackRelative, RefusalsInTheirOrder) {
    using R = TrackRelativeReason;
    const std::vector<RelativeScoringRow> fine{player(0.0), car(1, 100.0)};
    struct Case {
        TrackRelativeScope scope;
        std::vector<RelativeScoringRow> rows;
        R reason;
    };
    auto scope = [](void (*change)(TrackRelativeScope&)) {
        TrackRelativeScope s = good_scope();
        change(s);
        return s;
    };
    RelativeScoringRow second_player = car(1, 100.0);
    second_player.is_player = true;
    // The distance of 0.0 would be in range; the unusable kind alone rules it out.
    RelativeScoringRow unplaced_player = player(0.0);
    unplaced_player.distance_kind = kDistanceUnusable;
    // Cases that break two things pin which check comes first: kernel output before session scope,
    // and session scope before freshness. A repeated car, a second player and a negative index
    // share one reason. A player at 1200 m on a 1000 m lap is refused, while the sides test
    // accepts 1000 m itself.
    const Case cases[] = {
        {TrackRelativeScope{}, fine, R::scoring_not_provided},
        {scope([](TrackRelativeScope& s) { s.kernel_output_matches_frame = false; s.session_scope_known = false; }), fine,
         R::scoring_scope_mismatch},
        {scope([](TrackRelativeScope& s) { s.session_scope_known = false; s.frame_fresh = false; }), fine, R::session_scope_unknown},
        {scope([](TrackRelativeScope& s) { s.scoring_scope_matches = false; }), fine, R::scoring_scope_mismatch},
        {scope([](TrackRelativeScope& s) { s.frame_fresh = false; }), fine, R::scoring_stale},
        {scope([](TrackRelativeScope& s) { s.kernel_scoring_current = false; }), fine, R::scoring_stale},
        {scope([](TrackRelativeScope& s) { s.scoring_identity_known = false; }), fine, R::scoring_identity_unknown},
        {good_scope(), {player(0.0), car(1, 100.0), car(1, 200.0)}, R::scoring_identity_unknown},
        {good_scope(), {player(0.0), second_player}, R::scoring_identity_unknown},
        {good_scope(), {player(0.0), car(-1, 100.0)}, R::scoring_identity_unknown},
        {scope([](TrackRelativeScope& s) { s.kernel_player_car = 1; }), fine, R::scoring_identity_unknown},
        {good_scope(0.5), fine, R::track_length_unknown},
        {good_scope(150000.0), fine, R::track_length_unknown},
        {scope([](TrackRelativeScope& s) { s.track_length_m.reset(); }), fine, R::track_length_unknown},
        {good_scope(), {unplaced_player, car(1, 100.0)}, R::player_position_unknown},
        {good_scope(), {player(1200.0), car(1, 100.0)}, R::player_position_unknown},
        {good_scope(), {player(0.0)}, R::no_observed_neighbors},
    };
    for (const Case& c : cases) {
        const auto view = track_relative_neighbours(c.scope, c.rows);
        ASSERT_FALSE(view) << track_relative_reason_text(c.reason);
        EXPECT_EQ(view.error(), c.reason) << track_relative_reason_text(view.error());
    }
}

TEST(TrackRelative, RowsCarryWhatTheScoringRowPublishesAndNothingElse) {
    RelativeScoringRow unknown_laps = car(1, 100.0);
    unknown_laps.laps_tag = 2;
    unknown_laps.laps_reason = 7;
    unknown_laps.pit_road = PitRoadStatus::absent;
    unknown_laps.pit_value = 9;
    unknown_laps.position_tag = 2;
    const TrackRelativeRow row = only_neighbour({player(0.0), unknown_laps});
    EXPECT_EQ(row.completed_lap_counter_delta, (LapDifference{3, 0, 7}));
    EXPECT_EQ(row.pit_road, (PitRoadObservation{PitRoadStatus::absent, false, 9}));
    EXPECT_EQ(row.position_kind, 1);
    EXPECT_FALSE(row.last_lap.available());

    // A counter of 100001 is refused even though its tag is the one for a known count; the
    // difference then carries reason 4 and a zero in place of 99998.
    RelativeScoringRow too_many_laps = car(1, 100.0, 100001);
    EXPECT_EQ(only_neighbour({player(0.0), too_many_laps}).completed_lap_counter_delta, (LapDifference{3, 0, 4}));
}

TEST(LapSeconds, ValidatedLapTimes) {
    struct Case {
        std::uint8_t tag;
        float seconds;
        ValidatedLap expected;
    };
    // Zero and -1 share reason 5, -2 and 3600.5 get 4 and NaN gets 3; in these cases the tag turns
    // to 2 and the seconds to 0. Exactly 3600 still passes. A tag of 4 stays as it is, but its 12
    // seconds are dropped.
    const Case cases[] = {
        {0, 92.5f, {0, 92.5f, 0}},   {1, 3600.0f, {1, 3600.0f, 0}},     {0, 0.0f, {2, 0.0f, 5}},
        {0, -1.0f, {2, 0.0f, 5}},    {0, -2.0f, {2, 0.0f, 4}},          {0, 3600.5f, {2, 0.0f, 4}},
        {0, NAN, {2, 0.0f, 3}},      {4, 12.0f, {4, 0.0f, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_lap_seconds(c.tag, c.seconds), c.expected) << c.seconds;
}

// The closest eight a side are picked from the cars' places before their rows
// are made: a field with ties, cars at the player's place, at half a lap and
// past the table of first places gives the cars a whole sort of full rows
// keeps, each with the row it has as the only neighbour.
TEST(TrackRelative, TheKeptRowsAreThoseOfAWholeSortOfTheField) {
    std::mt19937 random(11);
    for (int field = 0; field < 50; ++field) {
        std::vector<RelativeScoringRow> rows{player(static_cast<double>(random() % 1000), 4)};
        const double pd = rows[0].lap_distance_m;
        const std::uint32_t cars = 1 + random() % 63;
        for (std::uint32_t i = 1; i <= cars; ++i) {
            const std::uint32_t pick = random() % 6;
            // One pick in six puts a car at the player's place and one at half a lap, where fmod
            // brings 700 + 500 back to 200. The rest share 40 places 25 m apart, which makes ties
            // common in a large field.
            const double d = pick == 0   ? pd
                             : pick == 1 ? std::fmod(pd + kLap / 2.0, kLap)
                                         : static_cast<double>(random() % 40) * 25.0;
            // Indices go up in sevens to at most 441, so they are unique, miss the player's 0 and
            // differ from the row's place in the vector.
            RelativeScoringRow row = car(static_cast<std::int32_t>(i * 7), d, 2 + random() % 4);
            row.last_lap_s = 80.0f + static_cast<float>(random() % 100) / 10.0f;
            row.last_lap_tag = 0;
            if (random() % 9 == 0) row.not_in_world = true;
            rows.push_back(row);
        }
        const auto view = track_relative_neighbours(good_scope(), rows);
        // What a whole sort of every eligible car keeps, each side by distance then car.
        std::vector<std::pair<double, std::uint32_t>> ahead;
        std::vector<std::pair<double, std::uint32_t>> behind;
        std::uint64_t excluded = 0;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (rows[i].not_in_world) {
                ++excluded;
                continue;
            }
            // With a single neighbour the limit of eight has no say, so this gives the car's arc
            // independently of the selection. Zero and half a lap are not negative and so count as
            // ahead.
            const TrackRelativeRow alone = only_neighbour({rows[0], rows[i]});
            (alone.shortest_arc_m >= 0.0 ? ahead : behind)
                .emplace_back(alone.shortest_arc_m, static_cast<std::uint32_t>(rows[i].car_index));
        }
        // When the draw took the whole field out of the world there is nobody to show, and the
        // function answers with a refusal.
        if (ahead.empty() && behind.empty()) {
            EXPECT_FALSE(view);
            continue;
        }
        ASSERT_TRUE(view) << field;
        std::vector<std::pair<double, std::uint32_t>> kept;
        std::uint64_t omitted = 0;
        for (auto* side : {&ahead, &behind}) {
            // Arcs behind are negative, so the nearest is found by absolute value: -50 comes
            // before -100.
            std::ranges::sort(*side, [](const auto& a, const auto& b) {
                return std::abs(a.first) != std::abs(b.first) ? std::abs(a.first) < std::abs(b.first)
                                                              : a.second < b.second;
            });
            // The comparison before the subtraction matters, as the size is unsigned: 11 cars give
            // 3, but 5 would wrap to a huge number.
            omitted += side->size() > 8 ? side->size() - 8 : 0;
            kept.insert(kept.end(), side->begin(), side->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(side->size(), 8)));
        }
        // Pairs sort by signed arc and then by car, which turns the two nearest-first lists into
        // the order of the view, furthest behind first.
        std::ranges::sort(kept);
        EXPECT_EQ(view->omitted_rows, omitted) << field;
        EXPECT_EQ(view->excluded_rows, excluded) << field;
        ASSERT_EQ(view->rows.size(), kept.size()) << field;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const TrackRelativeRow& got = view->rows[k];
            ASSERT_EQ(got.car_index, kept[k].second) << field << " " << k;
            const auto source = std::ranges::find(rows, static_cast<std::int32_t>(got.car_index),
                                                  &RelativeScoringRow::car_index);
            EXPECT_EQ(got, only_neighbour({rows[0], *source})) << field << " " << k;
        }
    }
}

}  // namespace relative_test
}  // namespace zv::readout
