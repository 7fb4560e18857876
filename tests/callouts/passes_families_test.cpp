// The family side of the program's passes: the still-applies rows over the
// family inputs, the pit-flag test of service requests, what the hooks book
// and refuse, and the seven live views.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "callouts/callout_passes.hpp"
#include "callouts/dispatch.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/live_views.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/still_applies.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

// The base the rows start from: a race, not in the pit lane. Rows about the lane set location 1
// themselves, and the corner rows change the session type.
TriggerContext race_context() {
    TriggerContext c;
    c.session_type = 2;
    c.track_location = 0;
    return c;
}

// A queued call-out is put against the present context. It holds, it is gone, or it comes back as
// updated with a payload that carries the newer reading.
TEST(StillAppliesRows, FamilyInputsDecideAndChangedReadingsUpdate) {
    struct Case {
        const char* name;
        CalloutPayload payload;
        std::function<void(TriggerContext&)> setup;
        StillApplies expected;
    };
    DriverFlags yellow;
    yellow.yellow = true;
    yellow.yellow_waving = true;
    // Numbers behind some rows: five minutes are 300 s with 10 s to spare, so 310.0 holds and
    // 310.5 is gone. Five laps with 4 left are updated, but 6 or 1 left end the call. Fuel of 2.5
    // laps in band 3 is updated at 2.2, still in that band, and gone at 1.5, which is in the next
    // one. A green for a local yellow goes while a caution shows, and a full-course green needs
    // the green bit itself, not just the end of the yellow.
    const Case cases[] = {
        {"yellow without a flag block", FlagYellow{}, [](TriggerContext&) {}, StillApplies::gone},
        {"yellow now waving", FlagYellow{}, [&](TriggerContext& c) { c.flag_pit.flags.driver = yellow; },
         StillApplies::updated},
        {"black flag not shown", FlagBlack{}, [](TriggerContext& c) { c.flag_pit.flags.driver = DriverFlags{}; },
         StillApplies::gone},
        {"5 minutes at 310 s", MinutesRemaining{5}, [](TriggerContext& c) { c.session.time_remaining_s = 310.0; },
         StillApplies::holds},
        {"5 minutes at 310.5 s", MinutesRemaining{5}, [](TriggerContext& c) { c.session.time_remaining_s = 310.5; },
         StillApplies::gone},
        {"5 laps with 4 left", LapsRemaining{5}, [](TriggerContext& c) { c.session.laps_remaining = 4; },
         StillApplies::updated},
        {"5 laps with 6 left", LapsRemaining{5}, [](TriggerContext& c) { c.session.laps_remaining = 6; },
         StillApplies::gone},
        {"5 laps with 1 left", LapsRemaining{5}, [](TriggerContext& c) { c.session.laps_remaining = 1; },
         StillApplies::gone},
        {"margin moved", FuelMargin{2.0}, [](TriggerContext& c) { c.session.fuel_margin_litres = 2.5; },
         StillApplies::updated},
        {"margin gone", FuelMargin{2.0}, [](TriggerContext&) {}, StillApplies::gone},
        {"five to go still up", FlagSignal{1, 2},
         [](TriggerContext& c) { c.flag_pit.flags.signals = {true, {}, session_flag::five_to_go}; },
         StillApplies::holds},
        {"five to go down", FlagSignal{1, 2}, [](TriggerContext& c) { c.flag_pit.flags.signals = {true, {}, 0}; },
         StillApplies::gone},
        {"local green under a caution", FlagGreen{1, false},
         [](TriggerContext& c) { c.flag_pit.flags.caution = {true, {}, 0, 0, session_flag::yellow}; },
         StillApplies::gone},
        {"full-course green needs the green bit", FlagGreen{1, true},
         [](TriggerContext& c) { c.flag_pit.flags.caution = {true, {}, 0, 0, 0}; }, StillApplies::gone},
        {"full-course green", FlagGreen{1, true},
         [](TriggerContext& c) { c.flag_pit.flags.caution = {true, {}, 0, 0, session_flag::green}; },
         StillApplies::holds},
        {"service status in the box", PitServiceStatus{1, 1},
         [](TriggerContext& c) {
             // The base context is on track, so the lane has to be set before a box status can
             // hold.
             c.track_location = 1;
             c.flag_pit.pit.status = {kBoxStopped, 1, 0.0, {}};
         },
         StillApplies::holds},
        {"service status changed", PitServiceStatus{1, 1},
         [](TriggerContext& c) {
             // A different status code makes the call gone, not updated: the old message is
             // dropped and not reworded.
             c.track_location = 1;
             c.flag_pit.pit.status = {kBoxStopped, 2, 0.0, {}};
         },
         StillApplies::gone},
        {"speeding reading too old", PitSpeeding{1},
         [](TriggerContext& c) {
             // Differs from the next row in one number, the reading's age: 201 ms is too old and
             // 50 ms is not. The speed of 25.0 over 22.2 is the same in both.
             c.track_location = 1;
             c.flag_pit.pit.speeding = SpeedingBlock{25.0, 22.2, 10.0, 2, 1, 201, {}, 0};
         },
         StillApplies::gone},
        {"speeding", PitSpeeding{1},
         [](TriggerContext& c) {
             c.track_location = 1;
             c.flag_pit.pit.speeding = SpeedingBlock{25.0, 22.2, 10.0, 2, 1, 50, {}, 0};
         },
         StillApplies::holds},
        {"incidents counted again", PersonalIncidents{1, 2, 4},
         [](TriggerContext& c) { c.session.incidents = IncidentsObservation{1.0, {}, 4}; }, StillApplies::holds},
        {"incidents went on", PersonalIncidents{1, 2, 4},
         [](TriggerContext& c) { c.session.incidents = IncidentsObservation{1.0, {}, 5}; }, StillApplies::gone},
        {"box this lap taken back", BoxThisLap{}, [](TriggerContext&) {}, StillApplies::gone},
        {"programme paused", ProgramProgress{1, 3},
         [](TriggerContext& c) {
             // The run must be created before its phase can be set. Its presence is not enough for
             // a progress call, since phase 1 ends it.
             c.programme.run = ProgrammeRunSnapshot{};
             c.programme.run->phase = 1;
         },
         StillApplies::gone},
        {"fuel laps in a new band", FuelLaps{std::nullopt, 2.5, 3},
         [](TriggerContext& c) { c.session.fuel_laps = 1.5; }, StillApplies::gone},
        {"fuel laps moved in the band", FuelLaps{std::nullopt, 2.5, 3},
         [](TriggerContext& c) { c.session.fuel_laps = 2.2; }, StillApplies::updated},
        {"spotter reading unchanged", Spotter{SpotterReading{1, 2, {}}},
         [](TriggerContext& c) { c.driving.spotter = SpotterReading{1, 2, {}}; }, StillApplies::holds},
        {"spotter reading moved on", Spotter{SpotterReading{1, 2, {}}},
         [](TriggerContext& c) { c.driving.spotter = SpotterReading{1, 6, {}}; }, StillApplies::gone},
        {"corner still ahead", CornerName{NamedPlace{"t1", "Turn One", 1}},
         [](TriggerContext& c) {
             // Both corner rows use session type 0, so the named place, there or missing, is the
             // one thing that sets them apart.
             c.session_type = 0;
             c.driving.named_place = NamedPlace{"t1", "Turn One", 1};
         },
         StillApplies::holds},
        {"corner passed", CornerName{NamedPlace{"t1", "Turn One", 1}},
         [](TriggerContext& c) { c.session_type = 0; }, StillApplies::gone},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so what one setup writes cannot leak into the next.
        TriggerContext context = race_context();
        c.setup(context);
        EXPECT_EQ(still_applies(c.payload, context).verdict, c.expected) << c.name;
    }
    TriggerContext context = race_context();
    context.flag_pit.flags.driver = yellow;
    // The update keeps the 3 of the queued payload and changes just the waving mark, so the call
    // stays tied to the same yellow.
    const StillAppliesVerdict waving = still_applies(FlagYellow{3, false, false}, context);
    ASSERT_TRUE(waving.updated);
    EXPECT_EQ(std::get<FlagYellow>(*waving.updated), (FlagYellow{3, false, true}));
    context.session.laps_remaining = 4;
    // The new payload carries the 4 laps of the context in place of the 5 it was queued with.
    EXPECT_EQ(std::get<LapsRemaining>(*still_applies(LapsRemaining{5}, context).updated).laps, 4);
}

TEST(PitFlagTest, ServiceRequestsWaitForThePitLaneAndTheStartOfTheLap) {
    struct Case {
        std::uint8_t location;
        std::optional<double> progress;
        bool admits;
    };
    // Requests are admitted at location 1 with a lap fraction from 0 up to but not including 0.05:
    // 0.049 passes and 0.05 does not. A negative, missing or NaN fraction refuses, and so do
    // locations 0 and 2 even at 0.01.
    const Case cases[] = {
        {1, 0.0, true},   {1, 0.049, true}, {1, 0.05, false}, {1, -0.01, false},
        {1, std::nullopt, false}, {1, std::nan(""), false}, {0, 0.01, false}, {2, 0.01, false},
    };
    for (const Case& c : cases) {
        TriggerContext context;
        context.track_location = c.location;
        context.lap_fraction = c.progress;
        // The -1.0 stands in for a missing fraction in the failure text alone; the call itself got
        // the empty value.
        EXPECT_EQ(pit_flag_admits_requests(context), c.admits)
            << int(c.location) << " " << c.progress.value_or(-1.0);
    }
    const PitServiceRequest request{PitRequestChange::tyres, 0x0F, {}, {}, 2, 1};
    TriggerContext context;
    // A request counts as current when the context's list holds an equal one. With the empty list
    // the test is false; adding the pair turns it true.
    EXPECT_FALSE(matches_current_request(request, context));
    context.flag_pit.pit.requests.push_back({8'000, request});
    EXPECT_TRUE(matches_current_request(request, context));
}

// Lets a test call the hooks directly, with no loop running. What the hooks read and book lives in
// the scheduler's trigger state, so a test prepares a family's slot there, calls a hook, and looks
// at the same slot afterwards.
struct HookFixture {
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    CalloutScheduler scheduler{clock, std::make_shared<NoVoiceObserver>(), std::make_shared<SchedulerPasses>()};
    // A second set of passes beside the one the scheduler owns. That works because the hooks take
    // the scheduler as an argument and find the families' memory through it.
    SchedulerPasses passes;
    // Refers into scheduler and so has to be declared after it.
    TriggerState& state = scheduler.triggers;

    HookFixture() {
        install_flag_triggers(state);
        install_pit_lane_triggers(state);
        install_session_fuel_families(state);
        state.families[static_cast<std::size_t>(TriggerFamilyId::opponent_pits)] =
            std::make_unique<OpponentPitTriggers>();
        // Set by hand, since no tick runs here that would set it.
        scheduler.session = CalloutSessionKey{{1, 1, 0}, 2, 0};
    }
    // Fills payload and kind and leaves the rest at its defaults, so a hook that needs an id or a
    // deadline needs more than this.
    static ScheduledCallout callout(CalloutPayload payload, std::uint8_t kind) {
        ScheduledCallout c;
        c.payload = std::move(payload);
        c.kind = kind;
        return c;
    }
    bool holds(CalloutPayload payload, CalloutSubject subject, std::uint64_t now_ms = 0) const {
        // The kind is passed as 0: these checks go by subject and payload. Tests of a time window
        // must give now_ms, which is otherwise 0.
        return passes.subject_holds(scheduler, callout(std::move(payload), 0), subject, now_ms);
    }
};

TEST(SchedulerPassesHooks, StartSequenceAndWarningTestsFollowTheirSlots) {
    HookFixture f;
    auto* start = family_slot<StartSequenceFamily>(f.state, TriggerFamilyId::start_sequence);
    auto* furled = family_slot<DebrisAndFurledFamily>(f.state, TriggerFamilyId::debris_and_furled);
    EXPECT_FALSE(f.holds(StartReady{3}, CalloutSubject::start_sequence));
    // The slot now waits for number 3. A ready call with number 2 is refused, and so is the go
    // call, which has not been made pending.
    start->pending_ready = 3;
    EXPECT_TRUE(f.holds(StartReady{3}, CalloutSubject::start_sequence));
    EXPECT_FALSE(f.holds(StartReady{2}, CalloutSubject::start_sequence));
    EXPECT_FALSE(f.holds(StartGo{3}, CalloutSubject::start_sequence));
    // A payload that has nothing to do with the start sequence passes: the test stops just the
    // call-outs it knows.
    EXPECT_TRUE(f.holds(FlagBlack{}, CalloutSubject::start_sequence));

    // The episode goes through three stages below. While the flag is up the warning holds. Once it
    // is down the warning is gone, but the all-clear waits until the slot says the warning was
    // delivered, so a driver does not hear the end of something that was never announced.
    furled->episode = 4;
    furled->episode_active = true;
    furled->episode_announced = true;
    furled->episode_state = DebrisAndFurledFamily::Episode::started;
    EXPECT_TRUE(f.holds(FlagFurled{4}, CalloutSubject::flag_warning));
    EXPECT_FALSE(f.holds(FlagFurledCleared{4}, CalloutSubject::flag_warning));  // still up
    furled->episode_active = false;
    EXPECT_FALSE(f.holds(FlagFurled{4}, CalloutSubject::flag_warning));
    EXPECT_FALSE(f.holds(FlagFurledCleared{4}, CalloutSubject::flag_warning));  // its warning was never said
    furled->episode_state = DebrisAndFurledFamily::Episode::delivered;
    EXPECT_TRUE(f.holds(FlagFurledCleared{4}, CalloutSubject::flag_warning));
}

TEST(SchedulerPassesHooks, ASpeedingEpisodeIsAnnouncedOnce) {
    HookFixture f;
    auto* speeding = family_slot<PitSpeedingFamily>(f.state, TriggerFamilyId::pit_speeding);
    speeding->previous = SpeedingBlock{25.0, 22.2, 10.0, 2, 1, 50, {}, 0};
    speeding->episode = 2;
    speeding->episode_open = true;
    speeding->state = PitSpeedingFamily::State::raised;
    // The end of a half-open window: confirmed at 3,999, refused at 4,000.
    speeding->expires_ms = 4'000;
    EXPECT_TRUE(speeding_confirmed(f.state, PitSpeeding{2}, 3'999));
    EXPECT_FALSE(speeding_confirmed(f.state, PitSpeeding{2}, 4'000));
    // The slot is at episode 2, so a call for episode 1 fails even at time 0, long before the
    // window ends.
    EXPECT_FALSE(speeding_confirmed(f.state, PitSpeeding{1}, 0));
    f.passes.book_delivery(f.scheduler, HookFixture::callout(PitSpeeding{2}, kind::pit_speeding), 100);
    // Two questions with different answers after delivery: speeding_confirmed, whether the call
    // may still start, turns false so that it is not said twice, while speeding_holds, whether it
    // still applies, stays true.
    EXPECT_FALSE(speeding_confirmed(f.state, PitSpeeding{2}, 100));
    EXPECT_TRUE(speeding_holds(f.state, PitSpeeding{2}));  // what is in flight goes on
}

TEST(SchedulerPassesHooks, OpponentPitCallsAreCheckedMarkedAndReleased) {
    HookFixture f;
    OpponentPitState& pits = family_slot<OpponentPitTriggers>(f.state, TriggerFamilyId::opponent_pits)->state;
    const OpponentPitCar car{{1}, 5, 1};
    RecentPitCall call;
    // The memory and the payload must name the same car, so identity and slot are copied from it.
    call.cars = {{car.identity, car.car_index, 9}};
    call.call_id = 7;
    call.second_deadline_ms = 8'000;
    call.active = true;
    call.announced = true;
    pits.recent.push_back(call);
    const OpponentPit payload{{car}, 7, 0};
    const CalloutCandidate candidate{payload, "k", 2, kind_byte(CalloutKind::OPPONENT_PIT_LEADER), 0};

    EXPECT_TRUE(f.passes.precheck_candidate(f.scheduler, candidate, 7'999));
    // The call's own deadline wins over the later one asked for: 20,000 becomes 8,000.
    EXPECT_EQ(f.passes.cap_deadline(f.scheduler, candidate, 20'000), 8'000u);
    EXPECT_TRUE(opponent_pit_call_waiting(pits, payload, 100));
    // Same call id 7 and same slot, but another identity, so it does not match: the id alone is
    // not enough.
    EXPECT_FALSE(opponent_pit_call_waiting(pits, OpponentPit{{OpponentPitCar{{2}, 5, 1}}, 7, 0}, 100));
    f.passes.book_delivery(f.scheduler, HookFixture::callout(payload, candidate.kind), 100);
    // Delivery ends the waiting, although the eight seconds are far from over.
    EXPECT_FALSE(opponent_pit_call_waiting(pits, payload, 100));

    f.passes.book_departure(f.scheduler, HookFixture::callout(payload, candidate.kind), Departure::retired);
    // Leaving the queue as retired releases the announced mark, and without that mark the
    // candidate no longer passes its check at 100.
    EXPECT_FALSE(pits.recent.front().announced);
    EXPECT_FALSE(f.passes.precheck_candidate(f.scheduler, candidate, 100));
    // Put back so that the next refusal comes from the deadline and not from the mark cleared
    // above.
    pits.recent.front().announced = true;
    EXPECT_FALSE(f.passes.precheck_candidate(f.scheduler, candidate, 8'000));  // past its deadline
    // The check is not a pure question: refusing the candidate also cleared the mark. Calling it
    // an extra time can change the state.
    EXPECT_FALSE(pits.recent.front().announced);
}

TEST(SchedulerPassesHooks, RaceCoveringFuelIsSaidOnceAndLeavesWhenGone) {
    HookFixture f;
    TriggerContext context = race_context();
    context.session.fuel_plan_phase = 2;
    FuelToFinishSnapshot block;
    block.laps_to_go = 5;
    block.margin_laps = 1.5;
    block.verdict = 1;
    // The ages are chosen below 200 ms so that the block is still usable; the view's 180 is the
    // one that later limits how long the built view lasts.
    block.age_count = 50;
    block.reading_age_ms = 150;
    block.view_age_ms = 180;
    context.session.fuel_to_finish = block;
    std::vector<CalloutCandidate> out;
    // Goes to the family directly, without the other triggers, so the one candidate in out must be
    // the fuel call.
    f.state.families[static_cast<std::size_t>(TriggerFamilyId::fuel_status)]->evaluate(1'000, context, f.scheduler,
                                                                                        out);
    ASSERT_EQ(out.size(), 1u);
    const FuelCoversRace raised = std::get<FuelCoversRace>(out[0].payload);
    EXPECT_TRUE(f.passes.precheck_candidate(f.scheduler, out[0], 1'000));
    EXPECT_TRUE(f.holds(raised, CalloutSubject::fuel));

    // The view: h = min(50, 200 - 180) = 20 ms.
    const auto view = build_fuel_view(f.scheduler, 1'000, context);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->valid_until_ms, 1'020u);
    EXPECT_EQ(view->candidate, raised.candidate);
    // In the pit lane there is no fuel view, although the block itself has not changed.
    context.track_location = 1;
    EXPECT_FALSE(build_fuel_view(f.scheduler, 1'000, context));

    InFlightCallout entry{HookFixture::callout(raised, kind::fuel_status), raised, "", nullptr, false};
    // Once booked as spoken, the same payload neither holds nor passes the check, which is what
    // keeps the message from coming twice.
    f.passes.book_spoken(f.scheduler, entry, 1'500);
    EXPECT_FALSE(f.holds(raised, CalloutSubject::fuel));
    EXPECT_FALSE(f.passes.precheck_candidate(f.scheduler, out[0], 1'500));
    EXPECT_TRUE(fuel_covers_race_status(f.state)->spoken);
}

TEST(SchedulerPassesHooks, AnIncidentCallIsConfirmedUntilDelivered) {
    HookFixture f;
    TriggerContext context = race_context();
    auto& family = f.state.families[static_cast<std::size_t>(TriggerFamilyId::personal_incidents)];
    std::vector<CalloutCandidate> out;
    // The first reading, 2, just sets the base and raises nothing. The second, 4, raises one call
    // with an increment of 4 - 2 = 2.
    context.session.incidents = IncidentsObservation{1.0, {}, 2};
    family->evaluate(0, context, f.scheduler, out);
    context.session.incidents = IncidentsObservation{1.1, {}, 4};
    family->evaluate(100, context, f.scheduler, out);
    ASSERT_EQ(out.size(), 1u);
    const auto incidents = std::get<PersonalIncidents>(out[0].payload);
    EXPECT_EQ(incidents.increment, 2u);
    EXPECT_TRUE(f.holds(incidents, CalloutSubject::incidents, 200));
    // Same episode and total, but an increment of 1 where 2 was raised: the payload has to match
    // in that part as well.
    EXPECT_FALSE(f.holds(PersonalIncidents{incidents.episode, 1, 4}, CalloutSubject::incidents, 200));
    // Raised at 100, so the eight seconds end at 8,100, and that moment is already outside.
    EXPECT_FALSE(f.holds(incidents, CalloutSubject::incidents, 8'100));  // past its window
    f.passes.book_delivery(f.scheduler, HookFixture::callout(incidents, kind::personal_incidents), 200);
    // After delivery it may not be said again, even at 200, where it held before.
    EXPECT_FALSE(f.holds(incidents, CalloutSubject::incidents, 200));
    EXPECT_TRUE(incidents_hold(f.state, incidents));  // the speech may go on
}

TEST(SchedulerPassesHooks, DeadlinesEndWithTheWindowTheyRestOn) {
    HookFixture f;
    // Kind 0 goes with each payload here, so the cap has to be found from the payload's type.
    const auto cap = [&](CalloutPayload payload, std::uint64_t deadline) {
        return f.passes.cap_deadline(f.scheduler, CalloutCandidate{std::move(payload), "k", 2, 0, 0}, deadline);
    };
    PositionChange change;
    change.valid_until_ms = 5'000;
    EXPECT_EQ(cap(change, 9'000), 5'000u);
    // The cap can shorten a deadline but not lengthen it: 4,000 stays, although the window runs to
    // 5,000.
    EXPECT_EQ(cap(change, 4'000), 4'000u);

    IntroductionState* intro = introduction_state(f.state);
    auto record = std::make_shared<const IntroductionRecord>();
    intro->episode.emplace();
    intro->episode->pending = record;
    intro->episode->valid_until_ms = 7'000;
    intro->episode->fresh_until_ms = 6'500;
    // The nearer of the two limits applies, 6,500 and not 7,000.
    EXPECT_EQ(cap(Introduction{record}, 20'000), 6'500u);
    // An equal but separate record gets no cap. An introduction is matched to the episode by the
    // record's pointer, so a copy of the record would lose the link.
    EXPECT_EQ(cap(Introduction{std::make_shared<const IntroductionRecord>()}, 20'000), 20'000u);
    EXPECT_TRUE(f.holds(Introduction{record}, CalloutSubject::introduction, 6'499));
    EXPECT_FALSE(f.holds(Introduction{record}, CalloutSubject::introduction, 6'500));
}

TEST(SchedulerPassesHooks, ALowestTreadReportMustFitThePitExitWindow) {
    HookFixture f;
    auto* exit = family_slot<PitExitFamily>(f.state, TriggerFamilyId::pit_exit_recap);
    auto record = std::make_shared<TyresPitExitRecord>();
    record->report.percent = {80, 90, 90, 90};
    // One wheel is set below the other three, so there is a single lowest tread to report.
    record->report.tread.fill(0.9F);
    record->report.tread[1] = 0.8F;
    record->mode = static_cast<std::uint8_t>(TyreReadingMode::lowest);
    const TyresPitExit payload{record};
    const CalloutCandidate candidate{payload, "k", 3, kind_byte(CalloutKind::TYRES_PIT_EXIT), 0};
    EXPECT_FALSE(f.passes.precheck_candidate(f.scheduler, candidate, 0));  // no stop watched
    // The stop is watched until 20,000 and its recap has been delivered; the tyre report on the
    // next line must hold the very record of the payload.
    exit->watch = PitExitFamily::Watch{PitExitRecord{}, 20'000, 0, PitExitFamily::Recap::delivered, false};
    exit->tyre_report = PitExitFamily::TyreReport{record, true};
    EXPECT_TRUE(f.passes.precheck_candidate(f.scheduler, candidate, 10'000));
    // With 10 s left the report fits, with 500 ms left it does not, though the window is still
    // open. This check must come last, because a refusal here closes the stop's tyres.
    EXPECT_FALSE(f.passes.precheck_candidate(f.scheduler, candidate, 19'500));
    EXPECT_TRUE(exit->tyres_done);  // booked as gone: the stop's tyres are over
}

TEST(SchedulerPassesHooks, TheLimiterTestFollowsItsLiveReminder) {
    HookFixture f;
    auto* limiter = family_slot<PitLimiterFamily>(f.state, TriggerFamilyId::pit_limiter);
    PitLimiter reminder;
    // Copies of the reminder share this one flag, so clearing it through one copy is seen through
    // the others.
    reminder.alive = std::make_shared<std::atomic<bool>>(true);
    // A live flag is not enough: the family must also remember this reminder as the last it
    // raised.
    EXPECT_FALSE(f.holds(reminder, CalloutSubject::pit_limiter));
    limiter->last_raised = PitLimiterFamily::Raised{reminder, LimiterReminderState::off_in_lane, 8'000, 1, 0};
    EXPECT_TRUE(f.holds(reminder, CalloutSubject::pit_limiter));
    // The slot still holds the reminder; the shared flag alone ends it.
    reminder.alive->store(false);
    EXPECT_FALSE(f.holds(reminder, CalloutSubject::pit_limiter));
}

TEST(LiveViews, EachViewIsPresentOnlyWhileItsFamilyAndTheFrameBackIt) {
    // One fixture serves the whole test, so each part leaves its slots and context behind for the
    // parts after it.
    HookFixture f;
    TriggerContext context = race_context();
    EXPECT_FALSE(build_live_views(f.scheduler, 0, context).introduction);

    // Introduction: prepared or spoken, before both deadlines.
    IntroductionState* intro = introduction_state(f.state);
    auto follow_up = std::make_shared<IntroductionRecord>();
    follow_up->form = IntroductionForm::follow_up;
    follow_up->follow_up = readout::AirAndPitLimit{};
    intro->episode.emplace();
    intro->episode->pending = follow_up;
    intro->episode->phase = 1;
    // The view gives the 9,000 as its deadline but is valid just to the nearer 3,000, and at 3,000
    // it is already gone.
    intro->episode->valid_until_ms = 9'000;
    intro->episode->fresh_until_ms = 3'000;
    const auto introduction = build_introduction_view(f.scheduler, 1'000, context);
    ASSERT_TRUE(introduction);
    EXPECT_EQ(introduction->deadline_ms, 9'000u);
    EXPECT_EQ(introduction->valid_until_ms, 3'000u);
    EXPECT_FALSE(build_introduction_view(f.scheduler, 3'000, context));
    // The times are good again at 1,000, so here the phase alone refuses the view.
    intro->episode->phase = 4;
    EXPECT_FALSE(build_introduction_view(f.scheduler, 1'000, context));

    // Pit exit: the watched stop's record must be younger than 200 ms.
    auto* exit = family_slot<PitExitFamily>(f.state, TriggerFamilyId::pit_exit_recap);
    PitExitRecord record;
    record.exit_id = {1, 2, 3, 4};
    // One millisecond short of the limit, so at 5,000 the view is valid for 200 - 199 = 1 ms,
    // until 5,001.
    record.age_ms = 199;
    exit->watch = PitExitFamily::Watch{record, 10'000, 0, PitExitFamily::Recap::raised, false};
    context.flag_pit.pit.exit = record;
    auto pit_exit = build_pit_exit_view(f.scheduler, 5'000, context);
    ASSERT_TRUE(pit_exit);
    EXPECT_EQ(pit_exit->valid_until_ms, 5'001u);
    // Changes the frame's copy and not the watched one: the age is judged on what the frame
    // reports now.
    context.flag_pit.pit.exit->age_ms = 200;
    EXPECT_FALSE(build_pit_exit_view(f.scheduler, 5'000, context));

    // Requests: those whose slot still holds them, with the slot's deadline.
    const PitServiceRequest request{PitRequestChange::tyres, 0x0F, {}, {}, 2, 1};
    family_slot<PitServiceRequestFamily>(f.state, TriggerFamilyId::pit_service_requests)->slots[0] =
        PitServiceRequestFamily::Slot{request, 6'000};
    // The frame offers two requests, but just the first sits in a slot. The second is dropped, and
    // the first ends at 6,000, the slot's time, not at the frame's 8,000.
    context.flag_pit.pit.requests = {{8'000, request}, {8'000, PitServiceRequest{}}};
    auto requests = build_pit_request_list(f.scheduler, 0, context);
    ASSERT_TRUE(requests);
    ASSERT_EQ(requests->requests.size(), 1u);
    EXPECT_EQ(requests->requests[0].end_ms, 6'000u);
    // The 1 is widened to 64 bits before the shift, since a plain int would not reach the higher
    // bits of the mask.
    f.scheduler.settings.mute_mask = std::uint64_t{1} << *mute_bit(kind::pit_service_requests);
    EXPECT_FALSE(build_pit_request_list(f.scheduler, 0, context));  // muted: the empty list
    // Unmuted again so that the mask cannot be the reason for a missing view further down.
    f.scheduler.settings.mute_mask = 0;

    // Speeding: the memory's reading must be the frame's.
    auto* speeding = family_slot<PitSpeedingFamily>(f.state, TriggerFamilyId::pit_speeding);
    const SpeedingBlock reading{25.0, 22.2, 10.0, 2, 1, 50, {}, 0};
    speeding->previous = reading;
    speeding->episode = 3;
    speeding->episode_open = true;
    speeding->expires_ms = 4'000;
    context.flag_pit.pit.speeding = reading;
    auto view = build_speeding_view(f.scheduler, 1'000, context);
    ASSERT_TRUE(view);
    // The view ends 50 ms after now, well before the 4,000 at which the episode expires.
    EXPECT_EQ(view->valid_until_ms, 1'050u);
    EXPECT_EQ(view->episode, 3u);
    // The memory still says 25.0, so a frame at 26.0 no longer backs the view.
    context.flag_pit.pit.speeding->speed = 26.0;
    EXPECT_FALSE(build_speeding_view(f.scheduler, 1'000, context));
    // Restored for the voice check at the end: without it the speeding view would be missing
    // because of the speed, whatever the voice setting.
    context.flag_pit.pit.speeding = reading;

    // Gaps: the alert held, active and before its eight seconds.
    auto& gaps = f.state.families[static_cast<std::size_t>(TriggerFamilyId::gap_alerts)];
    // Put in here because the fixture's constructor does not set up this family by name.
    gaps = std::make_unique<GapAlertTriggers>();
    PendingGapAlert alert;
    alert.event = std::make_shared<const GapAlertEvent>();
    alert.id = 4;
    alert.second_deadline_ms = 8'000;
    alert.active = true;
    family_slot<GapAlertTriggers>(f.state, TriggerFamilyId::gap_alerts)->state.pending = alert;
    ASSERT_TRUE(build_gap_view(f.scheduler, 1'000, context));
    EXPECT_EQ(build_gap_view(f.scheduler, 1'000, context)->alert_id, 4u);
    // Half open like the other windows: the alert is there at 1,000 and gone at exactly 8,000.
    EXPECT_FALSE(build_gap_view(f.scheduler, 8'000, context));

    // With the voice off only the gap view is built.
    f.scheduler.settings.voice = false;
    const LiveViews silent = build_live_views(f.scheduler, 1'000, context);
    EXPECT_FALSE(silent.pit_exit);
    EXPECT_FALSE(silent.pit_requests);
    EXPECT_FALSE(silent.speeding);
    EXPECT_TRUE(silent.gaps);
}

TEST(LiveViews, ASpeakRequestCarriesItsFamilysView) {
    HookFixture f;
    TriggerContext context = race_context();
    const PitServiceRequest request{PitRequestChange::tyres, 0x0F, {}, {}, 2, 1};
    family_slot<PitServiceRequestFamily>(f.state, TriggerFamilyId::pit_service_requests)->slots[0] =
        PitServiceRequestFamily::Slot{request, 6'000};
    // The frame and the slot must both hold the request, or there would be no list to attach.
    context.flag_pit.pit.requests = {{8'000, request}};
    // The call-out's own family decides what goes with it. The service request brings the request
    // list and no speeding view, and the black flag brings no list, although the same request is
    // still current.
    const LiveViews attached =
        attached_view(f.scheduler, HookFixture::callout(request, kind::pit_service_requests), 0, context, false);
    EXPECT_TRUE(attached.pit_requests);
    EXPECT_FALSE(attached.speeding);
    EXPECT_FALSE(attached_view(f.scheduler, HookFixture::callout(FlagBlack{}, kind::flag_black), 0, context, false)
                     .pit_requests);
}

}  // namespace
}  // namespace zv::callouts
