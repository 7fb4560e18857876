/*
 * Drives the session-time, incident, fuel and introduction call-out triggers with a simulated
 * clock and hand-set context values, and checks which call-outs come out. A test changes fields of
 * the context, then ticks; the tick advances the clock, evaluates the triggers once and keeps the
 * candidates for closer checks of payload, kind or urgency. The triggers remember earlier ticks,
 * so the order of ticks is part of what is tested, and many cases start with a tick that just sets
 * a baseline. The introduction tests add observations whose age grows in step with the clock, and
 * play the delivery steps between ticks.
 */
#include "callouts/session_fuel_triggers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callouts/triggers.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;
using Keys = std::vector<std::string>;

// The scheduler comes from the base class, so it is already built when the member initialiser for
// the book installs the trigger families. The book is shared with those triggers, which lets a
// test read stint counts and start a stint by hand.
struct SessionFixture : SchedulerFixture {
    std::shared_ptr<StintBook> book = install_session_fuel_families(scheduler.triggers);
    std::vector<CalloutCandidate> last;

    // Replaces the candidates of the previous tick and returns their keys without the family name
    // and session part: "SESSION_TIME-g7c3-l2" becomes "l2". The 6 is the length of "-g7c3-".
    // Tests that must tell families apart compare the full key instead.
    Keys tick(std::int64_t advance = 100) {
        advance_ms(advance);
        last = evaluate_callout_triggers(scheduler.triggers, now(), context, scheduler);
        Keys keys;
        for (const CalloutCandidate& c : last) keys.push_back(c.key.substr(c.key.find("-g7c3-") + 6));
        return keys;
    }
    // The size check does not stop the test, but at() throws if nothing was raised. The reference
    // points into last, so it is good until the next tick.
    const CalloutCandidate& only() const {
        EXPECT_EQ(last.size(), 1u);
        return last.at(0);
    }
};

TEST(SessionTimeTriggers, MinutesRemainingRaiseTheSmallestThresholdCrossed) {
    SessionFixture race;  // a race
    race.context.session.time_remaining_s = 31 * 60.0;
    EXPECT_EQ(race.tick(), Keys{});
    // At 14:50 both the 30 and the 15 minute thresholds have been crossed since 31:00, and just
    // the smaller one is raised.
    race.context.session.time_remaining_s = 14 * 60.0 + 50;
    EXPECT_EQ(race.tick(), Keys{"t15"});
    EXPECT_EQ(std::get<MinutesRemaining>(race.only().payload).minutes, 15);
    race.context.session.time_remaining_s = 14 * 60.0;
    EXPECT_EQ(race.tick(), Keys{});
    race.context.session.time_remaining_s = 16 * 60.0;  // back above 15:10: re-armed
    race.tick();
    // Exactly 15:00 counts as crossed, and the key can be raised again because 16:00 lay above the
    // re-arming point.
    race.context.session.time_remaining_s = 15 * 60.0;
    EXPECT_EQ(race.tick(), Keys{"t15"});

    SessionFixture practice;
    practice.context.session_type = 0;
    // The first reading is the baseline, so a session joined at 3:00 does not announce 5 minutes
    // late.
    practice.context.session.time_remaining_s = 3 * 60.0;  // first tick: 5 minutes already crossed
    EXPECT_EQ(practice.tick(), Keys{});
    practice.context.session.time_remaining_s = 2 * 60.0;
    EXPECT_EQ(practice.tick(), Keys{});
    practice.context.session.time_remaining_s = 59.0;
    EXPECT_EQ(practice.tick(), Keys{"t1"});
    practice.context.session.time_remaining_s = -1.0;  // not applicable: nothing changes
    EXPECT_EQ(practice.tick(), Keys{});

    SessionFixture long_practice;
    long_practice.context.session_type = 0;
    long_practice.context.session.time_remaining_s = 31 * 60.0;
    long_practice.tick();
    long_practice.context.session.time_remaining_s = 14 * 60.0;
    EXPECT_EQ(long_practice.tick(), Keys{});  // 30 and 15 are race thresholds
}

TEST(SessionTimeTriggers, LapsRemainingAndTheLastLap) {
    SessionFixture race;
    // Two ticks are needed: 3 laps set the baseline and the step down to 2 raises the call-out.
    // last then holds the result of the second tick.
    for (const std::uint32_t laps : {3u, 2u}) {
        race.context.session.laps_remaining = laps;
        race.tick();
    }
    EXPECT_EQ(std::get<LapsRemaining>(race.only().payload).laps, 2);
    EXPECT_EQ(race.last[0].key, "SESSION_TIME-g7c3-l2");
    // The final lap has its own family and kind, and takes the place of a lap count: a single
    // candidate is raised.
    race.context.session.laps_remaining = 1;
    race.tick();
    EXPECT_EQ(race.only().key, "LASTLAP-g7c3-n");
    EXPECT_EQ(race.only().kind, kind_byte(CalloutKind::LAST_LAP));
    EXPECT_EQ(race.tick(), Keys{});  // still the last lap

    SessionFixture practice;
    practice.context.session_type = 0;
    practice.context.session.laps_remaining = 6;
    practice.tick();
    practice.context.session.laps_remaining = 5;
    EXPECT_EQ(practice.tick(), Keys{});  // lap thresholds are for races
    // Unlike the lap thresholds, the last lap is called in practice too.
    practice.context.session.laps_remaining = 1;
    practice.tick();
    EXPECT_EQ(practice.only().key, "LASTLAP-g7c3-n");
}

TEST(SessionTimeTriggers, QualifyingLastChance) {
    SessionFixture f;
    f.context.session_type = 1;
    f.context.lap_time_estimate_s = 90.0;
    f.context.lap_timing_valid = true;
    f.context.current_lap = 4;
    // The need is the rest of this lap plus one full lap: 0.5 * 90 + 90 = 135 s. So 136 s left is
    // enough and 134 s raises the call-out.
    f.context.session.lap_distance = 3.5;  // half a lap to go: 135 s needed
    f.context.session.time_remaining_s = 136.0;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.session.time_remaining_s = 134.0;
    EXPECT_EQ(f.tick(), Keys{"l4"});
    EXPECT_EQ(f.tick(), Keys{});  // once per lap
    f.context.current_lap = 5;
    // At 4.0 the whole lap is still ahead, so 90 + 90 = 180 s are needed and the remaining 134 s
    // fall short again. The new lap number gives a new key.
    f.context.session.lap_distance = 4.0;
    EXPECT_EQ(f.tick(), Keys{"l5"});
    // The time is still short and the lap is new, so the silence comes from the session type
    // alone.
    f.context.session_type = 2;
    f.context.current_lap = 6;
    EXPECT_EQ(f.tick(), Keys{});
}

TEST(SessionIncidentTriggers, EpisodesGatherIncidentsWithinTheirQuietTime) {
    SessionFixture f;
    IncidentsObservation block{100.0, {}, 0};
    f.context.session.incidents = block;
    std::vector<PersonalIncidents> raised;
    // Moves the observation's own time and the clock by the same 250 ms per step, so no gap is
    // seen, and changes the count on the last step alone. Candidates are collected from each tick
    // because last keeps just the newest ones.
    const auto run = [&](std::uint32_t ticks, std::optional<std::uint32_t> count_at_end) {
        for (std::uint32_t i = 0; i < ticks; ++i) {
            f.context.session.incidents->time_s += 0.25;
            if (i + 1 == ticks && count_at_end) f.context.session.incidents->count = *count_at_end;
            f.tick(250);
            for (const CalloutCandidate& c : f.last) raised.push_back(std::get<PersonalIncidents>(c.payload));
        }
    };
    // Records a count of 0 as the snapshot that later rises are measured from.
    run(1, std::nullopt);
    run(1, 1);
    EXPECT_EQ(personal_incidents_deadline(f.scheduler.triggers), f.now() + 8'000);
    // 8 steps of 250 ms make 2 s. The episode began at a base of 0, so the increment is 2 - 0 = 2
    // although the count rose by just 1 here.
    run(8, 2);  // 2 s later: the same episode, counted from its base
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[1].increment, 2u);
    EXPECT_EQ(raised[1].total, 2u);
    EXPECT_EQ(raised[1].episode, 2u);
    // 16 steps make 4 s, long enough to close the episode. The base moves up to 2, so the
    // increment is 3 - 2 = 1.
    run(16, 3);  // 4 s later: a new episode
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[2].increment, 1u);
    EXPECT_EQ(f.last.at(0).key, "PERSONAL_INCIDENTS-g7c3-incident3");

    // A gap in the observations starts over: no rise is seen across it.
    f.context.session.incidents->count = 5;
    f.context.session.incidents->time_s += 0.25;
    // The clock moves 501 ms here, against 250 ms in the runs above. The count of 5 becomes the
    // new snapshot, which is why the following normal tick is silent as well.
    EXPECT_EQ(f.tick(501), Keys{});
    f.context.session.incidents->time_s += 0.25;
    EXPECT_EQ(f.tick(250), Keys{});
    // Held call-outs forget the episode and the snapshot.
    f.context.callouts_held = true;
    f.context.session.incidents->count = 6;
    f.context.session.incidents->time_s += 0.25;
    EXPECT_EQ(f.tick(250), Keys{});
}

TEST(FuelTriggers, FuelLapsThresholds) {
    SessionFixture f;
    f.context.track_location = 0;
    // The number after "f" in the fuel keys counts plans and is not this value: key 9 gives f1 and
    // key 10 gives f2.
    f.context.session.fuel_key = 9;
    f.context.session.fuel_laps = 4.0;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.session.fuel_laps = 2.5;
    EXPECT_EQ(f.tick(), Keys{"b3-f1"});
    EXPECT_EQ(f.only().urgency, 2);
    // Still under the 3 lap threshold that was already called for this plan, so nothing is
    // repeated.
    f.context.session.fuel_laps = 2.4;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.track_location = 1;
    f.context.session.fuel_laps = 1.5;
    EXPECT_EQ(f.tick(), Keys{});  // not in the pit lane
    f.context.track_location = 0;
    // The drop from 2.4 to 0.9 passes two thresholds, and the smaller is raised, with a stronger
    // urgency of 1 instead of 2.
    f.context.session.fuel_laps = 0.9;
    EXPECT_EQ(f.tick(), Keys{"b1-f1"});
    EXPECT_EQ(f.only().urgency, 1);
    EXPECT_EQ(std::get<FuelLaps>(f.only().payload).whole_laps, 1);

    f.context.session.fuel_key = 10;  // a new plan starts over
    // A new plan needs no baseline tick: 2.9 is its first value and is called at once.
    f.context.session.fuel_laps = 2.9;
    EXPECT_EQ(f.tick(), Keys{"b3-f2"});
    f.context.session.fuel_plan_phase = 2;  // no further stop: only the last lap is called
    f.context.session.fuel_laps = 1.9;
    EXPECT_EQ(f.tick(), Keys{});
}

TEST(FuelTriggers, ACoveringLoadOncePerPlanAndItsCompaction) {
    SessionFixture f;
    f.context.track_location = 0;
    f.context.session.fuel_key = 1;
    f.context.session.fuel_plan_phase = 2;
    f.context.session.lap_epoch = 4;
    // The first value is the laps to go, checked through the payload below. The snapshot's lap
    // epoch must equal the session's, set to 4 above, for the call-out to be raised.
    f.context.session.fuel_to_finish = FuelToFinishSnapshot{5, 1.5, 0, 20, 30, 40, 4, {}, 30.0, 2.5};
    f.context.session.fuel_margin_litres = 0.0;
    f.context.session.time_remaining_s = 100.0;
    f.context.session.session_length_s = 1000.0;  // past half: the half-race margin is due
    EXPECT_EQ(f.tick(), (Keys{"finish1"}));  // the spare margin goes
    EXPECT_EQ(f.only().variant, 1);
    EXPECT_EQ(std::get<FuelCoversRace>(f.only().payload).snapshot->laps_to_go, 5u);
    const std::uint64_t raised_at = f.now();
    auto status = fuel_covers_race_status(f.scheduler.triggers);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->not_before_ms, raised_at + 40 + 3'800);  // the age count, below 200 - 30
    // The delivery window is 19,800 - 3,800 = 16,000 ms long.
    EXPECT_EQ(status->expires_ms, raised_at + 40 + 19'800);
    EXPECT_TRUE(status->current);
    EXPECT_EQ(f.tick(), Keys{});
    f.context.completed_laps = 1;
    // With the 100 ms tick before it, this lands exactly 3,000 ms after the raise. A completed lap
    // alone does not end the call-out's validity.
    f.tick(2'900);
    EXPECT_TRUE(fuel_covers_race_status(f.scheduler.triggers)->current);
    f.tick(100);  // a lap on and 3001 ms after the raise: no longer current
    EXPECT_FALSE(fuel_covers_race_status(f.scheduler.triggers)->current);
    f.context.session.fuel_key = 2;
    // A mismatched snapshot does not use up the plan's single call-out: once the epoch matches,
    // the same plan raises it.
    f.context.session.fuel_to_finish->lap_epoch = 3;  // not this lap's
    EXPECT_EQ(f.tick(), Keys{});
    f.context.session.fuel_to_finish->lap_epoch = 4;
    EXPECT_EQ(f.tick(), Keys{"finish2"});
    f.context.session.fuel_key = 3;
    f.scheduler.settings.voice = false;  // not allowed: counted, not raised
    EXPECT_EQ(f.tick(), Keys{});
}

TEST(FuelTriggers, PitWindowStintsAndMargins) {
    SessionFixture f;
    f.context.track_location = 1;
    // Starts in the pits, so that the next tick sees an exit. This starting position is not
    // counted as a pit entry, as the count of 1 further down shows.
    f.tick();
    f.context.track_location = 0;  // out of the pits: stint 1
    f.context.session.pit_window_open = true;
    EXPECT_EQ(f.tick(), Keys{"w-s1"});
    EXPECT_EQ(f.book->stint, 1u);
    EXPECT_EQ(f.book->pit_exits, 1u);
    f.context.session.box_this_lap = true;
    EXPECT_EQ(f.tick(), Keys{});  // not confirmed
    // Withdraws the instruction for one tick, so the confirmed one that follows arrives as a new
    // rise.
    f.context.session.box_this_lap = false;
    f.tick();
    f.context.session.box_this_lap = true;
    f.context.session.box_confirmed = true;
    EXPECT_EQ(f.tick(), Keys{"box-s1"});

    f.context.session.fuel_margin_litres = 2.5;
    // The margin is held back until the third completed lap of the stint, so the first two laps
    // must stay silent.
    for (std::uint32_t lap = 1; lap <= 3; ++lap) {
        f.context.completed_laps = lap;
        const Keys keys = f.tick();
        if (lap < 3) EXPECT_EQ(keys, Keys{}) << lap;
        else EXPECT_EQ(keys, Keys{"s1"});
    }
    EXPECT_EQ(std::get<FuelMargin>(f.only().payload).litres, 2.5);
    f.context.track_location = 1;
    f.tick();
    f.context.track_location = 0;  // back out within 5 s: the same stint
    f.tick();
    EXPECT_EQ(f.book->stint, 1u);
    EXPECT_EQ(f.book->pit_entries, 1u);
    // The triggers use this same book, so their next tick already works with stint 2. Laps 4 to 6
    // are its first three.
    f.book->start_stint();  // a new pace stint: its own margin on its third lap
    EXPECT_EQ(f.book->stint, 2u);
    for (std::uint32_t lap = 4; lap <= 6; ++lap) {
        f.context.completed_laps = lap;
        f.tick();
    }
    EXPECT_EQ(f.last.at(0).key, "FUEL_STATUS-g7c3-s2");

    f.context.session.total_laps = 20;
    // 11 of 20 laps left is just short of half distance; 10 left reaches it, and it is called
    // once.
    f.context.session.laps_remaining = 11;
    EXPECT_EQ(f.tick(), Keys{});
    f.context.session.laps_remaining = 10;
    EXPECT_EQ(f.tick(), Keys{"half"});
    EXPECT_EQ(f.tick(), Keys{});
}

// Builds a usable reading: 16.667 m/s is 60 km/h, and the temperatures have fractions so that
// rounding shows in the texts (24.6 to 25, 31.2 to 31). The identity values reappear in the key as
// "e3s1n-1c12t40", and the snapshot's 7 and 3 match "g7c3".
ConditionsObservation observation(std::uint64_t observed_for_ms, std::uint64_t order) {
    ConditionsObservation o;
    o.conditions.air_temperature_c = 24.6;
    o.conditions.track_temperature_c = 31.2;
    o.conditions.pit_limit_mps = 16.667;
    o.conditions.pit_limit_valid = true;
    o.conditions.wetness_level = 1;
    o.conditions.wetness_known = true;
    o.conditions.metric = true;
    o.identity = {3, 1, -1, 12, 40};
    o.snapshot.session_generation = 7;
    o.snapshot.session_counter = 3;
    o.observed_for_ms = observed_for_ms;
    o.order = {1, order};
    return o;
}

// Feeds the introduction trigger with fresh observations. A test can set observed beforehand to
// skip the settling time, because the trigger goes by the age carried in the observation.
struct IntroductionFixture : SessionFixture {
    IntroductionFixture() {
        context.session_type = 0;
        context.session.introduction.alive = std::make_shared<std::atomic<bool>>(true);
    }
    std::uint64_t observed = 0;
    std::uint8_t kind = 0;
    // The running total serves as both the age and the order, so each observation is newer than
    // the one before, and the clock advances by the same amount. An unusable one lacks just a
    // known wetness. For another session type, kind and the context's session_type must be changed
    // together.
    Keys observe(std::uint64_t ms, bool usable = true, std::optional<std::string> setup = std::nullopt) {
        observed += ms;
        ConditionsObservation o = observation(observed, observed);
        if (!usable) o.conditions.wetness_known = false;
        o.snapshot.session_kind = kind;
        o.conditions.session_kind_code = kind;
        o.setup_name = std::move(setup);
        context.session.introduction.observation = o;
        return tick(static_cast<std::int64_t>(ms));
    }
};

TEST(IntroductionTrigger, WaitsForTheSessionToSettle) {
    IntroductionFixture usable;
    for (int i = 0; i < 29; ++i) EXPECT_EQ(usable.observe(100), Keys{});  // 2.9 s
    const Keys keys = usable.observe(100);
    ASSERT_EQ(keys.size(), 1u);
    // Compares the start of the key alone, since a number that differs between call-outs follows
    // it.
    EXPECT_EQ(keys[0].rfind("e3s1n-1c12t40n", 0), 0u);
    EXPECT_EQ(usable.only().kind, kind_byte(CalloutKind::SESSION_START_CONDITIONS));
    const auto& record = *std::get<Introduction>(usable.only().payload).record;
    EXPECT_EQ(record.form, IntroductionForm::conditions);
    EXPECT_EQ(introduction_text(record, CalloutLanguage::english),
              "Practice. Dry track. Track 31 degrees Celsius. Air 25 degrees Celsius.");
    EXPECT_EQ(usable.observe(100), Keys{});  // prepared: nothing more

    IntroductionFixture unusable;
    // Without usable conditions the wait is 10 s instead of 3 s, after which an introduction is
    // raised anyway.
    unusable.observed = 9'800;
    EXPECT_EQ(unusable.observe(100, false), Keys{});  // 9.9 s without usable conditions
    EXPECT_EQ(unusable.observe(100, false).size(), 1u);  // 10 s
}

TEST(IntroductionTrigger, TheFollowUpAndTheSetupWarningComeNext) {
    for (const bool warning : {false, true}) {
        IntroductionFixture f;
        f.context.session_type = 1;
        f.kind = 1;
        // Already past the 3 s wait, so the first observation raises the introduction.
        f.observed = 5'000;
        const std::optional<std::string> setup = warning ? std::optional<std::string>("race_v3") : std::nullopt;
        f.observe(100, true, setup);
        ASSERT_EQ(f.last.size(), 1u);
        IntroductionState& state = *introduction_state(f.scheduler.triggers);
        const std::string first_key = f.only().key;
        // Copying the pointer keeps the first record alive after the next tick replaces last; it
        // is needed again at the end of the loop.
        const auto first_record = std::get<Introduction>(f.only().payload).record;
        const IntroductionRecord& first = *first_record;
        // Delivery runs in a fixed order: decide (0 means this record is still the pending one),
        // mark as delivered, then finish. The next observation after that brings the second part.
        EXPECT_EQ(decide_pending_introduction(state, first, true), 0);
        introduction_delivered(state, first, true);
        EXPECT_EQ(state.episode->phase, 2);
        introduction_finished(state);
        f.observe(100, true, setup);
        ASSERT_EQ(f.last.size(), 1u) << warning;
        const IntroductionRecord& next = *std::get<Introduction>(f.only().payload).record;
        // A suspicious setup name puts the warning in the place of the pit limit follow-up.
        if (warning) {
            EXPECT_EQ(f.only().kind, kind_byte(CalloutKind::SETUP_NAME_WARNING));
            EXPECT_EQ(introduction_text(next, CalloutLanguage::english),
                      "Setup name suggests race settings. Check the loaded setup.");
        } else {
            EXPECT_EQ(f.only().kind, kind_byte(CalloutKind::SESSION_START_CONDITIONS));
            EXPECT_EQ(introduction_text(next, CalloutLanguage::english), "Pit limit 60 kilometres per hour.");
            EXPECT_NE(f.last[0].key, first_key);  // a number of its own
        }
        EXPECT_EQ(state.episode->phase, 4);
        EXPECT_EQ(decide_pending_introduction(state, first, true), 2);  // no longer the pending one
    }
}

TEST(IntroductionTrigger, RefreshedFromTheFrameBeforeDelivery) {
    IntroductionFixture f;
    f.observed = 5'000;
    f.observe(100);
    ASSERT_EQ(f.last.size(), 1u);
    IntroductionState& state = *introduction_state(f.scheduler.triggers);
    // A copy, so the changes below reach the refresh without altering what the trigger saw.
    ConditionsObservation frame = *f.context.session.introduction.observation;
    frame.conditions.air_temperature_c = 26.0;
    const auto refreshed = refresh_introduction(state, frame, f.now(), 0);
    ASSERT_TRUE(refreshed);
    // The refreshed record replaces the pending one, so the later steps must be given this record
    // and not the one raised by the tick.
    EXPECT_EQ(state.episode->pending, refreshed);
    EXPECT_EQ(refreshed->conditions->air_temperature, 26);  // fresh values
    ASSERT_TRUE(refreshed->follow_up.has_value());
    EXPECT_EQ(refreshed->follow_up->pit_limit, 60u);
    EXPECT_EQ(decide_pending_introduction(state, *refreshed, true), 0);
    introduction_delivered(state, *refreshed, true);
    EXPECT_TRUE(introduction_still_deliverable(state, *refreshed, frame, f.now(), CalloutLanguage::english));
    // The same frame is accepted now but refused 15 s later, so age alone can stop a delivery.
    EXPECT_FALSE(introduction_still_deliverable(state, *refreshed, frame, f.now() + 15'000, CalloutLanguage::english));
    ConditionsObservation imperial = frame;
    // The record was prepared in metric units, so a change of units makes it undeliverable. The
    // refresh fails too and leaves the pending record as it was.
    imperial.conditions.metric = false;
    EXPECT_FALSE(introduction_still_deliverable(state, *refreshed, imperial, f.now(), CalloutLanguage::english));
    EXPECT_FALSE(refresh_introduction(state, imperial, f.now(), 0));
    EXPECT_EQ(state.episode->pending, refreshed);
}

TEST(IntroductionTrigger, AnEpisodeEndsWhenItsObservationStopsOrGoesStale) {
    IntroductionFixture f;
    // The observation reaches 2.1 s, short of the 3 s wait, so the episode ends before anything
    // has been raised.
    f.observed = 2'000;
    f.observe(100);
    // The same reading again and again: it is 200 ms old by now.
    f.tick(150);
    f.tick(100);
    EXPECT_FALSE(introduction_state(f.scheduler.triggers)->episode.has_value());
    // The age is now 4.1 s, past the wait, so the silence shows that a session whose episode has
    // ended does not get a second one.
    EXPECT_EQ(f.observe(2'000), Keys{});  // the same session: no new episode
    f.context.session.introduction.observation->identity.counter = 13;  // a new session
    // The order must grow as well, so that the reading counts as new. Its age of 4.1 s carries
    // over, and the new session is introduced on the very next tick.
    f.context.session.introduction.observation->order[1] += 1;
    EXPECT_EQ(f.tick().size(), 1u);
    // With no observation at all, a single tick is enough to end the episode.
    f.context.session.introduction.observation.reset();
    f.tick();
    EXPECT_FALSE(introduction_state(f.scheduler.triggers)->episode.has_value());
}

}  // namespace
}  // namespace zv::callouts
