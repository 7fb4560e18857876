#include "callouts/pit_lane_triggers.hpp"

#include <gtest/gtest.h>

#include "callouts/pit_exit.hpp"
#include "callouts/pit_status.hpp"
#include "trigger_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::Keys;
using testing::TriggerFixture;

struct PitFixture : TriggerFixture {
    PitFixture() {
        install_pit_lane_triggers(scheduler.triggers);
        context.track_location = 1;
    }
    TriggerState& state() { return scheduler.triggers; }

    Keys status_tick(std::uint16_t status, std::uint8_t box = kBoxStopped, std::int64_t after_ms = 250) {
        PitStatusBlock& b = pit().status;
        b.status = status;
        b.box_state = box;
        b.time_s += static_cast<double>(after_ms) / 1000.0;
        return tick(after_ms);
    }
    // The same status for `for_ms`, in ticks of 250 ms.
    Keys hold_status(std::uint16_t status, std::int64_t for_ms) {
        Keys all;
        for (std::int64_t t = 0; t < for_ms; t += 250) {
            for (std::string& k : status_tick(status)) all.push_back(std::move(k));
        }
        return all;
    }

    std::shared_ptr<LimiterSubject> subject = std::make_shared<LimiterSubject>();
    Keys limiter_tick(bool in_lane, bool engaged, std::uint64_t in_lane_ms = 0, std::int64_t after_ms = 100) {
        LimiterObservation obs = pit().limiter.value_or(LimiterObservation{});
        obs.subject = subject;
        obs.subject_generation = subject->generation.load();
        ++obs.sequence;
        obs.time_s += static_cast<double>(after_ms) / 1000.0;
        obs.in_lane = in_lane;
        obs.engaged = engaged;
        obs.time_in_lane_ms = in_lane_ms;
        pit().limiter = obs;
        return tick(after_ms);
    }

    Keys speed_tick(double speed, std::int64_t after_ms = 250) {
        SpeedingBlock b = pit().speeding.value_or(SpeedingBlock{0.0, 60.0, 100.0, 1, 1, 1, {}, 0});
        b.speed = speed;
        b.time_s += static_cast<double>(after_ms) / 1000.0;
        pit().speeding = b;
        return tick(after_ms);
    }
};

TEST(PitServiceStatusTriggers, WorkAndCompletionAreCalledOnTheirTransitions) {
    PitFixture f;
    f.status_tick(0);
    EXPECT_EQ(f.hold_status(1, 250), Keys{});  // first 250 ms tick starts the status
    EXPECT_EQ(f.status_tick(1, kBoxStopped, 200), Keys{});
    EXPECT_EQ(f.status_tick(1, kBoxStopped, 50), Keys{"PIT_SERVICE_WORKING-g7c3-n1"});  // 250 ms held
    EXPECT_EQ(f.hold_status(1, 1'000), Keys{});
    EXPECT_EQ(f.status_tick(2), Keys{"PIT_SERVICE_COMPLETE-g7c3-n2"});

    // Complete seen without the crew working first is no news.
    PitFixture g;
    g.status_tick(0);
    EXPECT_EQ(g.hold_status(2, 1'000), Keys{});
    // Outside the pit lane, or with a code without a kind, the family is quiet.
    g.context.track_location = 0;
    EXPECT_EQ(g.hold_status(105, 1'000), Keys{});
    g.context.track_location = 1;
    g.context.callouts_held = true;
    EXPECT_EQ(g.hold_status(105, 1'000), Keys{});
    g.context.callouts_held = false;
    EXPECT_EQ(g.hold_status(7, 1'000), Keys{});
    EXPECT_EQ(g.hold_status(105, 500), Keys{"PIT_SERVICE_CANNOT_FIX-g7c3-n1"});
}

TEST(PitServiceStatusTriggers, PositioningRepeatsOnlyAfterDeliveryAndTwoSecondsApart) {
    PitFixture f;
    f.status_tick(0);
    EXPECT_EQ(f.hold_status(100, 500), Keys{"PIT_POSITION_LEFT-g7c3-n1"});
    const CalloutPayload first = PitServiceStatus{1, 100};
    EXPECT_TRUE(pit_status_holds(f.state(), first));
    EXPECT_EQ(f.hold_status(100, 3'000), Keys{});  // never repeated before it was said

    book_pit_status_spoken(f.state(), first, f.now());
    EXPECT_EQ(f.hold_status(100, 1'750), Keys{});
    EXPECT_EQ(f.status_tick(100), Keys{"PIT_POSITION_LEFT-g7c3-n1r1"});  // 2 s after delivery
    const PitPositionRepeat repeat = std::get<PitPositionRepeat>(f.raised[0].payload);
    EXPECT_EQ(pit_position_repeat_expiry(f.state()), f.now() + 4'000);
    EXPECT_TRUE(pit_status_holds(f.state(), repeat));
    book_pit_status_spoken(f.state(), repeat, f.now());
    EXPECT_EQ(f.hold_status(100, 1'750), Keys{});
    EXPECT_EQ(f.status_tick(100), Keys{"PIT_POSITION_LEFT-g7c3-n1r2"});

    // Another status re-arms the announcement; the old call no longer holds.
    EXPECT_EQ(f.hold_status(103, 500), Keys{"PIT_POSITION_BACK-g7c3-n2"});
    EXPECT_FALSE(pit_status_holds(f.state(), first));
}

// A reminder's key carries the process-wide reminder number.
void expect_reminder(const TriggerFixture& f, LimiterReminderState state, std::uint8_t phase) {
    ASSERT_EQ(f.raised.size(), 1u);
    const auto& reminder = std::get<PitLimiter>(f.raised[0].payload);
    EXPECT_EQ(f.raised[0].key, "PIT_LIMITER-g7c3-lim" + std::to_string(reminder.reminder));
    EXPECT_EQ(f.raised[0].urgency, 1);
    EXPECT_EQ(reminder.state, static_cast<std::uint8_t>(state));
    EXPECT_EQ(reminder.phase, phase);
    EXPECT_EQ(reminder.deadline_ms, reminder.reference_ms + 8'000);
    EXPECT_TRUE(reminder.alive->load());
}

TEST(PitLimiterTriggers, SwitchedOffInTheLaneIsRemindedOncePerVisit) {
    PitFixture f;
    f.pit().limiter = LimiterObservation{};
    f.pit().limiter->visit = 1;
    f.limiter_tick(true, true, 500);
    f.limiter_tick(true, false, 600);
    expect_reminder(f, LimiterReminderState::switched_off, 0);
    const PitLimiter raised = std::get<PitLimiter>(f.raised[0].payload);
    EXPECT_TRUE(limiter_reminder_current(f.state(), raised));
    EXPECT_EQ(f.limiter_tick(true, false, 3'000), Keys{});
    // Switched on again, the reminder no longer applies: its token dies.
    f.limiter_tick(true, true, 3'100);
    EXPECT_FALSE(raised.alive->load());
    EXPECT_FALSE(limiter_reminder_current(f.state(), raised));

    // With the drop reminder off, the drop is not called, nor the off-in-lane
    // reminder of the same visit.
    PitFixture quiet;
    quiet.scheduler.settings.limiter_reminders.dropped = false;
    quiet.pit().limiter = LimiterObservation{};
    quiet.pit().limiter->visit = 1;
    quiet.limiter_tick(true, true, 500);
    EXPECT_EQ(quiet.limiter_tick(true, false, 600), Keys{});
    EXPECT_EQ(quiet.limiter_tick(true, false, 3'000), Keys{});
}

TEST(PitLimiterTriggers, OffInTheLaneIsRemindedWithinEightSecondsOfTwoSecondsInTheLane) {
    for (const std::uint64_t in_lane : {9'900u, 10'000u}) {
        SCOPED_TRACE(in_lane);
        PitFixture f;
        f.pit().limiter = LimiterObservation{};
        f.limiter_tick(false, true);  // seen engaged on the way in
        f.pit().limiter->visit = 2;
        f.limiter_tick(true, false, in_lane);
        if (in_lane == 9'900) {
            expect_reminder(f, LimiterReminderState::off_in_lane, 0);  // 7.9 s after its reference
            EXPECT_EQ(std::get<PitLimiter>(f.raised[0].payload).reference_ms, f.now() - 7'900);
        } else {
            EXPECT_TRUE(f.raised.empty());  // 8.0 s: too late
        }
    }
}

TEST(PitLimiterTriggers, StillOnAfterTheExitIsRemindedAfterASecondAndAHalf) {
    PitFixture f;
    f.pit().limiter = LimiterObservation{};
    f.pit().limiter->visit = 3;
    f.limiter_tick(true, true, 20'000);
    f.pit().limiter->exit = PitExitEvent{3, 1, 0};
    Keys keys;
    for (int i = 0; i < 14; ++i) {
        f.pit().limiter->exit->since_exit_ms = 0;  // the exit moment is set once, on the first tick out
        for (const std::string& k : f.limiter_tick(false, true)) keys.push_back(k);
    }
    EXPECT_EQ(keys, Keys{});  // 1.3 s after the exit
    f.limiter_tick(false, true);
    f.limiter_tick(false, true);
    expect_reminder(f, LimiterReminderState::on_after_exit, 1);
    const PitLimiter raised = std::get<PitLimiter>(f.raised[0].payload);
    EXPECT_EQ(f.limiter_tick(false, true), Keys{});

    // A subject that moved on makes every observation unusable.
    f.subject->generation = 1;
    f.tick(100);
    EXPECT_FALSE(raised.alive->load());
}

TEST(PitSpeedingTriggers, AnEpisodeOpensAfterASecondAndAHalfOverTheLimit) {
    PitFixture f;
    f.speed_tick(50.0);
    Keys keys;
    for (int i = 0; i < 8; ++i) {
        for (const std::string& k : f.speed_tick(70.0, 200)) keys.push_back(k);  // 1.4 s over
    }
    EXPECT_EQ(keys, Keys{});
    f.speed_tick(50.0);
    keys.clear();
    for (int i = 0; i < 7; ++i) {
        for (const std::string& k : f.speed_tick(70.0)) keys.push_back(k);  // 1.5 s over
    }
    EXPECT_EQ(keys, Keys{"PIT_SPEEDING-g7c3-speed1"});
    EXPECT_TRUE(speeding_holds(f.state(), PitSpeeding{1}));
    ASSERT_TRUE(speeding_deadline(f.state()).has_value());

    // Half a second under closes it, and the next one is a new episode.
    f.speed_tick(50.0);
    f.speed_tick(50.0);
    f.speed_tick(50.0);
    EXPECT_FALSE(speeding_holds(f.state(), PitSpeeding{1}));
    keys.clear();
    for (int i = 0; i < 7; ++i) {
        for (const std::string& k : f.speed_tick(70.0)) keys.push_back(k);
    }
    EXPECT_EQ(keys, Keys{"PIT_SPEEDING-g7c3-speed2"});

    // Not in the pit lane, or an implausible reading: nothing.
    PitFixture out;
    out.context.track_location = 0;
    keys.clear();
    for (int i = 0; i < 10; ++i) {
        for (const std::string& k : out.speed_tick(70.0)) keys.push_back(k);
    }
    EXPECT_EQ(keys, Keys{});
}

TEST(PitEntryRecapTriggers, TheRecapIsRaisedOnEntryAndAgainWhenTheRequestChangesEarly) {
    PitFixture f;
    f.pit().entry = PitEntryRecord{PitRequestSummary{10.0, std::nullopt, kRequestFuel}, 5, 0, 5};
    EXPECT_EQ(f.tick(), Keys{"PIT_ENTRY_RECAP-g7c3-5n1"});
    EXPECT_EQ(pit_entry_recap_deadline(f.state()), f.now() + 20'000);
    EXPECT_EQ(f.tick(250), Keys{});
    f.pit().entry->requested.flags |= kRequestWindshield;
    EXPECT_EQ(f.tick(250), Keys{"PIT_ENTRY_RECAP-g7c3-5n2"});
    EXPECT_TRUE(pit_entry_holds(f.state(), std::get<PitEntryRecap>(f.raised[0].payload)));
    f.tick(3'600);  // past the first four seconds
    f.pit().entry->requested.flags |= kRequestFastRepair;
    EXPECT_EQ(f.tick(250), Keys{});
    EXPECT_FALSE(pit_entry_holds(f.state(), PitEntryRecap{f.pit().entry->requested, 5, 2}));

    // An entry already four seconds old, or a record out of order, raises nothing.
    f.pit().entry = PitEntryRecord{{}, 6, 4'000, 6};
    EXPECT_EQ(f.tick(250), Keys{});
    f.pit().entry = PitEntryRecord{{}, 8, 0, 7};
    EXPECT_EQ(f.tick(250), Keys{});
}

struct ExitFixture : PitFixture {
    ExitFixture() {
        context.track_location = 0;
        PitTyreReport tyres;
        tyres.percent = {90, 92, 95, 96};
        tyres.tread.fill(1.0f);
        tyres.tread[4] = 0.8f;  // right front, middle
        pit().exit = PitExitRecord{PitRequestSummary{20.0, std::nullopt, kRequestFuel | 0x0f},
                                   PitStopId{1, 1, 2, 9}, 0, 1, tyres};
    }
    // Speaks what was raised, as the step books it.
    void say() {
        for (const CalloutCandidate& c : raised) book_pit_exit_spoken(state(), c.payload);
    }
    std::optional<std::uint8_t> tyre_mode() const {
        if (raised.size() != 1) return std::nullopt;
        const auto* t = std::get_if<TyresPitExit>(&raised[0].payload);
        if (t == nullptr) return std::nullopt;
        EXPECT_EQ(raised[0].key, "TYRES_PIT_EXIT-g7c3-v2x9p" + std::to_string(t->record->report_number));
        return t->record->mode;
    }
};

TEST(PitExitTriggers, TheRecapComesFirstThenTheTyreReportsInTurn) {
    ExitFixture f;
    EXPECT_EQ(f.tick(), Keys{});
    EXPECT_EQ(f.run(7, 250), Keys{});  // 1.75 s after the exit
    EXPECT_EQ(f.tick(250), Keys{"PIT_EXIT_REQUESTED_RECAP-g7c3-v2x9"});
    EXPECT_TRUE(pit_exit_holds(f.state(), f.raised[0].payload));
    EXPECT_EQ(pit_exit_deadline(f.state(), f.raised[0].payload), f.now() - 2'000 + 20'000);
    EXPECT_EQ(f.run(4, 250), Keys{});  // the tyres wait for the recap to be said
    f.tick(0);
    f.raised = {make_callout_candidate(f.context, 11, 2, "", PitExitRecap{*f.pit().exit->requested, {1, 1, 2, 9}})};
    f.say();

    f.tick(250);
    EXPECT_EQ(f.tyre_mode(), 0);  // front pair
    const CalloutCandidate front = f.raised[0];
    EXPECT_EQ(f.tick(250), Keys{});
    f.raised = {front};
    f.say();
    f.tick(250);
    EXPECT_EQ(f.tyre_mode(), 1);  // rear pair, with a single lowest reading to follow
    f.say();
    f.tick(250);
    EXPECT_EQ(f.tyre_mode(), 2);
    f.say();
    EXPECT_EQ(f.run(8, 250), Keys{});

    // A stop without a plan goes straight to the tyres; the same stop
    // reported with other content is dropped.
    ExitFixture plain;
    plain.pit().exit->requested.reset();
    plain.tick();
    plain.run(8, 250);
    EXPECT_EQ(plain.tyre_mode(), 0);
    const CalloutPayload report = plain.raised.at(0).payload;
    EXPECT_TRUE(pit_exit_holds(plain.state(), report));
    plain.pit().exit->tyres->percent[0] = 50;
    plain.tick(250);
    EXPECT_FALSE(pit_exit_holds(plain.state(), report));
    plain.pit().exit->tyres->percent[0] = 90;
    EXPECT_EQ(plain.run(8, 250), Keys{});
}

TEST(PitExitTriggers, ACallOutThatLeftUnsaidLetsTheTyresFollowOrEndsThem) {
    ExitFixture f;
    f.tick();
    EXPECT_EQ(f.run(8, 250), Keys{"PIT_EXIT_REQUESTED_RECAP-g7c3-v2x9"});
    record_pit_exit_retired(f.state(), f.raised.at(0).payload);
    f.tick(250);
    EXPECT_EQ(f.tyre_mode(), 0);
    record_pit_exit_retired(f.state(), f.raised.at(0).payload);
    EXPECT_EQ(f.run(8, 250), Keys{});
}

TEST(PitServiceRequestTriggers, AVersionIsAnnouncedOnceWithinItsFreshness) {
    PitFixture f;
    PitServiceRequest tyres{PitRequestChange::tyres, 3, {}, {}, 1, 1};
    f.pit().requests = {{20'000, tyres}};
    EXPECT_EQ(f.tick(), Keys{"PIT_SERVICE_REQUESTS-g7c3-request1"});
    EXPECT_EQ(pit_request_deadline(f.state(), tyres), f.now() + 8'000);  // 20 s asked, 8 s kept
    EXPECT_EQ(f.run(40, 250), Keys{});
    EXPECT_TRUE(pit_request_holds(f.state(), tyres));

    tyres.version = 2;
    tyres.value = 15;
    f.pit().requests = {{20'000, tyres}, {0, PitServiceRequest{PitRequestChange::windshield, 1, {}, {}, 1, 9}}};
    EXPECT_EQ(f.tick(250), Keys{"PIT_SERVICE_REQUESTS-g7c3-request2"});
    EXPECT_FALSE(pit_request_holds(f.state(), PitServiceRequest{PitRequestChange::tyres, 3, {}, {}, 1, 1}));
    tyres.version = 1;  // an older version does not replace the slot
    f.pit().requests = {{20'000, tyres}};
    EXPECT_EQ(f.tick(250), Keys{});
}

}  // namespace
}  // namespace zv::callouts
