// The class-neighbour view of a field driven through the timing tracker, its
// re-check against later frames, and the call-out view of the published gaps.

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "readout/frame/runtime_gaps.hpp"
#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace class_gaps_test {

// Drives a five-car field through a CarTimingTracker at 10 Hz, then checks what is derived from
// it: gaps to the class neighbours, their re-check against a later frame, the call-out view and
// the list of class competitors. Field owns the inputs and must be run before a view is asked for,
// since the snapshot and the tracker are filled frame by frame. Published adds a slot holding a
// view taken after 5 s, while its field can still change, so old and new facts can be set against
// one another. The failure tables build a fresh fixture per case and alter it after the run,
// leaving the tracker's history undisturbed.
constexpr double kLap = 2000.0;
// Snapshot, frame identity and view inputs share this id; cases that write 4 or 9 into the
// snapshot break the match.
constexpr std::uint32_t kSession = 3;

// Five cars at 50 m/s at 10 Hz. The player (car 0) runs second in class 2:
// car 1 leads him by 1.25 s with car 3 of class 5 between them, car 2 follows
// him by 0.8 s, car 4 is a lap down, last in class.
struct Field {
    CarTimingTracker tracker;
    // Optional so that a case can take the roster away altogether.
    std::optional<TimingRoster> roster;
    double t = 20.0;
    // Metres since the start, indexed by car. At 50 m/s car 1's lead of 62.5 m is 1.25 s and car
    // 2's 40 m deficit is 0.8 s; car 4 is 2100 m back, which is 1.05 laps of 2000 m.
    std::array<double, 5> at{2400.0, 2462.5, 2360.0, 2430.0, 300.0};
    std::vector<ScoringRow> rows;
    // A row reads car, player flag, ranked flag, class and place in class. These places are set by
    // hand and do not follow from the positions, so a test can make them contradict the road.
    std::vector<ClassTimingRow> timing{{0, true, true, 2, 2}, {1, false, true, 2, 1}, {2, false, true, 2, 3},
                                       {3, false, true, 5, 1}, {4, false, true, 2, 4}};
    ScoringSnapshot snapshot;

    // The tracker gets the roster's session identity and an open competition gate before the first
    // frame, so run() never feeds it a frame without them.
    Field() {
        roster = TimingRoster{};
        for (std::uint32_t car = 0; car < 5; ++car) {
            roster->push_back(testing::keyed_entry(car, static_cast<std::int32_t>(100 + car), 4, car == 3 ? 5 : 2));
        }
        tracker.session_identity = timing_session_of(*roster);
        set_competition_gate(tracker, true);
    }
    void run(double seconds) {
        // Rounding instead of truncating keeps the step count right when seconds * 10 lands just
        // below a whole number.
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) {
            t += 0.1;
            for (double& x : at) x += 5.0;
            // Rows are rebuilt for each frame; without the clear, a car would appear once per
            // frame already run.
            rows.clear();
            for (std::uint32_t car = 0; car < at.size(); ++car) {
                // Splits the running distance into whole laps and metres into the lap: 2650 m
                // becomes lap 1 at 650 m.
                const double lap = std::floor(at[car] / kLap);
                ScoringRow row = testing::row_on_track(car, static_cast<std::uint32_t>(lap), at[car] - lap * kLap);
                row.is_player = car == 0;
                rows.push_back(row);
            }
            snapshot = testing::snapshot_at(t, rows, kLap);
            snapshot.scoring_session_id = kSession;
            // The tracker sees every 0.1 s step, not just the final positions, so it has a history
            // to time gaps from when run() returns.
            update_car_timing(tracker, TimingFrameIdentity{1, 2, 0, kSession}, snapshot, roster);
        }
    }
    // Built from the members as they stand at the call, so edits made after run() take effect
    // while the tracker keeps its history. The lease's 10 comes back as the view's offset_ms.
    ClassNeighbourInputs inputs(bool competition = true) const {
        return ClassNeighbourInputs{snapshot,       roster, timing, tracker, kSession, LiveStamps{{1, 2, 3}},
                                    GapHoldLease{10, 500}, competition};
    }
};

TEST(ClassNeighbourView, GapsToTheClassNeighboursInRaceOrder) {
    Field field;
    field.run(5.0);
    const auto view = class_neighbour_view(field.inputs());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->player_car, 0U);
    EXPECT_EQ(view->class_id, 2U);
    EXPECT_EQ(view->state, kClassGapStateReady);
    EXPECT_EQ(view->hold_limit_ms, 200U) << "the lease's 500 ms capped";
    EXPECT_EQ(view->offset_ms, 10U);
    ASSERT_TRUE(view->readings[0]);
    const ClassNeighbourReading& ahead = *view->readings[0];
    EXPECT_EQ(ahead.kind, ClassReadingKind::seconds);
    EXPECT_EQ(ahead.neighbour_car, 1U) << "the class-5 car in between is not a class neighbour";
    // The tolerance covers the half millisecond that rounding can add, plus a little timing error.
    EXPECT_NEAR(ahead.gap_s, 1.25, 0.0015);
    // An exact comparison: the gap must be the very double that this rounding yields.
    EXPECT_EQ(ahead.gap_s, std::round(ahead.gap_s * 1000.0) / 1000.0) << "rounded to the millisecond";
    // Direction 1 marks the car ahead, in readings[0], and 0 the car behind, in readings[1].
    EXPECT_EQ(ahead.direction, 1);
    ASSERT_TRUE(view->readings[1]);
    EXPECT_EQ(view->readings[1]->neighbour_car, 2U);
    EXPECT_NEAR(view->readings[1]->gap_s, 0.8, 0.0015);
    EXPECT_EQ(view->readings[1]->direction, 0);

    // The flag changes the state but does not withhold the view.
    EXPECT_EQ(class_neighbour_view(field.inputs(false))->state, 2) << "not ready without the competition flag";

    // Car 4, a lap down, behind the player in class once car 2 is out of the way.
    field.timing[2].class_position = 9;
    // With car 2 moved to place 9, car 4 at place 3 comes next after the player's 2. It is 1.05
    // laps back, so the reading gives 1 whole lap instead of seconds.
    field.timing[4].class_position = 3;
    const auto lapped = class_neighbour_view(field.inputs());
    ASSERT_TRUE(lapped && lapped->readings[1]);
    EXPECT_EQ(lapped->readings[1]->kind, ClassReadingKind::laps);
    EXPECT_EQ(lapped->readings[1]->laps, 1U);
    EXPECT_EQ(lapped->readings[1]->neighbour_car, 4U);
}

TEST(ClassNeighbourView, NoneOrNoSideWhenTheFieldIsNotClear) {
    struct Case {
        const char* what;
        std::function<void(Field&)> change;
    };
    // These changes leave the player, his class or the frame itself in doubt, so there is no view
    // at all, not even an empty one.
    const Case no_view[] = {
        {"two cars in the same class place", [](Field& f) { f.timing[2].class_position = 1; }},
        {"the player unranked", [](Field& f) { f.timing[0].ranked = false; }},
        {"no player among the rows", [](Field& f) { f.timing[0].is_player = false; }},
        {"another scoring session", [](Field& f) { f.snapshot.scoring_session_id = 4; }},
        {"no track length", [](Field& f) { f.snapshot.track_length_missing = true; }},
        {"two rows marked the player", [](Field& f) { f.snapshot.rows[1].is_player = true; }},
        {"a car scored twice", [](Field& f) { f.snapshot.rows.push_back(f.snapshot.rows[2]); }},
        {"the player without a class", [](Field& f) { (*f.roster)[0].car_class_id.reset(); }},
        {"the player without a slot key", [](Field& f) { (*f.roster)[0].user_id = -1; }},
    };
    for (const Case& c : no_view) {
        Field field;
        field.run(3.0);
        c.change(field);
        EXPECT_FALSE(class_neighbour_view(field.inputs())) << c.what;
    }
    // These affect the car ahead alone: its side goes empty while car 2 behind is still reported.
    // With car 1 moved to place 7, nobody in class 2 is placed before the player's 2.
    const Case no_ahead[] = {
        {"the neighbour on pit road", [](Field& f) { f.snapshot.rows[1].on_pit_road = true; }},
        {"the neighbour's driver changed", [](Field& f) { (*f.roster)[1].user_id = 999; }},
        {"the player leads his class", [](Field& f) { f.timing[1].class_position = 7; }},
        {"the neighbour off track", [](Field& f) { f.snapshot.rows[1].surface = live::kSurfaceOnTrack + 1; }},
    };
    for (const Case& c : no_ahead) {
        // A new field per case keeps one change from leaking into the next.
        Field field;
        field.run(3.0);
        c.change(field);
        const auto view = class_neighbour_view(field.inputs());
        ASSERT_TRUE(view) << c.what;
        EXPECT_FALSE(view->readings[0]) << c.what;
        EXPECT_TRUE(view->readings[1]) << c.what;
    }
}

using std::chrono::milliseconds;

// A published view of the field, and the frame it is re-checked against.
struct Published {
    Field field;
    ClassNeighbourSlot slot;
    // Time of publication; callout() asks 5 ms later.
    core::MonotonicTime t0{};

    Published() {
        field.run(5.0);
        publish_class_neighbour_view(slot, class_neighbour_view(field.inputs()), t0);
    }
    // Reads the field as it is now, whereas the slot keeps the view published by the constructor.
    // Changing the field after construction is what makes the two disagree.
    ClassGapFrame frame() const { return ClassGapFrame{field.snapshot, field.roster, field.tracker.fraction_frame}; }
    std::optional<ClassGapCalloutView> callout(std::uint32_t flags = 0, bool stale = false) const {
        // The clock's 25.0 is the field's start at 20 s plus the 5 s run, and its 1, 2, 0 match
        // the identity run() gives the tracker.
        return class_gap_callout_view(slot, frame(), stale, flags, LiveClockRecord{25.0, 1, 2, 0}, true,
                                      t0 + milliseconds(5));
    }
};

TEST(ClassGapPair, APublishedViewRecheckedAgainstTheFrame) {
    Published p;
    const auto pair = class_neighbour_pair(*p.slot.view, p.frame(), 5);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->policy, "observedRaceClassNeighborsV1");
    EXPECT_EQ(pair->readings[0].kind, ClassGapKind::seconds);
    EXPECT_NEAR(pair->readings[0].gap_s, 1.25, 0.0015);
    EXPECT_EQ(pair->readings[1].kind, ClassGapKind::seconds);

    struct Case {
        const char* what;
        std::function<void(Published&)> change;
    };
    const Case cases[] = {
        {"the player changed class", [](Published& q) { (*q.field.roster)[0].car_class_id = 5; }},
        {"another player car", [](Published& q) { q.field.snapshot.rows[0].is_player = false; }},
        {"another track length", [](Published& q) { q.field.snapshot.track_length_m = 2001.0; }},
        {"another scoring session", [](Published& q) { q.field.snapshot.scoring_session_id = 9; }},
        {"the player's driver changed", [](Published& q) { (*q.field.roster)[0].user_id = 5; }},
    };
    // The change comes after publication, so the stored view describes a player, class, track or
    // session that the frame no longer has, and the whole pair is refused.
    for (const Case& c : cases) {
        Published q;
        c.change(q);
        EXPECT_FALSE(class_neighbour_pair(*q.slot.view, q.frame(), 5)) << c.what;
    }
    Published later;
    later.field.run(0.3);
    // Age alone does not refuse the pair: it is still returned, with the reading marked
    // unavailable. The 300 ms matches the 0.3 s run and exceeds the view's 200 ms hold limit.
    const auto moved_on = class_neighbour_pair(*later.slot.view, later.frame(), 300);
    ASSERT_TRUE(moved_on);
    EXPECT_EQ(moved_on->readings[0].kind, ClassGapKind::unavailable) << "the sample is 300 ms old now";
}

TEST(ClassGapCalloutView, OnlyUnderGreenWithAGapUnderAMinute) {
    Published p;
    const auto view = p.callout();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->ahead);
    EXPECT_TRUE(view->behind);
    ASSERT_TRUE(view->clock);
    EXPECT_EQ(view->clock->time, 25.0);

    EXPECT_FALSE(p.callout(0x0008)) << "yellow";
    EXPECT_FALSE(p.callout(0x4000)) << "caution";
    EXPECT_TRUE(p.callout(0x0004)) << "a flag that does not silence gaps";
    EXPECT_FALSE(p.callout(0, true)) << "stale scoring";
    // The false argument marks the clock unusable; the view is still returned, without a clock.
    EXPECT_FALSE(class_gap_callout_view(p.slot, p.frame(), false, 0, LiveClockRecord{}, false, p.t0)->clock)
        << "an unusable clock is left out";

    // Ahead 59.9 s, nothing behind.
    {
        // The lock covers just the edit and is released at the closing brace, before callout()
        // reads the slot again.
        const std::scoped_lock guard(p.slot.lock);
        p.slot.view->readings[0]->gap_s = 59.9;
        p.slot.view->readings[1].reset();
    }
    const auto ahead_only = p.callout();
    ASSERT_TRUE(ahead_only);
    EXPECT_TRUE(ahead_only->ahead);
    EXPECT_FALSE(ahead_only->behind);
    {
        const std::scoped_lock guard(p.slot.lock);
        // The bound is strict: 59.9 s was announced, exactly 60 s is not. The side behind was
        // already cleared, so nothing remains to announce.
        p.slot.view->readings[0]->gap_s = 60.0;
    }
    EXPECT_FALSE(p.callout()) << "no side under a minute";

    // Publishing an empty view replaces the earlier one, so a stale gap cannot linger in the slot.
    publish_class_neighbour_view(p.slot, std::nullopt, p.t0);
    EXPECT_FALSE(p.callout()) << "nothing published";
}

// The per-car table's class places of the field: car 3 of class 5 first in its class.
std::vector<PerCarTiming> class_table(const Field& field) {
    // Indexed by car number, so a car_index must stay below 128; operator[] does not check.
    std::vector<PerCarTiming> table(128);
    for (const ClassTimingRow& row : field.timing) table[row.car_index].class_position = row.class_position;
    return table;
}

// The span does not own the table, so the caller's vector must outlive the returned inputs.
ClassCompetitorInputs competitor_inputs(const Field& field, std::span<const PerCarTiming> table) {
    return ClassCompetitorInputs{field.snapshot, field.roster, table, field.timing, field.tracker,
                                 LiveStamps{{1, 2, 3}}, 500};
}

TEST(ClassCompetitors, TheCarsOfThePlayersClassWithTheirRoadOrder) {
    Field field;
    field.run(5.0);
    const std::vector<PerCarTiming> table = class_table(field);
    const auto list = class_competitors(competitor_inputs(field, table));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->player_car, 0U);
    EXPECT_EQ(list->class_id, 2U);
    EXPECT_EQ(list->class_position, 2U);
    EXPECT_EQ(list->sample_age_ms, 0U);
    EXPECT_FALSE(list->expired);
    std::vector<std::uint32_t> cars;
    for (const ClassCompetitor& c : list->competitors) cars.push_back(c.car_index);
    EXPECT_EQ(cars, (std::vector<std::uint32_t>{1, 2, 4})) << "the class-5 car is not a competitor";
    // Car 1 ahead on the road and in the class, car 2 behind in both; car 4,
    // a lap down, is more than a lap from the player.
    EXPECT_TRUE(list->competitors[0].order_agrees);
    EXPECT_TRUE(list->competitors[1].order_agrees);
    EXPECT_FALSE(list->competitors[2].order_agrees);
    EXPECT_TRUE(list->competitors[2].current);
    // Progress counts laps with their fraction: 2650 / 2000 = 1.325 for the player and 550 / 2000
    // = 0.275 for car 4.
    EXPECT_NEAR(list->player_progress - list->competitors[2].progress, 1.05, 1e-9);

    // A class order the road contradicts: car 2 said to be ahead of the player.
    field.timing[2].class_position = 1;
    // Both places are exchanged so that they stay distinct; two cars in one place would give no
    // list instead of a contradicted one. Car 1 is now placed behind while 62.5 m ahead on the
    // road, so neither car agrees.
    field.timing[1].class_position = 3;
    // The table is a copy of the places, so it has to be rebuilt after the rows change.
    const std::vector<PerCarTiming> swapped = class_table(field);
    const auto contradicted = class_competitors(competitor_inputs(field, swapped));
    ASSERT_TRUE(contradicted);
    EXPECT_FALSE(contradicted->competitors[0].order_agrees);
    EXPECT_FALSE(contradicted->competitors[1].order_agrees);

    // A lease with less left than the player's sample is old marks the list expired.
    ClassCompetitorInputs short_lease = competitor_inputs(field, table);
    // The player's sample is 0 ms old, as checked above, so a lease with 0 ms left already counts
    // as expired.
    short_lease.lease_left_ms = 0;
    EXPECT_TRUE(class_competitors(short_lease)->expired);
}

TEST(ClassCompetitors, NoneWhenTheClassPlacesAreNotClear) {
    struct Case {
        const char* what;
        // Takes the table as well as the field, because the places are held in both and either can
        // be spoiled alone.
        std::function<void(Field&, std::vector<PerCarTiming>&)> change;
    };
    // The table index t[n] is car n, and 257 is the first place past the limit. Since run() adds
    // rows in car order, pop_back() removes car 4's.
    const Case cases[] = {
        {"two cars of the class in one place of the table", [](Field&, auto& t) { t[2].class_position = 1; }},
        {"a class car without a place in the table", [](Field&, auto& t) { t[4].class_position.reset(); }},
        {"a place beyond 256", [](Field&, auto& t) { t[4].class_position = 257; }},
        {"a class row without a class place", [](Field& f, auto&) { f.timing[2].class_position.reset(); }},
        {"the player unranked", [](Field& f, auto&) { f.timing[0].ranked = false; }},
        {"two rows marked the player", [](Field& f, auto&) { f.snapshot.rows[1].is_player = true; }},
        {"no roster", [](Field& f, auto&) { f.roster.reset(); }},
        {"the player without a slot key", [](Field& f, auto&) { (*f.roster)[0].user_id = -1; }},
        {"no track length", [](Field& f, auto&) { f.snapshot.track_length_missing = true; }},
        {"a class car with no scoring row", [](Field& f, auto&) { f.snapshot.rows.pop_back(); }},
    };
    for (const Case& c : cases) {
        Field field;
        field.run(3.0);
        // Built before the change, so a case that edits field.timing leaves the table's places
        // intact.
        std::vector<PerCarTiming> table = class_table(field);
        c.change(field, table);
        EXPECT_FALSE(class_competitors(competitor_inputs(field, table))) << c.what;
    }
    // A car without a slot key is left out, not the list.
    Field field;
    field.run(3.0);
    (*field.roster)[2].user_id = -1;
    const std::vector<PerCarTiming> table = class_table(field);
    const auto list = class_competitors(competitor_inputs(field, table));
    ASSERT_TRUE(list);
    // Cars 1 and 4 remain. A missing key costs car 2 its own entry, whereas the player's missing
    // key above costs the whole list.
    EXPECT_EQ(list->competitors.size(), 2U);
}

}  // namespace class_gaps_test
}  // namespace zv::readout
