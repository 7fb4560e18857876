// Standings rows on hand-built snapshots: ordering by position, results and
// best laps, race-progress order, the rows a widget shows in one and several
// classes, and intervals with the debounced lapped state.

#include "readout/frame/runtime_scoring.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace scoring_test {

// Position 0 stands for a car without a position, so scored(5, 0) builds an unranked row. The
// defaults leave laps and distance equal across cars for tests where only the position matters.
ScoringRow scored(std::uint32_t car, std::uint32_t position, std::uint32_t laps = 2, double distance = 100.0) {
    ScoringRow row = testing::row_on_track(car, laps, distance);
    row.position = position;
    return row;
}

// Keeps the rows' order, so one comparison with a literal list checks both which cars are present
// and how they are sorted.
std::vector<std::uint32_t> cars_of(const std::vector<StandingsRow>& rows) {
    std::vector<std::uint32_t> cars;
    for (const StandingsRow& r : rows) cars.push_back(r.car_index);
    return cars;
}

std::vector<std::uint32_t> positions_of(const std::vector<StandingsRow>& rows) {
    std::vector<std::uint32_t> positions;
    for (const StandingsRow& r : rows) positions.push_back(r.position);
    return positions;
}

// The rows go in shuffled. Cars 1 and 3 have positions and lead; car 8 follows because it alone
// has a result; then car 6 with 90.0 beats car 5 with 91.0, and car 7, with neither, closes the
// list.
TEST(StandingsRows, RankedByPositionThenUnrankedByResultsBestLapAndCar) {
    StandingsInputs inputs;
    inputs.per_car.resize(10);
    inputs.per_car[5].best_lap_s = 91.0f;
    inputs.per_car[6].best_lap_s = 90.0f;
    // Each result is a car and its place. The place only ranks car 8 among the unranked cars: its
    // row ends up numbered 3, its place in the built list, and not 4.
    inputs.results = {{8, 4}};
    TimingRosterEntry porsche;
    porsche.car_idx = 3;
    porsche.car_path = "porsche911gt3r";
    inputs.roster = TimingRoster{porsche};
    const std::vector<ScoringRow> rows{scored(5, 0), scored(3, 2), scored(6, 0), scored(1, 1), scored(7, 0),
                                       scored(8, 0)};
    const auto built = build_standings_rows(rows, inputs);
    ASSERT_TRUE(built);
    EXPECT_EQ(cars_of(*built), (std::vector<std::uint32_t>{1, 3, 8, 6, 5, 7}));
    EXPECT_EQ(positions_of(*built), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE((*built)[3].unranked);
    // The make comes from the roster entry's car path, so car 3 has one and car 1, which is not in
    // the roster, has none.
    EXPECT_EQ((*built)[1].make, "POR");
    EXPECT_FALSE((*built)[0].make);
    EXPECT_EQ((*built)[3].best_lap_s, 90.0f);

    // Rows sharing a non-zero position make the whole build fail; no partial list comes back.
    // Position 0 may repeat, as the four unranked cars above show.
    EXPECT_FALSE(build_standings_rows({scored(1, 5), scored(2, 5)}, inputs)) << "two cars in fifth";
}

// Car 1 carries a lap count and a distance too large to accept, car 2 has both marked as unusable.
// The rows stay in the list either way; only the affected fields turn into kind 3, and for car 1
// the reason is checked as well.
TEST(StandingsRows, RowFieldsKeepOnlyWhatIsPublished) {
    ScoringRow far = scored(1, 1, 100001, 200000.0);
    far.last_lap_tag = 0;
    far.last_lap_s = -1.0f;
    far.pit_road = PitRoadStatus::absent;
    ScoringRow no_laps = scored(2, 2);
    no_laps.laps_tag = 2;
    no_laps.distance_kind = kDistanceUnusable;
    const auto built = build_standings_rows({far, no_laps}, StandingsInputs{});
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)[0].distance_kind, 3);
    EXPECT_EQ((*built)[0].distance_reason, 4);
    EXPECT_EQ((*built)[0].laps_kind, 3);
    EXPECT_EQ((*built)[0].laps_reason, 4);
    EXPECT_EQ((*built)[0].last_lap.reason, 5);
    EXPECT_EQ((*built)[0].in_pits.status, PitRoadStatus::absent);
    EXPECT_EQ((*built)[1].laps_kind, 3);
    EXPECT_EQ((*built)[1].distance_kind, 3);
    EXPECT_EQ((*built)[1].tyre, TyreClass::other);
}

// On a 1000 m lap car 1 is at 3.1 laps and car 2 at 3.9, so they swap. Car 4 would lead with
// 3.999, but a row without a position takes no part in the reordering and stays last. The
// positions are then numbered afresh from 1.
TEST(StandingsRows, RaceProgressReordersRankedRowsAndKeepsUnrankedOnes) {
    const std::vector<ScoringRow> rows{scored(1, 1, 3, 100.0), scored(2, 2, 3, 900.0), scored(3, 3, 2, 950.0),
                                       scored(4, 0, 3, 999.0)};
    const auto built = build_standings_rows(rows, StandingsInputs{});
    ASSERT_TRUE(built);
    const CarTimingTracker tracker;
    // The copy keeps every row at its index, so the row_index stored in the built rows still
    // refers to the same car after car 3 loses its distance.
    std::vector<ScoringRow> snapshot = rows;
    snapshot[2].distance_kind = kDistanceUnusable;  // no progress for car 3
    const auto ordered = order_by_progress(std::vector<StandingsRow>(*built), snapshot, tracker, 1000.0);
    EXPECT_EQ(cars_of(ordered), (std::vector<std::uint32_t>{2, 1, 3, 4}));
    EXPECT_EQ(positions_of(ordered), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// The ranked rows are placed by their positions and only the unranked ones
// sorted; the race-progress order sorts nearly ordered rows by insertion. On
// fields of scattered positions, unranked cars with and without results and
// best laps, and progress in any order (ties among them), both give what a
// stable sort by the rules gives.
TEST(StandingsRows, PlacedAndInsertionOrdersAgreeWithAStableSortByTheRules) {
    // The fixed seed gives the same number sequence on every run, so the field number printed by a
    // failure can be reached again with the same standard library.
    std::mt19937 random(23);
    for (int field = 0; field < 300; ++field) {
        StandingsInputs inputs;
        inputs.per_car.resize(128);
        std::vector<ScoringRow> rows;
        // A shuffled pool of 256 distinct positions, of which each car takes the one at its own
        // index. Positions are therefore scattered with gaps but never repeated, which matters
        // because a repeated one would make the build fail.
        std::vector<std::uint32_t> free_positions(256);
        for (std::uint32_t p = 0; p < 256; ++p) free_positions[p] = p + 1;
        std::ranges::shuffle(free_positions, random);
        const std::uint32_t cars = 1 + random() % 60;
        for (std::uint32_t car = 0; car < cars; ++car) {
            const std::uint32_t position = random() % 4 == 0 ? 0 : free_positions[car];
            // Laps and distances that put progress near the positions' order, or far from it.
            const std::uint32_t laps = field % 3 == 0 ? random() % 3 : 300 - std::min<std::uint32_t>(position, 299) / 30;
            // Distances are quarters of the 1000 m lap, which doubles hold exactly, so equal
            // progress really compares equal. A car on position 95 in a field whose number is not
            // a multiple of three has 300 - 95 / 30 = 297 laps; at 500 m its progress is 297.5.
            rows.push_back(scored(car, position, laps, static_cast<double>(random() % 4) * 250.0));
            // Only three different best laps and five different result places are dealt out, so
            // ties are frequent and the later rules of the comparison get exercised.
            if (random() % 3 == 0) inputs.per_car[car].best_lap_s = 90.0f + static_cast<float>(random() % 3);
            if (position == 0 && random() % 3 == 0) inputs.results.emplace_back(car, 1 + random() % 5);
        }
        const auto built = build_standings_rows(rows, inputs);
        ASSERT_TRUE(built);

        // Sorts indices rather than rows, so the reference leaves the input untouched for the
        // progress check further down.
        std::vector<std::size_t> expected(rows.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        const auto result_of = [&](std::uint32_t car) -> std::optional<std::uint32_t> {
            for (const auto& [c, p] : inputs.results) {
                if (c == car) return p;
            }
            return std::nullopt;
        };
        const auto best_of = [&](std::uint32_t car) { return inputs.per_car[car].best_lap_s; };
        // Positioned cars come first, by position. Among the others a result beats none and a
        // lower place wins; two cars with equal places, or both without a result, fall through to
        // the best lap, and then to the car index. Car indices are unique here, so no two rows
        // compare equal.
        std::ranges::stable_sort(expected, [&](std::size_t ia, std::size_t ib) {
            const ScoringRow& a = rows[ia];
            const ScoringRow& b = rows[ib];
            if ((a.position == 0) != (b.position == 0)) return a.position != 0;
            if (a.position != 0) return a.position < b.position;
            const auto ra = result_of(a.car_index);
            const auto rb = result_of(b.car_index);
            if (ra && rb && *ra != *rb) return *ra < *rb;
            if (ra.has_value() != rb.has_value()) return ra.has_value();
            const auto ba = best_of(a.car_index);
            const auto bb = best_of(b.car_index);
            if (ba.has_value() != bb.has_value()) return ba.has_value();
            if (ba && *ba != *bb) return *ba < *bb;
            return a.car_index < b.car_index;
        });
        std::vector<std::uint32_t> expected_cars;
        for (const std::size_t i : expected) expected_cars.push_back(rows[i].car_index);
        ASSERT_EQ(cars_of(*built), expected_cars) << field;

        const CarTimingTracker tracker;
        // Works on a copy because the built list is read again below to form the expected progress
        // order.
        const auto ordered = order_by_progress(std::vector<StandingsRow>(*built), rows, tracker, 1000.0);
        std::vector<std::size_t> ranked;
        for (std::size_t i = 0; i < built->size(); ++i) {
            if (!(*built)[i].unranked) ranked.push_back(i);
        }
        // Progress in laps: 2 completed laps and 750 m give 2.75. The divisor has to match the lap
        // length handed to order_by_progress, or the two orders would differ.
        const auto progress = [&](std::size_t i) {
            const ScoringRow& row = rows[(*built)[i].row_index];
            return static_cast<double>(row.completed_laps) + row.lap_distance_m / 1000.0;
        };
        // The sort must be stable: cars level on progress keep their order by position, and that
        // is part of what the insertion order is checked against.
        std::ranges::stable_sort(ranked, [&](std::size_t a, std::size_t b) { return progress(a) > progress(b); });
        std::vector<std::uint32_t> by_progress;
        for (const std::size_t i : ranked) by_progress.push_back((*built)[i].car_index);
        // Unranked rows follow all ranked ones in the order they were built, whatever their
        // progress.
        for (const StandingsRow& row : *built) {
            if (row.unranked) by_progress.push_back(row.car_index);
        }
        ASSERT_EQ(cars_of(ordered), by_progress) << field;
    }
}

TEST(StandingsSelection, OneClassAroundThePlayer) {
    std::vector<SelectionRow> rows(60);
    for (auto& r : rows) r.class_id = 1;
    rows[22].is_player = true;
    // With a single class the mode has no effect. The player and the top three use 4 of the 40
    // places, and the remaining 36 split into 18 each side, from 22 - 18 = 4 to 22 + 18 = 40,
    // which leaves row 3 out.
    const auto chosen = select_standings_rows(rows, OtherClasses::podium);
    ASSERT_EQ(chosen.size(), 40U);
    // The player, the top three and eighteen neighbours each side: rows 0-2 and 4-40.
    std::vector<std::size_t> expected{0, 1, 2};
    for (std::size_t i = 4; i <= 40; ++i) expected.push_back(i);
    EXPECT_EQ(chosen, expected);

    // Without a player there is nothing to centre on, so the first 40 rows are taken from the top.
    std::vector<SelectionRow> nobody(50, SelectionRow{false, 1});
    const auto first = select_standings_rows(nobody, OtherClasses::all);
    ASSERT_EQ(first.size(), 40U);
    EXPECT_EQ(first.back(), 39U);
}

TEST(StandingsSelection, SixtyCarsInThreeClasses) {
    // Classes interleave: row i has class i % 3; the player is class 0 at row 45.
    std::vector<SelectionRow> rows(60);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].class_id = static_cast<std::uint32_t>(i % 3);
    rows[45].is_player = true;
    const auto contains = [](const std::vector<std::size_t>& v, std::size_t i) {
        return std::ranges::find(v, i) != v.end();
    };
    const auto podium = select_standings_rows(rows, OtherClasses::podium);
    EXPECT_EQ(podium.size(), 40U);
    // In turn: the player, the top three of its own class, the top three of class 1 and of class
    // 2, and the nearest classmate on either side of the player.
    for (const std::size_t i : {45U, 0U, 3U, 6U, 1U, 4U, 7U, 2U, 5U, 8U, 42U, 48U}) {
        EXPECT_TRUE(contains(podium, i)) << i;
    }
    const auto hide = select_standings_rows(rows, OtherClasses::hide);
    // Hiding other classes only puts them last in line and does not filter them. The 20 rows of
    // class 0 leave 20 places, which the other classes fill from the top down to row 29, so row 59
    // is out.
    EXPECT_EQ(hide.size(), 40U);
    // With "hide" every class-0 row comes before the other classes' rows,
    // which then fill in order from the top.
    for (std::size_t i = 0; i < 60; i += 3) EXPECT_TRUE(contains(hide, i)) << i;
    EXPECT_FALSE(contains(hide, 59U));
}

// The selection as a search that takes every candidate in turn and sorts at
// the end, against the one that stops when the list is full and reads its
// rows from a bit set: fields of one and several classes, with and without a
// player, over 256 rows too.
TEST(StandingsSelection, TheSelectionIsTheOneOfTakingEveryCandidateInTurn) {
    const auto searched = [](std::span<const SelectionRow> rows, OtherClasses mode) {
        std::vector<std::size_t> chosen;
        std::vector<bool> taken(rows.size(), false);
        // Every rule below goes through this one gate, which ignores a row already taken and
        // anything after the fortieth. The rules may therefore overlap freely, and their order
        // alone decides who gets the last places.
        const auto take = [&](std::size_t i) {
            if (i < rows.size() && !taken[i] && chosen.size() < 40) {
                taken[i] = true;
                chosen.push_back(i);
            }
        };
        const auto player = std::ranges::find_if(rows, &SelectionRow::is_player);
        if (player == rows.end()) {
            for (std::size_t i = 0; i < rows.size(); ++i) take(i);
            return chosen;
        }
        const std::size_t p = static_cast<std::size_t>(player - rows.begin());
        // A single row without a class switches class grouping off, and the whole field is then
        // treated as one class. It also makes the class_id dereference below valid, since multi
        // can only be true when every row has one.
        const bool all_classed = std::ranges::all_of(rows, [](const SelectionRow& r) { return r.class_id.has_value(); });
        const bool multi = all_classed && std::ranges::any_of(rows, [&](const SelectionRow& r) {
                               return r.class_id != player->class_id;
                           });
        std::vector<std::size_t> class_list;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!multi || rows[i].class_id == player->class_id) class_list.push_back(i);
        }
        // The other classes in order of first appearance, which is the order they are served in
        // within each rank.
        std::vector<std::uint32_t> others;
        for (const SelectionRow& r : rows) {
            if (multi && r.class_id != player->class_id && std::ranges::find(others, *r.class_id) == others.end()) {
                others.push_back(*r.class_id);
            }
        }
        // Goes rank by rank across the classes, so each class's first car is taken before any
        // class's second. A class with fewer cars than the rank simply adds nothing. The upper
        // bound is exclusive: 0 to 3 means the top three.
        const auto take_ranks = [&](std::size_t from, std::size_t to) {
            for (std::size_t rank = from; rank < to; ++rank) {
                for (const std::uint32_t cls : others) {
                    std::size_t seen = 0;
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        if (rows[i].class_id == cls && seen++ == rank) {
                            take(i);
                            break;
                        }
                    }
                }
            }
        };
        // The player goes first so that a full list can never push it out.
        take(p);
        for (std::size_t k = 0; k < 3 && k < class_list.size(); ++k) take(class_list[k]);
        if (multi && mode != OtherClasses::hide) take_ranks(0, 3);
        // The player's place within its own class, not within the full list; the neighbours below
        // are counted in class places. It is always found, because the player's own row passes the
        // class filter.
        const auto at = static_cast<std::size_t>(std::ranges::find(class_list, p) - class_list.begin());
        // Widens one step at a time, the car ahead before the car behind, so the car ahead wins
        // when one place is left. Testing at >= step first keeps the unsigned subtraction from
        // wrapping near the top.
        for (std::size_t step = 1; step < class_list.size(); ++step) {
            if (at >= step) take(class_list[at - step]);
            if (at + step < class_list.size()) take(class_list[at + step]);
        }
        // Only this mode continues past each other class's top three before the plain fill; ranks
        // 0 to 2 were already taken above.
        if (mode == OtherClasses::all && rows.size() > 3) take_ranks(3, rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) take(i);
        // Rows were chosen by priority, but the result is in list order.
        std::ranges::sort(chosen);
        return chosen;
    };
    std::mt19937 random(41);
    for (int field = 0; field < 400; ++field) {
        // Every tenth field has 257 to 316 rows, to go beyond 256; the rest have 0 to 89, so an
        // empty field and fields too small to fill the list can occur too.
        const std::size_t size = field % 10 == 0 ? 257 + random() % 60 : random() % 90;
        const std::uint32_t classes = 1 + random() % 4;
        std::vector<SelectionRow> rows(size);
        for (SelectionRow& r : rows) {
            // Even-numbered fields give every row a class. In odd ones about one row in 25 is left
            // without, which turns the grouping off for the whole field.
            if (random() % 25 != 0 || field % 2 == 0) r.class_id = static_cast<std::uint32_t>(random() % classes);
        }
        if (size > 0 && random() % 8 != 0) rows[random() % size].is_player = true;
        for (const OtherClasses mode : {OtherClasses::hide, OtherClasses::podium, OtherClasses::all}) {
            ASSERT_EQ(select_standings_rows(rows, mode), searched(rows, mode)) << field;
        }
    }
}

// The two progress values are in laps, the car in front first. A gap of one full lap or more
// counts as lapped, but an established state changes only on the second disagreeing frame in a
// row, so a gap hovering around one lap does not flicker.
TEST(StandingsIntervals, LappedCarsCountLapsAndTheLappedStateFlipsAfterTwoDisagreements) {
    CarTimingTracker tracker;
    tracker.frame_counter = 1;
    // The frame counter is set by hand before each call because the pair's state is stamped with
    // it; the calls depend on each other and cannot be reordered.
    const auto interval = [&](double a, double b) {
        return row_interval(tracker, IntervalEnd{0, 1, a, std::nullopt}, IntervalEnd{1, 2, b, std::nullopt}, true);
    };
    EXPECT_EQ(interval(5.0, 3.5), (RowInterval{2, 3, 1, 0.0})) << "1.5 laps behind shows as one lap";
    tracker.frame_counter = 2;
    EXPECT_EQ(interval(5.0, 2.9), (RowInterval{2, 3, 2, 0.0}));
    tracker.frame_counter = 3;
    EXPECT_EQ(interval(5.0, 4.5).kind, 2) << "the first disagreement keeps the lapped state";
    tracker.frame_counter = 4;
    EXPECT_EQ(interval(5.0, 4.5).kind, 4) << "the second flips it (no crossings to time it here)";
    tracker.frame_counter = 5;
    EXPECT_EQ(interval(5.0, 4.0), (RowInterval{4, 3, 0, 0.0})) << "exactly one lap: first disagreement";
    tracker.frame_counter = 6;
    EXPECT_EQ(interval(5.0, 4.0), (RowInterval{2, 3, 1, 0.0}));
    // Frames 7 and 8 are skipped. With a fresh stamp, a gap of 0.1 laps would be a first
    // disagreement and keep kind 2; here the old state is dropped and the new one applies
    // immediately.
    tracker.frame_counter = 9;
    EXPECT_EQ(interval(5.0, 4.9).kind, 4) << "a state not stamped for longer is replaced at once";

    // A row measured against itself is a zero interval, even with neither progress nor a best lap
    // to compute from.
    EXPECT_EQ(row_interval(tracker, IntervalEnd{3, 1, {}, {}}, IntervalEnd{3, 1, {}, {}}, true), (RowInterval{1, 3, 0, 0.0}));
}

// Intervals with each pair's state looked for where the last call left it,
// against the table searched every time: pairs that come and go (so that the
// kept places go stale), lapped states that flip, over many frames.
TEST(StandingsIntervals, AKeptPlaceOfThePairGivesTheSearchedState) {
    // Both trackers get identical calls and differ only in whether a kept place is passed in, so
    // any difference in result or state comes from the hint.
    CarTimingTracker hinted;
    CarTimingTracker searched;
    // One kept place per car, not per pair. When a car's partner changes, the place still belongs
    // to the previous pair and has to be recognised as wrong.
    std::array<std::uint32_t, 16> hints{};
    std::mt19937 random(5);
    for (std::uint32_t frame = 1; frame < 400; ++frame) {
        hinted.frame_counter = frame;
        searched.frame_counter = frame;
        const std::uint32_t leader = random() % 3;
        for (std::uint32_t car = 0; car < 16; ++car) {
            // Leaves out about one car in five, so some pairs go unstamped for a while and become
            // candidates for pruning.
            if (random() % 5 == 0) continue;
            // The partner is either the frame's leader or the previous car, where (0 + 15) % 16
            // makes car 15 the one before car 0.
            const std::uint32_t ahead = random() % 2 == 0 ? leader : (car + 15) % 16;
            // Progress runs from 10.0 to 13.9 laps, so gaps fall on both sides of one lap, and the
            // car behind may even be further along.
            const double a = 10.0 + static_cast<double>(random() % 40) / 10.0;
            const double b = 10.0 + static_cast<double>(random() % 40) / 10.0;
            const IntervalEnd front{0, ahead, a, std::nullopt};
            const IntervalEnd back{1 + car, car, b, std::nullopt};
            ASSERT_EQ(row_interval(hinted, front, back, true, &hints[car]), row_interval(searched, front, back, true))
                << frame << " " << car;
        }
        // Pruning is not told about the hints, so the kept places may no longer match the table
        // afterwards.
        if (frame % 7 == 0) {
            prune_pair_states(hinted);
            prune_pair_states(searched);
        }
        // Equal sizes are checked first because the loop below only tests the end of the hinted
        // table while advancing both iterators. Comparing the stored states also catches a
        // divergence that has not yet changed an interval.
        ASSERT_EQ(hinted.pair_states.size(), searched.pair_states.size()) << frame;
        for (auto h = hinted.pair_states.begin(), s = searched.pair_states.begin(); h != hinted.pair_states.end();
             ++h, ++s) {
            ASSERT_EQ(h->first, s->first) << frame;
            ASSERT_EQ(h->second.lapped, s->second.lapped) << frame;
            ASSERT_EQ(h->second.disagreements, s->second.disagreements) << frame;
            ASSERT_EQ(h->second.frame_stamp, s->second.frame_stamp) << frame;
        }
    }
}

// Outside a race the interval is the second car's best lap minus the first's: 90.5 - 90.0 = 0.5. A
// car in front with the slower best lap gives kind 4 and no negative time, as does a missing lap.
TEST(StandingsIntervals, BestLapDifferenceOutsideARace) {
    CarTimingTracker tracker;
    const auto interval = [&](std::optional<float> a, std::optional<float> b) {
        return row_interval(tracker, IntervalEnd{0, 1, std::nullopt, a}, IntervalEnd{1, 2, std::nullopt, b}, false);
    };
    EXPECT_EQ(interval(90.0f, 90.5f), (RowInterval{1, 3, 0, 0.5}));
    EXPECT_EQ(interval(90.5f, 90.0f).kind, 4);
    EXPECT_EQ(interval(90.0f, std::nullopt).kind, 4);
}

}  // namespace scoring_test
}  // namespace zv::readout

namespace zv::readout {
namespace labels_rows_test {

// The surrounding spaces go before the cut to 40, so they use up none of the name's length. A
// rating of 0 and a short name made only of spaces count as not given.
TEST(RowLabels, IdentityTextsAreTrimmedCutAndCheckedForm) {
    TimingRosterEntry entry;
    entry.user_name = "  " + std::string(45, 'x') + "  ";
    entry.car_number = " 42 ";
    entry.class_colour = 0x2eb86c;
    entry.irating = 0;
    entry.class_short_name = "   ";
    entry.license = "A 4.25";
    const LabelRecord label = build_identity_texts(entry);
    EXPECT_EQ(label.driver_name, std::string(40, 'x'));
    EXPECT_EQ(label.car_number, "42");
    EXPECT_EQ(label.class_colour, "#2EB86C");
    EXPECT_FALSE(label.irating);
    EXPECT_FALSE(label.class_short_name);
    EXPECT_EQ(label.licence, "A 4.25");

    // In order: no space, one decimal, an unknown letter, three digits before the point, three
    // decimals, and again no space. The accepted form has one space, one or two digits, a point
    // and exactly two decimals.
    for (const char* bad : {"A4.25", "A 4.2", "X 4.25", "A 123.45", "A 4.256", "WC4.00"}) {
        entry.license = bad;
        EXPECT_FALSE(build_identity_texts(entry).licence) << bad;
    }
    for (const char* good : {"WC 12.00", "R 0.01", "P 3.50"}) {
        entry.license = good;
        EXPECT_EQ(build_identity_texts(entry).licence, good);
    }
    // One more than 0xFFFFFF, the largest value six hex digits can show, so no colour is given.
    entry.class_colour = 0x1000000;
    EXPECT_FALSE(build_identity_texts(entry).class_colour);
    // The name has 3 + 1 + 39 = 43 characters and is cut to 40. The accented letter takes two
    // bytes in UTF-8, hence 41 bytes: the limit counts characters, not bytes.
    entry.user_name = "Jos\xC3\xA9" + std::string(39, 'e');
    EXPECT_EQ(build_identity_texts(entry).driver_name->size(), 41U) << "the accented letter stays whole";
}

// The tables have 128 places indexed by car index. Car 200 lies outside and is left out without
// growing them.
TEST(RowLabels, RosterTablesFollowTheRoster) {
    RosterTables tables;
    TimingRosterEntry a;
    a.car_idx = 3;
    a.car_path = "bmwm4gt3";
    a.user_name = "Ana";
    TimingRosterEntry far = a;
    far.car_idx = 200;
    refresh_roster_tables(tables, TimingRoster{a, far});
    EXPECT_EQ(tables.makes[3], "BMW");
    EXPECT_EQ(tables.labels[3]->driver_name, "Ana");
    EXPECT_EQ(tables.labels.size(), 128U);

    // The same car under a new name has to replace the label already stored, as when drivers swap.
    a.user_name = "Bea";
    refresh_roster_tables(tables, TimingRoster{a});
    EXPECT_EQ(tables.labels[3]->driver_name, "Bea");
    // Losing the roster clears the stored texts and makes, so nothing from the previous one
    // lingers.
    refresh_roster_tables(tables, std::nullopt);
    EXPECT_FALSE(tables.labels[3]);
    EXPECT_FALSE(tables.makes[3]);
}

}  // namespace labels_rows_test
}  // namespace zv::readout

namespace zv::readout {
namespace native_standings_test {

// A scope that passes every check. Tests start from it and spoil one thing at a time, so that a
// refusal can be traced to that one change.
StandingsScope ready(std::uint32_t player) {
    StandingsScope scope;
    scope.scoring_provided = true;
    scope.record_matches_frame = true;
    scope.race_session_state = true;
    scope.record_stale = false;
    scope.leases_current = true;
    scope.player_car = player;
    return scope;
}

// Car indices start at 0 and positions at 1, so the player on position 23 is car 22. The scope has
// to name that same car, which is why ready(22) goes with field(25, 23).
std::vector<ScoringRow> field(std::uint32_t cars, std::uint32_t player_position) {
    std::vector<ScoringRow> rows;
    for (std::uint32_t car = 0; car < cars; ++car) {
        ScoringRow row = testing::row_on_track(car, 3, 10.0 * car);
        row.position = car + 1;
        row.is_player = car + 1 == player_position;
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::uint32_t> positions(const StandingsWindow& w) {
    std::vector<std::uint32_t> out;
    for (const StandingsRow& r : w.rows) out.push_back(r.position);
    return out;
}

TEST(NativeStandings, TopTenAndTenAroundThePlayer) {
    // Ten rows centred on position 23 would run past 25, so the window moves up to 16-25 and stays
    // ten long. Near the front it moves down to 1-10 in the same way, and a field of four is shown
    // whole.
    const auto late = native_standings(ready(22), field(25, 23), StandingsInputs{});
    ASSERT_TRUE(late);
    EXPECT_EQ(positions(late->top), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(late->top.omitted, 15U);
    EXPECT_EQ(positions(late->around_player), (std::vector<std::uint32_t>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(late->around_player.omitted, 15U);

    const auto early = native_standings(ready(1), field(25, 2), StandingsInputs{});
    ASSERT_TRUE(early);
    EXPECT_EQ(positions(early->around_player).front(), 1U);
    EXPECT_EQ(positions(early->around_player).back(), 10U);

    const auto small = native_standings(ready(2), field(4, 3), StandingsInputs{});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->around_player.rows.size(), 4U);
    EXPECT_EQ(small->top.omitted, 0U);
}

// Each case must give its own reason, and where two faults are present the earlier check decides.
TEST(NativeStandings, RefusalsInTheirOrder) {
    using R = StandingsReason;
    auto twice_fifth = field(6, 1);
    twice_fifth[5].position = 5;
    auto two_players = field(6, 1);
    two_players[3].is_player = true;
    // Cars 2 and 4 now share index 2, so a car index no longer identifies a single row.
    auto repeated = field(6, 1);
    repeated[4].car_index = 2;
    struct Case {
        StandingsScope scope;
        std::vector<ScoringRow> rows;
        R reason;
    };
    // Plain scopes built ahead: g++ 12 fails on generic lambdas inside this aggregate list at -O2.
    const auto changed = [](void (*change)(StandingsScope&)) {
        StandingsScope s = ready(0);
        change(s);
        return s;
    };
    // Both faults are set on purpose: outdated leases alone give scoring_stale, so getting the
    // mismatch shows that it is checked first.
    const StandingsScope mismatched = changed([](StandingsScope& s) {
        s.record_matches_frame = false;
        s.leases_current = false;
    });
    const StandingsScope not_racing = changed([](StandingsScope& s) { s.race_session_state = false; });
    const StandingsScope stale_record = changed([](StandingsScope& s) { s.record_stale = true; });
    const StandingsScope old_leases = changed([](StandingsScope& s) { s.leases_current = false; });
    const StandingsScope no_player = changed([](StandingsScope& s) { s.player_car.reset(); });
    // ready(3) is refused because the scope names car 3 while the rows mark car 0 as the player.
    // The shared fifth place is refused here as well, under the same reason as an unclear player
    // or a repeated car.
    const Case cases[] = {
        {StandingsScope{}, field(6, 1), R::scoring_not_provided},
        {mismatched, field(6, 1), R::scoring_scope_mismatch},
        {not_racing, field(6, 1), R::scoring_stale},
        {stale_record, field(6, 1), R::scoring_stale},
        {old_leases, field(6, 1), R::scoring_stale},
        {ready(0), {}, R::scoring_identity_unknown},
        {ready(0), repeated, R::scoring_identity_unknown},
        {ready(0), two_players, R::scoring_identity_unknown},
        {ready(3), field(6, 1), R::scoring_identity_unknown},
        {no_player, field(6, 1), R::scoring_identity_unknown},
        {ready(0), twice_fifth, R::scoring_identity_unknown},
    };
    for (const Case& c : cases) {
        const auto lists = native_standings(c.scope, c.rows, StandingsInputs{});
        // Stops the test if lists came back, because error() may only be read after a refusal.
        ASSERT_FALSE(lists) << static_cast<int>(c.reason);
        EXPECT_EQ(lists.error(), c.reason);
    }
}

}  // namespace native_standings_test
}  // namespace zv::readout
