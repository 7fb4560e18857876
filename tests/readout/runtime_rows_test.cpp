// Row assembly on hand-built frames: class groups, leaders and class best
// laps, live ordering in a race and after the flag, a moving 60-car field with
// its intervals and selection, and the neighbour rows' labels and gaps on
// both simulators.

#include "readout/frame/runtime_rows.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace rows_test {

constexpr double kLap = 4000.0;

// A field of cars in one column, 20 m apart, all at 50 m/s; car i is placed
// i-th by the simulator and runs in class 1 + i % classes.
struct Field {
    ScoringSnapshot snapshot;
    StandingsInputs standings;
    RowAssemblyCache cache;
    RowAssemblyInputs inputs;
    std::vector<std::optional<float>> estimated;

    Field(std::uint32_t cars, std::uint32_t classes, bool race) {
        TimingRoster roster;
        standings.per_car.resize(128);
        std::vector<std::uint32_t> in_class(classes, 0);
        for (std::uint32_t car = 0; car < cars; ++car) {
            TimingRosterEntry entry = testing::keyed_entry(car, static_cast<std::int32_t>(1000 + car), 7, 1 + car % classes);
            entry.user_name = "Driver " + std::to_string(car);
            entry.class_est_lap_ms = 80000;
            roster.push_back(entry);
            standings.per_car[car].class_position = ++in_class[car % classes];
            standings.per_car[car].best_lap_s = 90.0f + static_cast<float>(car) * 0.25f;
        }
        standings.roster = roster;
        cache.tracker.session_identity = timing_session_of(roster);
        snapshot = testing::snapshot_at(10.0, {}, kLap);
        for (std::uint32_t car = 0; car < cars; ++car) {
            ScoringRow row = testing::row_on_track(car, 3, 2000.0 - 20.0 * car);
            row.position = car + 1;
            row.is_player = car == cars / 2;
            snapshot.rows.push_back(row);
        }
        inputs.timing_key = TimingFrameIdentity{1, 2, 0, 7};
        inputs.snapshot = &snapshot;
        inputs.standings = &standings;
        inputs.race_session = race;
        inputs.order_key = OrderKey{1, 2, 0, 7};
    }

    // `frames` frames 0.1 s apart.
    std::optional<AssembledRows> run(int frames, std::vector<NeighbourRow>* neighbours = nullptr) {
        std::optional<AssembledRows> out;
        for (int i = 0; i < frames; ++i) {
            snapshot.session_time += 0.1;
            for (ScoringRow& row : snapshot.rows) {
                row.lap_distance_m += 5.0;
                if (row.lap_distance_m >= kLap) {
                    row.lap_distance_m -= kLap;
                    ++row.completed_laps;
                }
            }
            out = assemble_timing_rows(cache, inputs, nullptr, neighbours);
        }
        return out;
    }
};

std::vector<std::uint32_t> cars_of(const std::vector<TimingRow>& rows) {
    std::vector<std::uint32_t> cars;
    for (const TimingRow& r : rows) cars.push_back(r.shown.standings.car_index);
    return cars;
}

const TimingRow& row_of(const AssembledRows& rows, std::uint32_t car) {
    for (const TimingRow& r : rows.timing_rows) {
        if (r.shown.standings.car_index == car) return r;
    }
    throw std::logic_error("no row");
}

constexpr RowInterval kNone{};
RowInterval seconds(double s) { return RowInterval{1, 3, 0, s}; }

TEST(RowAssembly, ClassLeadersIntervalsAndClassBestInPractice) {
    // Class 1: cars 0 and 1 share the class best; class 2 lists its second
    // placed car first; class 3 has no car placed first; car 5 has no position.
    Field f(0, 1, false);
    struct Car {
        std::uint32_t car, position, class_id, class_position;
        float best;
    };
    const std::vector<Car> cars{{0, 1, 1, 1, 90.0f}, {1, 2, 1, 2, 90.0f},   {2, 3, 2, 2, 95.5f},
                                {3, 4, 2, 1, 95.0f}, {4, 5, 3, 2, 100.0f}, {5, 0, 1, 3, 91.25f}};
    TimingRoster roster;
    for (const Car& c : cars) {
        roster.push_back(testing::keyed_entry(c.car, 1, 7, c.class_id));
        f.standings.per_car[c.car] = PerCarTiming{c.class_position, c.best, {}};
        ScoringRow row = testing::row_on_track(c.car, 3, 1000.0 - 30.0 * c.car);
        row.position = c.position;
        f.snapshot.rows.push_back(row);
    }
    f.standings.roster = roster;
    f.standings.per_car[6].best_lap_s.reset();
    const auto out = f.run(1);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->live_ordering);
    EXPECT_EQ(cars_of(out->timing_rows), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

    struct Expect {
        std::uint32_t car, class_position;
        bool class_best;
        RowInterval gap, interval;
    };
    const std::vector<Expect> table{
        {0, 1, false, seconds(0.0), kNone},      // leader; the best is shared
        {1, 2, false, seconds(0.0), seconds(0.0)},
        {2, 2, false, seconds(0.5), kNone},      // led by car 3, listed after it
        {3, 1, true, seconds(0.0), kNone},       // slower car 2 ahead in class: no interval
        {4, 2, true, kNone, kNone},              // its class has no leader
        {5, 3, false, kNone, kNone},             // no position: no intervals
    };
    for (const Expect& e : table) {
        const TimingRow& r = row_of(*out, e.car);
        EXPECT_EQ(r.shown.class_position, e.class_position) << e.car;
        EXPECT_EQ(r.shown.class_best_lap, e.class_best) << e.car;
        EXPECT_EQ(r.shown.gap, e.gap) << e.car;
        EXPECT_EQ(r.shown.interval, e.interval) << e.car;
    }
    EXPECT_TRUE(row_of(*out, 5).excluded);
    EXPECT_EQ(row_of(*out, 2).shown.best_lap, (ValidatedLap{0, 95.5f, 0}));
}

TEST(RowAssembly, BestLapIsNotInventedWhereTheSimulatorPublishesNone) {
    Field f(3, 1, false);
    f.standings.per_car[1].best_lap_s.reset();
    auto out = f.run(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(row_of(*out, 1).shown.best_lap, (ValidatedLap{2, 0.0f, 5}));
    EXPECT_EQ(row_of(*out, 0).shown.best_lap, (ValidatedLap{0, 90.0f, 0}));

    // Without the per-car table there is no best lap and no class position.
    Field bare(3, 1, false);
    bare.standings.per_car.clear();
    out = bare.run(1);
    ASSERT_TRUE(out);
    EXPECT_FALSE(row_of(*out, 0).shown.best_lap);
    EXPECT_FALSE(row_of(*out, 0).shown.class_position);
}

TEST(RowAssembly, RaceOrderFollowsTheTrackUntilTheFlag) {
    // The simulator still places car 0 ahead of car 1, but car 1 is 500 m
    // further round the same lap.
    for (const bool checkered : {false, true}) {
        Field f(4, 1, true);
        f.snapshot.rows[1].lap_distance_m = 2500.0;
        f.inputs.checkered = checkered;
        // The rows around the player take what the timing rows found.
        std::vector<PositionRow> relative(2);
        relative[0].standings.car_index = 1;
        relative[0].standings.position = 2;
        relative[1].standings.car_index = 9;  // not scored: keeps its own values
        relative[1].standings.position = 9;
        f.snapshot.session_time += 0.1;
        const auto out = assemble_timing_rows(f.cache, f.inputs, &relative, nullptr);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->live_ordering, !checkered);
        EXPECT_EQ(relative[0].standings.position, checkered ? 2u : 1u);
        EXPECT_EQ(relative[0].class_position, checkered ? 2u : 1u);
        EXPECT_TRUE(relative[0].marks.tracked);
        EXPECT_EQ(relative[1].standings.position, 9u);
        EXPECT_FALSE(relative[1].class_position);
        const std::vector<std::uint32_t> expected =
            checkered ? std::vector<std::uint32_t>{0, 1, 2, 3} : std::vector<std::uint32_t>{1, 0, 2, 3};
        EXPECT_EQ(cars_of(out->timing_rows), expected) << checkered;
        EXPECT_EQ(out->timing_rows[0].shown.standings.position, 1u);
        EXPECT_EQ(out->timing_rows[0].shown.class_position, 1u) << checkered;
        EXPECT_EQ(out->timing_rows[1].shown.class_position, 2u) << checkered;
    }
}

TEST(RowAssembly, SixtyCarFieldInThreeClasses) {
    Field f(60, 3, true);
    const auto out = f.run(40);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->timing_rows.size(), 60u);
    std::vector<std::uint32_t> in_class(3, 0);
    for (std::uint32_t i = 0; i < 60; ++i) {
        const TimingRow& r = out->timing_rows[i];
        EXPECT_EQ(r.shown.standings.car_index, i);
        EXPECT_EQ(r.shown.standings.position, i + 1);
        EXPECT_EQ(r.shown.class_position, ++in_class[i % 3]);
        EXPECT_EQ(r.shown.class_best_lap, i < 3) << i;
        // The car ahead in class runs 60 m, 1.2 s, in front.
        EXPECT_EQ(r.shown.interval, i < 3 ? kNone : seconds(1.2)) << i;
        EXPECT_TRUE(r.shown.marks.tracked);
    }
    EXPECT_EQ(out->display.size(), 40u);
    EXPECT_EQ(out->omitted_rows, 20u);
    const auto player = std::ranges::find_if(out->display, [](const PositionRow& r) { return r.standings.is_player; });
    ASSERT_NE(player, out->display.end());
    ASSERT_TRUE(player->driver);
    EXPECT_EQ(player->driver->driver_name, "Driver 30");
}

NeighbourRow neighbour(std::uint32_t car, RowSide side) {
    NeighbourRow n;
    n.track.car_index = car;
    n.track.side = side;
    return n;
}

TEST(RowAssembly, NeighbourRowsTakeLabelsPositionsAndGapsWithTrend) {
    Field f(10, 1, true);
    std::vector<NeighbourRow> rows{neighbour(6, RowSide::behind_around_lap), neighbour(4, RowSide::ahead_around_lap)};
    const auto out = f.run(40, &rows);
    ASSERT_TRUE(out);
    ASSERT_EQ(rows.size(), 2u);
    // The order they came in holds: nothing moved on track.
    EXPECT_EQ(rows[0].track.car_index, 6u);
    EXPECT_EQ(rows[0].gap, (GapRecord{1, -0.4, GapTrend::steady}));
    EXPECT_EQ(rows[1].gap, (GapRecord{1, 0.4, GapTrend::steady}));
    EXPECT_EQ(rows[1].track.position, 5u);
    EXPECT_EQ(rows[1].class_position, 5u);
    ASSERT_TRUE(rows[0].driver);
    EXPECT_EQ(rows[0].driver->driver_name, "Driver 6");
    EXPECT_FALSE(rows[1].marks.slow);
}

TEST(RowAssembly, EstimatedGapOnlyWhereTheSimulatorPublishesLapTimes) {
    // Car 40 is in the roster but not scored: no crossings to measure from.
    // iRacing publishes each car's estimated time along the lap, Le Mans
    // Ultimate does not.
    for (const bool publishes : {true, false}) {
        Field f(41, 1, true);
        f.snapshot.rows.pop_back();
        f.estimated.assign(128, std::nullopt);
        if (publishes) {
            f.estimated[20] = 30.0f;  // the player
            f.estimated[40] = 32.5f;
            f.inputs.estimated_times = f.estimated;
            f.inputs.estimated_lap_reference_ms = 80000;
        }
        std::vector<NeighbourRow> rows{neighbour(40, RowSide::ahead_around_lap)};
        ASSERT_TRUE(f.run(1, &rows));
        EXPECT_EQ(rows[0].gap, publishes ? (GapRecord{3, 2.5, GapTrend::unknown}) : GapRecord{}) << publishes;
        EXPECT_FALSE(rows[0].marks.tracked);
    }
}

TEST(RowAssembly, TwoCarsOnOnePositionGiveNoRows) {
    Field f(3, 1, false);
    f.snapshot.rows[2].position = 2;
    EXPECT_FALSE(f.run(1));
}

}  // namespace rows_test
}  // namespace zv::readout
