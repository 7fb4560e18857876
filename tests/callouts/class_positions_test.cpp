/*
 * Feeds run_position_calls a stream of made-up readings and checks when a held change or a lap
 * reminder is raised. PositionRun keeps the state, the clock and the observation between readings;
 * its tick moves all the times on together and collects what comes out. Tests edit the observation
 * or settings directly, and an edit takes effect at the next tick. Durations are therefore counted
 * in ticks: eight make a second.
 */
#include "callouts/class_positions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::callouts {
namespace {

// A race in which the driver's class position is read eight times a second.
struct PositionRun {
    PositionCallState state;
    CalloutSettings settings;
    TriggerContext context;
    std::uint64_t now = 50'000;
    PositionObservation o;
    std::vector<CalloutCandidate> out;

    // Starts in fifth place with three laps done, and runs one reading so that the state is seated
    // before a test changes anything.
    PositionRun() {
        settings.base_profile.toggles.gaps = true;
        context.identity = {7, 3, 0};
        context.session_type = 2;
        o.source = 5;
        o.identity = {1, 2};
        o.reading = {7, 3, 0, 100.0, 100'000'000, 5, 3, false, false};
        o.second_lap_counter = 3;
        o.lap_flag = LapFlag::clear;
        // The age links the reading's stamp to now: a change held for 3,000 ms began 3,020 ms
        // before now.
        o.age_ms = 20;
        tick();
    }

    // One reading 0.125 s after the last; a new position shows from this one.
    std::vector<CalloutCandidate> tick(std::optional<std::uint32_t> position = std::nullopt) {
        ++o.reading.sample_counter;
        o.reading.session_time += 0.125;
        o.reading.stamp_us += 125'000;
        now += 125;
        // Repeating the current position leaves the change stamp alone, so the hold is measured
        // from the first reading that showed it.
        if (position && *position != o.reading.class_position) {
            o.reading.class_position = *position;
            o.change_stamp_us = o.reading.stamp_us;
        }
        // Copied after the edits above, as the calls read the observation from the context.
        context.class_race.position = o;
        std::vector<CalloutCandidate> raised;
        run_position_calls(state, now, context, settings, raised);
        out.insert(out.end(), raised.begin(), raised.end());
        return raised;
    }

    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }

    void complete_lap() {
        ++o.reading.completed_laps;
        ++o.second_lap_counter;
        o.lap_event_age_ms = 40;
        tick();
    }

    // A lap of 6.25 seconds.
    void lap() {
        // 49 plain ticks and the completing one make 50, at 0.125 s each.
        ticks(49);
        complete_lap();
    }
};

const PositionChange& change_of(const CalloutCandidate& c) { return std::get<PositionChange>(c.payload); }

TEST(ClassPositions, AChangeThatHoldsThreeSecondsIsCalled) {
    PositionRun run;
    run.tick(4);
    // 23 ticks after the change is 2.875 s, still too short; the next tick makes exactly 3 s,
    // which is enough.
    run.ticks(23);
    EXPECT_TRUE(run.out.empty());
    run.ticks(1);
    ASSERT_EQ(run.out.size(), 1u);
    const CalloutCandidate& c = run.out.front();
    EXPECT_EQ(c.kind, kind_byte(CalloutKind::POSITION_CHANGE));
    EXPECT_EQ(c.urgency, 3);
    EXPECT_EQ(c.key, "POSITION_CHANGE-g7c3-p" + std::to_string(change_of(c).id));
    EXPECT_EQ(change_of(c).current->class_position, 4u);
    // Open from the change, kept open while the readings carry on.
    EXPECT_EQ(change_of(c).valid_from_ms, run.now - 3'020);
    EXPECT_TRUE(position_change_valid(run.state, change_of(c), run.now));
    run.ticks(5);
    EXPECT_TRUE(position_change_valid(run.state, change_of(c), run.now));
    // Another position ends the earlier call's validity at once, without a hold of its own.
    run.tick(3);
    EXPECT_FALSE(position_change_valid(run.state, change_of(c), run.now));
}

TEST(ClassPositions, WhatIsNotCalled) {
    {
        PositionRun run;  // changed back within three seconds
        run.tick(4);
        run.ticks(20);
        // Back in fifth after 21 ticks, or 2.625 s.
        run.tick(5);
        run.ticks(60);
        EXPECT_TRUE(run.out.empty());
    }
    for (const std::uint8_t session : {0, 1}) {
        PositionRun run;
        run.context.session_type = session;
        run.tick(4);
        run.ticks(40);
        EXPECT_TRUE(run.out.empty()) << int{session};
    }
    {
        PositionRun run;  // first seen 8.5 s after the change
        run.o.reading.class_position = 4;
        // The next tick adds 125,000 to the stamp, so adding it here makes the change exactly 8.5
        // s old when first seen.
        run.o.change_stamp_us = run.o.reading.stamp_us + 125'000 - 8'500'000;
        run.ticks(40);
        EXPECT_TRUE(run.out.empty());
    }
    {
        PositionRun run;  // an excluded reading holds no position
        run.o.reading.excluded = true;
        run.tick(4);
        run.ticks(40);
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(run.state.held);
    }
}

TEST(ClassPositions, RemindersComeEveryThirdCompletedLapAfterTheLastChange) {
    PositionRun run;
    run.lap();
    run.lap();
    EXPECT_TRUE(run.out.empty());
    run.lap();
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(change_of(run.out.back()).valid_from_ms, run.now - 40);

    // A change during the next lap: called, and the count starts again.
    run.ticks(10);
    // The lap in which the change falls counts as the first of the next three, so the reminder
    // comes two full laps after it.
    run.tick(4);
    run.ticks(38);
    run.complete_lap();
    EXPECT_EQ(run.out.size(), 2u);
    run.lap();
    EXPECT_EQ(run.out.size(), 2u);
    run.lap();
    EXPECT_EQ(run.out.size(), 3u);
}

// Three laps would bring a reminder and the later move a change call. With one purpose off, the
// position in the single call tells which came through: 4 for the change, 5 for the reminder.
TEST(ClassPositions, EachPurposeCanBeSwitchedOff) {
    for (const bool periodic_off : {true, false}) {
        PositionRun run;
        run.settings.disabled_position_purposes = {.changed = !periodic_off, .periodic = periodic_off};
        run.lap();
        run.lap();
        run.lap();
        run.ticks(5);
        run.tick(4);
        run.ticks(35);
        ASSERT_EQ(run.out.size(), 1u) << periodic_off;
        EXPECT_EQ(change_of(run.out.front()).current->class_position, periodic_off ? 4u : 5u);
    }
}

TEST(ClassPositions, ReadingsThatGoBackStartOver) {
    PositionRun run;
    run.tick(4);
    run.ticks(10);
    run.o.reading.session_time -= 5.0;  // back in time: re-seated, the timer gone
    run.tick();
    EXPECT_FALSE(run.state.timer);
    // Fourth place is held at once, without waiting out the three seconds.
    EXPECT_EQ(run.state.held, 4u);
    PositionRun old;
    // Ten times the usual age: the reading is not stored, and the one from the constructor does
    // not remain either.
    old.o.age_ms = 200;
    old.tick();
    EXPECT_FALSE(old.state.stored);
}

}  // namespace
}  // namespace zv::callouts
