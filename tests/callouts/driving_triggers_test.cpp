/*
 * Runs the spotter, corner name, reference, pace and braking families through the scheduler's real
 * evaluation and checks the keys they raise. A test edits the context, advances the clock by one
 * tick and compares the returned keys, then looks into the payloads kept from that tick. The
 * families remember earlier ticks, so the steps within a test build on each other and cannot be
 * reordered. The pace tests add completed laps through a helper that marks the lap list fresh for
 * exactly one tick.
 */
#include "callouts/driving_triggers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "callouts/scheduler.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/session_reset.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;
using Keys = std::vector<std::string>;

// Sets up conditions under which the driving families may speak: spotter listed, pace alerts on,
// session type 0 and track location 0. Tests then take away one condition at a time to see a
// family fall silent.
struct DrivingFixture : SchedulerFixture {
    DrivingFixture() {
        install_driving_triggers(scheduler.triggers);
        scheduler.settings.listed_kinds = {kind::spotter};
        scheduler.settings.pace_alerts_enabled = true;
        context.session_type = 0;
        context.track_location = 0;
    }
    std::vector<CalloutCandidate> raised;

    // Advances the clock before evaluating and replaces the raised candidates, so a test that
    // wants a payload must read it before the next tick.
    Keys tick(std::int64_t after_ms = 100) {
        advance_ms(after_ms);
        raised = evaluate_callout_triggers(scheduler.triggers, now(), context, scheduler);
        Keys keys;
        for (const CalloutCandidate& c : raised) {
            keys.push_back(c.key);
            // Each candidate raised in these tests must have a policy row and carry that row's
            // urgency. The null check comes first, so a missing row fails the expectation instead
            // of being dereferenced.
            const CalloutPolicy* row = callout_policy(c.kind);
            EXPECT_TRUE(row != nullptr && row->urgency_threshold == c.urgency) << c.key;
        }
        return keys;
    }
    Keys side(std::uint8_t code, std::uint64_t identity = 11) {
        context.driving.spotter = SpotterReading{identity, code, {}};
        return tick();
    }
};

TEST(SpotterCallouts, ClearIsSpokenOnlyAfterACarWasReported) {
    DrivingFixture f;
    struct Step {
        std::uint8_t side;
        Keys keys;
    };
    // The number in the key counts announcements, not readings: nine steps give four keys, and
    // silent steps use up no number.
    const Step steps[] = {
        {0, {}},                  // a first reading of clear
        {1, {"spotter_1"}},       // car left
        {1, {}},                  // unchanged
        {3, {"spotter_2"}},       // both sides
        {0, {"spotter_3"}},       // clear after cars
        {0, {}},
        {6, {}},                  // no reading
        {0, {}},                  // clear after no reading is no news
        {2, {"spotter_4"}},
    };
    for (const Step& s : steps) EXPECT_EQ(f.side(s.side), s.keys) << int(s.side);
    ASSERT_EQ(f.raised.size(), 1U);
    EXPECT_EQ(std::get<Spotter>(f.raised[0].payload).reading.side, 2);
    EXPECT_EQ(f.raised[0].urgency, 0);
}

TEST(SpotterCallouts, SilentWhenHeldUnlistedOrInAnotherSession) {
    DrivingFixture f;
    EXPECT_EQ(f.side(1), Keys{"spotter_1"});
    // Another session's reading does not continue this one's: its clear is no news.
    EXPECT_EQ(f.side(0, 12), Keys{});
    // The numbering runs on across the change of identity, so the second session's first car is
    // spotter_2.
    EXPECT_EQ(f.side(1, 12), Keys{"spotter_2"});

    f.context.callouts_held = true;
    EXPECT_EQ(f.side(2, 12), Keys{});
    f.context.callouts_held = false;
    // The hold forgot the car: clear now says nothing.
    EXPECT_EQ(f.side(0, 12), Keys{});

    f.scheduler.settings.listed_kinds.clear();
    EXPECT_EQ(f.side(1, 12), Keys{});
}

TEST(CornerNameCallouts, AnnouncesAValidPlaceOncePerIdentifier) {
    DrivingFixture f;
    // Replaces the whole place and runs one tick, so each call is one sighting by the family.
    const auto place = [&](std::string id, std::string name, std::uint32_t presence = 1) {
        f.context.driving.named_place = NamedPlace{std::move(id), std::move(name), presence};
        return f.tick();
    };
    EXPECT_EQ(place("corner_1_0_3_t1", "Turn One"), Keys{"corner_1_0_3_t1"});
    EXPECT_EQ(std::get<CornerName>(f.raised[0].payload).place.name, "Turn One");
    EXPECT_EQ(place("corner_1_0_3_t1", "Turn One"), Keys{});  // entered twice in a row

    struct Case {
        const char* why;
        std::string id;
        std::string name;
        std::uint32_t presence;
        bool announced;
    };
    // The name limit counts characters after the surrounding white space is trimmed, while the
    // identifier may have up to 128. Each case has its own identifier, so a silent one cannot be
    // mistaken for a repeat.
    const Case cases[] = {
        {"61 characters", "a1", std::string(61, 'x'), 1, false},
        {"60 characters", "a2", std::string(60, 'x'), 1, true},
        {"60 characters padded", "a3", "  " + std::string(60, 'x') + " ", 1, true},
        {"a tab inside", "a4", "Turn\tOne", 1, false},
        {"a line separator", "a5", "Turn\xE2\x80\xA8One", 1, false},
        {"a C1 control", "a6", "Turn\xC2\x85One", 1, false},
        {"only white space", "a7", " \t ", 1, false},
        {"not UTF-8", "a8", "Turn \xFF", 1, false},
        {"a NUL inside", "a9", std::string("Turn\0One", 8), 1, false},
        {"no presence", "b1", "Turn One", 0, false},
        {"a space in the identifier", "b 2", "Turn One", 1, false},
        {"an empty identifier", "", "Turn One", 1, false},
        {"128 identifier characters", std::string(128, 'c'), "Turn One", 1, true},
        {"129 identifier characters", std::string(129, 'd'), "Turn One", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(place(c.id, c.name, c.presence).size(), c.announced ? 1U : 0U) << c.why;
    }
    std::string accented;
    for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";  // 60 characters in 120 bytes
    EXPECT_EQ(place("b3", accented).size(), 1U);
}

TEST(CornerNameCallouts, OnlyInPracticeOnTrackAndNotHeld) {
    DrivingFixture f;
    f.context.driving.named_place = NamedPlace{"t1", "Turn One", 1};
    f.context.session_type = 2;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.session_type = 0;
    f.context.track_location = 1;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.track_location = 0;
    f.context.callouts_held = true;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.callouts_held = false;
    // The same identifier was present on all three silent ticks and is still announced now, so a
    // suppressed tick must not mark a place as already spoken.
    EXPECT_EQ(f.tick(), Keys{"t1"});
}

CoachingReading coaching(std::uint64_t reference = 1) {
    CoachingReading c;
    c.reference_key = reference;
    return c;
}

TEST(ReferenceChangedCallouts, RaisedWhenTheReferenceKeyChanges) {
    DrivingFixture f;
    f.context.driving.coaching = coaching(5);
    EXPECT_EQ(f.tick(), Keys{});  // the first reference is no change
    EXPECT_EQ(f.tick(), Keys{});
    // The key goes 5, none, 5, then 9. Were the gap to clear the remembered key, a later change
    // straight after a dropout would pass as a first reference.
    f.context.driving.coaching->reference_key.reset();
    EXPECT_EQ(f.tick(), Keys{});  // losing it says nothing and keeps the last key
    f.context.driving.coaching = coaching(5);
    EXPECT_EQ(f.tick(), Keys{});
    f.context.driving.coaching = coaching(9);
    EXPECT_EQ(f.tick(), Keys{"REFERENCE_CHANGED-g7c3-r9"});
}

// A pace fixture: laps of a stint, each completed with its lap time.
struct PaceFixture : DrivingFixture {
    // Starts with a reference pace of 90.0 s and no laps, then spends one tick so that the first
    // lap a test adds is seen as new.
    PaceFixture() {
        context.driving.coaching = CoachingReading{};
        pace().reference_pace_s = 90.0;
        tick();  // the first evaluation only learns where it stands
    }
    CoachingReading& pace() { return *context.driving.coaching; }
    // Appends the next lap, numbered one above the last or 1 on an empty list, and evaluates once.
    // An excluded lap joins the list but not the count of valid laps.
    Keys lap(double seconds, bool excluded = false) {
        CoachingReading& c = pace();
        const std::uint32_t number = c.laps.empty() ? 1 : c.laps.back().lap + 1;
        // Rounds to the nearest millisecond, because a product such as 90.1 times 1000 may fall
        // just short of the whole number and would lose a millisecond if truncated.
        c.laps.push_back(CoachingLap{number, static_cast<std::uint32_t>(std::lround(seconds * 1000)), excluded});
        if (!excluded) ++c.completed_valid_laps;
        c.fresh_lap = 1;
        Keys keys = tick();
        // Clears the mark again, so a plain tick afterwards is not taken for another completed
        // lap.
        c.fresh_lap = 0;
        return keys;
    }
};

TEST(PaceCallouts, DropOverTheWindowAndItsRearming) {
    PaceFixture f;
    EXPECT_EQ(f.lap(90.1), Keys{});
    EXPECT_EQ(f.lap(90.5), Keys{});  // one slow lap is not a drop
    EXPECT_EQ(f.lap(90.6), Keys{"PACE_DROP-g7c3-l3"});
    const auto& drop = std::get<PaceDrop>(f.raised[0].payload);
    // The loss is the average of the two laps over the baseline: 90.5 and 90.6 average 90.55,
    // which is 0.55 above 90.0.
    EXPECT_NEAR(drop.loss_s, 0.55, 1e-9);
    EXPECT_EQ(drop.baseline_s, 90.0);
    EXPECT_EQ(drop.laps, 2);
    EXPECT_FALSE(drop.average_present);
    EXPECT_EQ(f.lap(90.7), Keys{});  // announced once
    EXPECT_EQ(f.lap(90.3), Keys{});  // re-arms
    // Laps of 90.3 and 90.8 also average 0.55 s over the reference, yet nothing is raised. The
    // average alone therefore does not make a drop; the lap that re-armed the call does not help
    // towards the next one.
    EXPECT_EQ(f.lap(90.8), Keys{});
    EXPECT_EQ(f.lap(90.9), Keys{"PACE_DROP-g7c3-l7"});
    // An excluded lap is not a completed lap of the pace.
    EXPECT_EQ(f.lap(99.0, true), Keys{});
}

TEST(PaceCallouts, TargetPaceStandsInForAMissingReference) {
    PaceFixture f;
    // A reference that is not a number counts as missing, so the laps are measured against 91.0:
    // 91.1 loses 0.1, under the threshold of 0.2, and 91.3 loses 0.3.
    f.pace().reference_pace_s = std::nan("");
    f.pace().target_pace_s = 91.0;
    f.scheduler.settings.pace_drop_laps = 0;  // counts as one lap
    f.scheduler.settings.pace_drop_threshold_s = 0.2;
    EXPECT_EQ(f.lap(91.1), Keys{});
    EXPECT_EQ(f.lap(91.3), Keys{"PACE_DROP-g7c3-l2"});
    EXPECT_EQ(std::get<PaceDrop>(f.raised[0].payload).laps, 1);
}

TEST(PaceCallouts, WithoutTheAlertLimitsNothingIsSaidYetTheMemoryMovesOn) {
    PaceFixture f;
    f.scheduler.settings.pace_alerts_enabled = false;
    EXPECT_EQ(f.lap(90.5), Keys{});
    EXPECT_EQ(f.lap(90.6), Keys{});  // the drop is announced, silently
    f.scheduler.settings.pace_alerts_enabled = true;
    EXPECT_EQ(f.lap(90.7), Keys{});  // and not raised again in this stint
    // A new stint starts over.
    f.pace().stint_key = 2;
    f.pace().completed_valid_laps = 0;
    f.pace().laps.clear();
    // The old stint ended on slow laps, but they do not carry over: this first slow lap is silent
    // and the second completes the window.
    EXPECT_EQ(f.lap(90.6), Keys{});
    EXPECT_EQ(f.lap(90.6), Keys{"PACE_DROP-g7c3-l2"});
}

TEST(PaceCallouts, ConsistencyOnTargetAndLapsNotFresh) {
    PaceFixture f;
    // With neither a reference nor a target pace there is no baseline, which keeps the drop call
    // out of this test.
    f.pace().reference_pace_s.reset();
    f.pace().consistency_s = 0.21;
    f.pace().consistency_verdict = 1;
    EXPECT_EQ(f.lap(90.0), Keys{"PACE_CONSISTENCY-g7c3-l1"});
    const auto& verdict = std::get<PaceConsistency>(f.raised[0].payload);
    EXPECT_FALSE(verdict.steadier);
    EXPECT_TRUE(verdict.sigma_present);
    EXPECT_EQ(verdict.sigma_s, 0.21);
    EXPECT_EQ(f.lap(90.0), Keys{});  // the same verdict
    // Verdict 0 is steadier and 1 is less steady. Going from 1 through 2 to 0 is silent on the
    // middle lap and speaks on the fourth.
    f.pace().consistency_verdict = 2;  // no verdict
    EXPECT_EQ(f.lap(90.0), Keys{});
    f.pace().consistency_verdict = 0;
    EXPECT_EQ(f.lap(90.0), Keys{"PACE_CONSISTENCY-g7c3-l4"});
    EXPECT_TRUE(std::get<PaceConsistency>(f.raised[0].payload).steadier);

    // Back on target needs to have been off it first.
    const struct {
        double delta;
        Keys keys;
    } deltas[] = {{0.05, {}}, {-0.35, {}}, {0.2, {}}, {-0.1, {"PACE_ON_TARGET-g7c3-l8"}}, {0.0, {}}};
    // These are laps 5 to 9. 0.05 is close to the target but was never away from it, -0.35 and 0.2
    // are not close enough, -0.1 is the return, and 0.0 is no second return.
    for (const auto& d : deltas) {
        f.pace().delta_to_target_s = d.delta;
        EXPECT_EQ(f.lap(90.0), d.keys) << d.delta;
    }
    // Nothing happens on a tick whose lap list was not just updated.
    f.pace().delta_to_target_s = 0.5;
    // The verdict moves from 0 to 1, which would be news on a fresh lap; the lap helper has
    // already cleared that mark.
    f.pace().consistency_verdict = 1;
    EXPECT_EQ(f.tick(), Keys{});
}

TEST(PaceCallouts, DegradationRateThenTheSlopeForm) {
    // The slope is that of a least-squares line through four lap times in order. One value that is
    // not a number leaves no slope at all.
    EXPECT_NEAR(*pace_slope_of_four(std::array{90.0, 90.2, 90.4, 90.6}), 0.2, 1e-9);
    EXPECT_FALSE(pace_slope_of_four(std::array{90.0, std::nan(""), 90.4, 90.6}));

    PaceFixture f;
    f.pace().reference_pace_s.reset();
    f.pace().degradation_s_per_lap = 0.09;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.lap(90.0), Keys{});  // fewer than six laps
    // The sixth valid lap allows the rate form, marked d in the key; the slope form below is
    // marked e. Each has its own once per stint.
    EXPECT_EQ(f.lap(90.0), Keys{"PACE_DEG_TREND-g7c3-d-s0"});
    EXPECT_EQ(std::get<PaceDegradation>(f.raised[0].payload).laps, 6U);
    EXPECT_FALSE(std::get<PaceDegradation>(f.raised[0].payload).accelerating);
    EXPECT_EQ(f.raised[0].variant, 0);
    EXPECT_EQ(f.lap(90.0), Keys{});
    EXPECT_EQ(f.lap(90.2), Keys{});  // the last four fade 0.06 per lap: not above twice the rate
    // The last four laps are 90.0, 90.0, 90.2 and 90.7. Measured from 90.0, the fit gives (0.5 x
    // 0.2 + 1.5 x 0.7) / 5 = 0.23, above twice the rate of 0.09, which is 0.18.
    EXPECT_EQ(f.lap(90.7), Keys{"PACE_DEG_TREND-g7c3-e-s0"});  // 0.23 per lap
    const auto& slope = std::get<PaceDegradation>(f.raised[0].payload);
    EXPECT_TRUE(slope.accelerating);
    EXPECT_NEAR(slope.slope_s_per_lap, 0.23, 1e-9);
    EXPECT_EQ(f.raised[0].variant, 1);
    EXPECT_EQ(f.lap(91.5), Keys{});  // once per stint

    // The next stint counts on, and may say both again.
    f.pace().stint_key = 1;
    // Five valid laps are set beforehand, so the next one reaches the minimum of six and the rate
    // form can speak at once.
    f.pace().completed_valid_laps = 5;
    EXPECT_EQ(f.lap(90.0), Keys{"PACE_DEG_TREND-g7c3-d-s1"});
}

TEST(PaceCallouts, ANewPaceStintStartsAStintInTheStintBook) {
    PaceFixture f;
    // The returned book is shared with the installed families, so the test can read what the pace
    // family writes into it during a tick.
    const std::shared_ptr<StintBook> book = install_session_fuel_families(f.scheduler.triggers);
    f.context.track_location = 0;
    f.lap(90.0);
    ASSERT_EQ(book->stint, 0U);
    f.pace().stint_key = 1;
    f.lap(90.0);
    EXPECT_EQ(book->stint, 1U);
    // Right after a pit exit the pace stint is that exit's stint.
    f.context.track_location = 1;
    f.tick();
    f.context.track_location = 0;
    f.tick();
    EXPECT_EQ(book->stint, 2U);
    f.pace().stint_key = 2;
    f.lap(90.0);
    // The pit exit already opened stint 2. The pace stint that changes on the next lap belongs to
    // the same stop and must not open a third, or stints would be counted twice.
    EXPECT_EQ(book->stint, 2U);
    EXPECT_EQ(book->laps_since_exit, 0U);
}

// Takes the zone number first for easy reading, while the verdict itself is filled in the order
// name, number, offset.
BrakingReading zone(std::uint32_t id, double offset, std::optional<std::string> name = std::nullopt) {
    return BrakingReading{BrakingReading::State::zone, BrakeZoneVerdict{std::move(name), id, offset}};
}

TEST(BrakeVerdictCallouts, TheLapsWorstZoneWithItsBestOther) {
    DrivingFixture f;
    f.context.driving.coaching = coaching(1);
    f.context.completed_laps = 4;
    const auto read = [&](BrakingReading r) {
        f.context.driving.coaching->braking = std::move(r);
        return f.tick();
    };
    EXPECT_EQ(read(zone(1, 3.0, "Hairpin")), Keys{});
    EXPECT_EQ(read(zone(2, -8.0)), Keys{});
    EXPECT_EQ(read(zone(3, 1.0)), Keys{});
    EXPECT_EQ(read(zone(4, -1.0)), Keys{});
    // The lap keeps one reading per zone, the latest. Sizes are compared without their sign: 12.0
    // now beats the 8.0 of zone 2, which would have been the worst had 3.0 stayed.
    EXPECT_EQ(read(zone(1, 12.0, "Hairpin")), Keys{});  // replaces zone 1's reading
    EXPECT_EQ(read(BrakingReading{}), Keys{});           // another state changes nothing
    f.context.completed_laps = 5;
    // The rise of completed laps from 4 to 5 closes the lap and raises the verdict, whose key
    // carries the new lap count.
    EXPECT_EQ(f.tick(), Keys{"BRAKE_VERDICT-g7c3-l5"});
    const auto& verdict = std::get<BrakeVerdict>(f.raised[0].payload);
    EXPECT_EQ(verdict.zone, (BrakeZoneVerdict{"Hairpin", 1, 12.0}));
    ASSERT_TRUE(verdict.best);
    EXPECT_EQ(verdict.best->zone, 3U);  // the first of two equal offsets

    // The readings went with the lap.
    f.context.completed_laps = 6;
    EXPECT_EQ(f.tick(), Keys{});
}

TEST(BrakeVerdictCallouts, AResetOrAnotherReferenceEmptiesTheLap) {
    DrivingFixture f;
    f.context.driving.coaching = coaching(1);
    f.context.completed_laps = 1;
    f.context.driving.coaching->braking = zone(1, 4.0);
    f.tick();
    // The reset drops zone 1, so the lap change that follows finds no reading and stays silent.
    f.context.driving.coaching->braking = BrakingReading{BrakingReading::State::reset, {}};
    f.tick();
    f.context.driving.coaching->braking = BrakingReading{};
    f.context.completed_laps = 2;
    EXPECT_EQ(f.tick(), Keys{});

    f.context.driving.coaching->braking = zone(2, 4.0);
    f.tick();
    // Zone 2 was measured against the old reference. Key and lap change on the same tick, and just
    // the reference call comes out, so the readings must be emptied before the lap is judged.
    f.context.driving.coaching->reference_key = 2;
    f.context.driving.coaching->braking = BrakingReading{};
    f.context.completed_laps = 3;
    EXPECT_EQ(f.tick(), Keys{"REFERENCE_CHANGED-g7c3-r2"});

    // A single zone gives a verdict without a best zone; equal offsets pick the later.
    f.context.driving.coaching->braking = zone(5, -2.0);
    f.tick();
    f.context.driving.coaching->braking = zone(6, 2.0);
    f.tick();
    f.context.completed_laps = 4;
    EXPECT_EQ(f.tick(), Keys{"BRAKE_VERDICT-g7c3-l4"});
    const auto& verdict = std::get<BrakeVerdict>(f.raised[0].payload);
    // Offsets of -2.0 and 2.0 are equally large. The later zone is taken as worst, which leaves
    // zone 5 as the best other one.
    EXPECT_EQ(verdict.zone.zone, 6U);
    EXPECT_EQ(verdict.best->zone, 5U);
}

TEST(DrivingCallouts, StillHoldsWhileTheTickSeesTheSame) {
    DrivingFixture f;
    f.context.driving.spotter = SpotterReading{1, 2, {}};
    // A call-out that was raised holds as long as the context still shows what it says: side 2
    // against side 2 holds, side 1 does not, and a place that is gone no longer holds.
    EXPECT_TRUE(spotter_reading_holds(Spotter{SpotterReading{1, 2, {}}}, f.context));
    EXPECT_FALSE(spotter_reading_holds(Spotter{SpotterReading{1, 1, {}}}, f.context));
    f.context.driving.named_place = NamedPlace{"t1", "Turn One", 1};
    EXPECT_TRUE(named_place_holds(CornerName{NamedPlace{"t1", "Turn One", 1}}, f.context));
    f.context.driving.named_place.reset();
    EXPECT_FALSE(named_place_holds(CornerName{NamedPlace{"t1", "Turn One", 1}}, f.context));
}

TEST(DrivingCallouts, ASessionResetStartsEveryFamilyOverAndQuietKeepsThem) {
    PaceFixture f;
    f.context.driving.named_place = NamedPlace{"t1", "Turn One", 1};
    f.context.driving.spotter = SpotterReading{1, 1, {}};
    EXPECT_EQ(f.lap(90.5), (Keys{"spotter_1", "t1"}));
    EXPECT_EQ(f.lap(90.6), Keys{"PACE_DROP-g7c3-l2"});
    CalloutCommands out;
    quiet_callouts(f.scheduler, f.now(), out);
    // Quieting keeps the families' memory: the car, the corner and the drop are all still present
    // on this tick, and none is said again.
    EXPECT_EQ(f.lap(90.7), Keys{});

    reset_callout_session(f.scheduler, out);
    f.tick();  // the pace family learns the laps again
    EXPECT_EQ(f.raised.size(), 2U);  // the car and the corner are news again
    // The reset also starts the spotter's numbering over, so the car that is still there is
    // spotter_1 once more.
    EXPECT_EQ(f.raised[0].key, "spotter_1");
    EXPECT_EQ(f.raised[1].key, "t1");
    // One new lap is enough for a drop here, because the lap list belongs to the reading and
    // survives the reset: 90.7 from before and 90.8 now fill the window of two.
    EXPECT_EQ(f.lap(90.8), Keys{"PACE_DROP-g7c3-l4"});
}

}  // namespace
}  // namespace zv::callouts
