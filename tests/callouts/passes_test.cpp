/*
 * Exercises the call-out scheduler from the pure decisions up to whole scheduling steps. The small
 * tests call the calm classifier, the speaking budget, the text fitter and the check on whether a
 * payload still applies, without a scheduling step. The step tests share a fixture: a candidate is
 * scripted into a family, a step admits it to the normal queue, and a confirmed calm window or a
 * high urgency lets it out as a speak command. Time comes from a fake clock, so a delivery needs a
 * step to open the calm window, 300 ms of advance and another step. The last groups put family
 * state in place by hand, to check how a family can hold back, cap, retire or book its own
 * call-outs.
 */
#include "callouts/callout_passes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callouts/calm.hpp"
#include "callouts/dispatch.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/introduction.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/session_reset.hpp"
#include "callouts/still_applies.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::RecordingObserver;
using testing::ScriptedFamily;

// A scheduler over the program's passes, in a race in iRacing, driving calm.
struct PassesFixture {
    // Members are initialised in the order they are declared: the scheduler takes the clock and
    // the observer, and the context lambda reads key, so none of them may move below its user.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    CalloutScheduler scheduler{clock, observer, std::make_shared<SchedulerPasses>()};
    CalloutSessionKey key{{7, 3, 0}, 2, 0};
    // The lambda runs once, while the fixture is built, and copies identity and session type out
    // of key. A test that later changes key has to make the same change in context, because step()
    // hands over both.
    TriggerContext context = [this] {
        TriggerContext c;
        c.identity = key.identity;
        c.session_type = key.session_type;
        c.track_location = 0;
        c.brake = 0.0;
        c.throttle = 1.0;
        // The flags the scripted call-outs speak of are out.
        DriverFlags flags;
        flags.black = flags.yellow = flags.white = true;
        c.flag_pit.flags.driver = flags;
        c.flag_pit.flags.signals = {true, {}, session_flag::crossed | session_flag::ten_to_go | session_flag::five_to_go};
        return c;
    }();

    // Several tests read scheduler.card after a delivery, which needs the card setting on.
    PassesFixture() { scheduler.settings.card = true; }

    std::uint64_t now() const { return scheduler.now_ms(); }
    void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
    // The driver flags slot is filled on first use and serves as the source for any scripted kind,
    // not just flags of the driver. The cast is unchecked, so a test that installs real families
    // in that slot must not call raise() afterwards.
    ScriptedFamily& family() {
        auto& slot = scheduler.triggers.families[static_cast<std::size_t>(TriggerFamilyId::driver_flags)];
        if (!slot) slot = std::make_unique<ScriptedFamily>();
        return static_cast<ScriptedFamily&>(*slot);
    }
    // This only lines the candidate up in the family; the scheduler sees it at the next step().
    // The candidate is built from the context as it stands now, so a change of session or of
    // addressing belongs before the call.
    void raise(std::uint8_t kind, std::uint8_t urgency, std::string_view suffix, CalloutPayload payload) {
        family().next.push_back(make_callout_candidate(context, kind, urgency, suffix, std::move(payload)));
    }
    CalloutCommands step() { return schedule_callouts(scheduler, key, &context, nullptr); }
    // A call-out put straight into the normal queue, past admission.
    const ScheduledCallout& queue(std::uint8_t kind, std::uint8_t urgency, CalloutPayload payload) {
        ScheduledCallout c;
        c.payload = std::move(payload);
        c.kind = kind;
        c.urgency = urgency;
        // The id is fixed, so two call-outs queued in one test share it and cannot be told apart
        // by id.
        c.id = "callout-7-9";
        c.session = key.identity;
        c.deadline_ms = now() + 30'000;
        scheduler.normal.push_back(std::move(c));
        // The reference points into the queue and is good only until the queue changes. A test
        // that needs the payload after a step has to copy it first.
        return scheduler.normal.back();
    }
    // Calm held long enough for the window to be confirmed.
    void confirm_calm() {
        // The first step sees the calm inputs and starts the window, and the second, 300 ms later,
        // confirms it. Both are full steps, so a call-out that is already waiting can be spoken by
        // the second one.
        step();
        advance_ms(300);
        step();
    }
    std::size_t speaks(const CalloutCommands& out) const {
        return static_cast<std::size_t>(std::ranges::count_if(out, [](const CalloutCommand& c) {
            return std::holds_alternative<std::shared_ptr<const SpeakRequest>>(c);
        }));
    }
};

// Copies the commands of one type in the order they were issued. The match is on the exact
// alternative, so speak commands have to be asked for as shared pointers to a const request.
template <typename T>
std::vector<T> commands_of(const CalloutCommands& out) {
    std::vector<T> found;
    for (const CalloutCommand& c : out) {
        if (const auto* t = std::get_if<T>(&c)) found.push_back(*t);
    }
    return found;
}

TEST(DrivingCalm, ClassifiesTheDriverInputsAndTheZones) {
    // A zone is a start and an end as fractions of a lap. An end below the start, as in the
    // wrapping zone, means that it runs across the start line.
    const std::vector<TrackZone> ahead{{0.97, 0.99}};
    const std::vector<TrackZone> wrapping{{0.98, 0.02}};
    struct Case {
        const char* name;
        DriverInputs in;
        TrackZoneList zones;
        DrivingCalm expected;
    };
    // Positions are taken round the lap: 1.94 counts as 0.94, which is 0.03 before the zone at
    // 0.97, and -0.01 counts as 0.99. The look-ahead window shrinks as the track grows: 0.03 of
    // 5,000 m is 150 m, and the same distance on 250 m would be 0.6 of a lap, hence the cap at
    // 0.5, which still reaches from 0.5 to 0.97. The bounds for brake and throttle belong to the
    // busy side: exactly 0.05 brakes and exactly 0.6 is lifted.
    const Case cases[] = {
        {"no brake reading", {std::nullopt, 1.0, {}, 0.5}, {}, DrivingCalm::no_data},
        {"throttle not a number", {0.0, std::nan(""), {}, 0.5}, {}, DrivingCalm::no_data},
        {"brake at 0.05 brakes", {0.05, 1.0, {}, 0.5}, {}, DrivingCalm::braking},
        {"throttle at 0.6 is lifted", {0.0, 0.6, {}, 0.5}, {}, DrivingCalm::throttle_lifted},
        {"steering -0.15 steers", {0.0, 1.0, -0.15, 0.5}, {}, DrivingCalm::steering},
        {"no zones is calm without a position", {0.0, 1.0, {}, std::nullopt}, {}, DrivingCalm::calm},
        {"zones need a position", {0.0, 1.0, {}, std::nullopt}, {ahead, 5'000.0}, DrivingCalm::no_lap_position},
        {"zone 0.02 ahead on 5 km", {0.0, 1.0, {}, 0.95}, {ahead, 5'000.0}, DrivingCalm::zone_ahead},
        {"zone 0.029 ahead is in a 0.03 window", {0.0, 1.0, {}, 0.941}, {ahead, 5'000.0}, DrivingCalm::zone_ahead},
        {"zone 0.05 ahead is beyond it", {0.0, 1.0, {}, 0.92}, {ahead, 5'000.0}, DrivingCalm::calm},
        {"a short track caps the window at 0.5", {0.0, 1.0, {}, 0.5}, {ahead, 250.0}, DrivingCalm::zone_ahead},
        {"no track length: 0.04", {0.0, 1.0, {}, 1.94}, {ahead, std::nullopt}, DrivingCalm::zone_ahead},
        {"no track length: 0.05 ahead is calm", {0.0, 1.0, {}, 0.92}, {ahead, std::nullopt}, DrivingCalm::calm},
        {"a wrapping zone holds 0.01", {0.0, 1.0, {}, 0.01}, {wrapping, 5'000.0}, DrivingCalm::inside_zone},
        {"a wrapping zone holds 0.99", {0.0, 1.0, {}, -0.01}, {wrapping, 5'000.0}, DrivingCalm::inside_zone},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_driving_calm(c.in, c.zones), c.expected) << c.name;
}

TEST(DrivingCalm, LapTimeEstimateTakesThePaceThenTheSecondFigureThenTheReference) {
    EXPECT_FALSE(lap_time_estimate(std::nullopt));
    // The figures are added from the lowest rank to the highest and none is removed, so each new
    // result shows that the later figure wins over those already there. The reference is in
    // milliseconds, the answer in seconds: 91,500 becomes 91.5.
    CoachingFigures figures;
    figures.reference_lap_ms = 91'500;
    EXPECT_EQ(lap_time_estimate(figures), 91.5);
    figures.second_lap_time_s = 92.0;
    EXPECT_EQ(lap_time_estimate(figures), 92.0);
    figures.pace_estimate_s = 93.0;
    EXPECT_EQ(lap_time_estimate(figures), 93.0);
    // A pace of zero gives no estimate at all; it does not fall back to the 92.0 that is still
    // set.
    figures.pace_estimate_s = 0.0;  // present, but not a lap time
    EXPECT_FALSE(lap_time_estimate(figures));
}

TEST(SpeakingBudget, MinimumGapPerLapAndPerCalmWindow) {
    PassesFixture f;
    CalloutScheduler& s = f.scheduler;
    s.last_delivery_ms = f.now();
    // The gap is 8,000 ms and its end is inclusive: refused after 7,999, allowed one millisecond
    // later.
    f.advance_ms(7'999);
    EXPECT_FALSE(may_speak_now(s, f.now(), false));
    f.advance_ms(1);
    EXPECT_TRUE(may_speak_now(s, f.now(), false));

    // Spending raises the counters but does not restart the gap, which is why the call with false
    // still passes at once. The flag true adds the limit of one delivery per calm window.
    spend_speaking_budget(s, true);  // one delivery in this calm window
    EXPECT_FALSE(may_speak_now(s, f.now(), true));
    EXPECT_TRUE(may_speak_now(s, f.now(), false));
    // The window count is tied to the serial of the window it was made in. A new serial makes the
    // old count void, so nobody has to reset it when a window ends.
    bump(s.calm.serial);  // a new calm window
    EXPECT_TRUE(may_speak_now(s, f.now(), true));
    for (int i = 0; i < 3; ++i) spend_speaking_budget(s, true);
    EXPECT_EQ(s.counters.deliveries_this_lap, 4u);
    EXPECT_FALSE(may_speak_now(s, f.now(), false));  // four in the lap
    s.speech = CurrentSpeech{"x", f.now() + 1'000, 2, kind::lap_time};
    // The lap count is cleared so that the running speech is the only reason left to refuse.
    // speaking_budget_allows passes in the same state, because it leaves the current speech out of
    // account.
    s.counters.deliveries_this_lap = 0;
    EXPECT_FALSE(may_speak_now(s, f.now(), false));  // something is being said
    EXPECT_TRUE(speaking_budget_allows(s, f.now(), false));
}

TEST(DeliveryLimits, PartsThatBreakALimitAreLeftOut) {
    struct Case {
        const char* text;
        std::size_t words;
        std::size_t bytes;
        std::optional<std::string> expected;
    };
    // Sentences are taken in order against a running total, and one that would exceed it is
    // skipped while later ones are still tried. With a limit of 4, "One two." uses 2, the next
    // sentence would make 6 and is left out, and "Seven." brings the total to 3. When no sentence
    // fits, or the text is blank, there is no text at all.
    const Case cases[] = {
        {"Box this lap. Fuel is low.", 5, 240, "Box this lap."},
        {"Box this lap. Fuel is low.", 12, 240, "Box this lap. Fuel is low."},
        {"One two. Three four five six. Seven.", 4, 240, "One two. Seven."},
        {"Gap 1.5 seconds ahead.", 3, 240, std::nullopt},   // a decimal does not end a sentence
        {"Lap time 1:30.250, 0.500 slower.", 5, 240, "Lap time 1:30.250, 0.500 slower."},
        {"Señal de cinco para el final.", 5, 240, std::nullopt},
        {"Pit now. Tyres are worn.", 12, 10, "Pit now."},  // bytes limit the later part
        {"   ", 12, 240, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_callout_text(c.text, c.words, c.bytes), c.expected) << c.text;
    // The argument is the urgency: the more urgent call-out gets the shorter limit.
    EXPECT_EQ(word_limit(1), 5u);
    EXPECT_EQ(word_limit(2), 12u);
    // The duration follows the length at 14 characters a second, so 70 give 5,000 ms. Ten would
    // give about 714 ms and are raised to the minimum of 1,000.
    EXPECT_EQ(speech_duration_ms(std::string(70, 'a')), 5'000u);
    EXPECT_EQ(speech_duration_ms(std::string(10, 'a')), 1'000u);
}

TEST(StillApplies, FlagsInThePitLaneAndReportsSaidOnce) {
    TriggerContext c;
    c.session_type = 2;
    c.track_location = 1;
    DriverFlags flags;
    // Both flags stay out for the whole test, so the different verdicts for yellow and black in
    // the pit lane come from the payload and the location alone.
    flags.black = flags.yellow = true;
    c.flag_pit.flags.driver = flags;
    c.flag_pit.pit.entry = PitEntryRecord{};
    EXPECT_EQ(still_applies(FlagYellow{}, c).verdict, StillApplies::gone);
    EXPECT_EQ(still_applies(FlagBlack{}, c).verdict, StillApplies::holds);
    EXPECT_EQ(still_applies(PitEntryRecap{}, c).verdict, StillApplies::holds);
    // The pit entry record stays in the context. The recap is gone all the same, since it holds
    // only while the car is in the pit lane.
    c.track_location = 0;
    EXPECT_EQ(still_applies(FlagYellow{}, c).verdict, StillApplies::holds);
    EXPECT_EQ(still_applies(PitEntryRecap{}, c).verdict, StillApplies::gone);
    EXPECT_EQ(still_applies(CornerName{}, c).verdict, StillApplies::gone);  // not practice
    // A lap time is an event of one tick, so a later look at the context never supports it,
    // whatever the session.
    EXPECT_EQ(still_applies(LapTime{}, c).verdict, StillApplies::gone);
    EXPECT_EQ(still_applies(ReferenceChanged{}, c).verdict, StillApplies::holds);
}

TEST(CalloutPassesStep, ACalmWindowDeliversToTheCardAndTheVoice) {
    PassesFixture f;
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    CalloutCommands out = f.step();
    EXPECT_EQ(f.scheduler.normal.size(), 1u);  // calm, but not yet for 300 ms
    EXPECT_EQ(f.speaks(out), 0u);

    f.advance_ms(300);
    out = f.step();
    ASSERT_EQ(f.speaks(out), 1u);
    EXPECT_TRUE(f.scheduler.normal.empty());
    const auto request = commands_of<std::shared_ptr<const SpeakRequest>>(out).front();
    EXPECT_EQ(request->display_text, "White flag. Last lap.");
    // The text has 21 characters, which at 14 a second makes 1,500 ms; the speech deadline below
    // is the current time plus this duration.
    EXPECT_EQ(request->duration_ms, 1'500u);
    EXPECT_EQ(f.observer->calls.back(), "speak callout-7-1");
    ASSERT_TRUE(f.scheduler.speech);
    EXPECT_EQ(f.scheduler.speech->deadline_ms, f.now() + 1'500);
    ASSERT_EQ(f.scheduler.in_flight.size(), 1u);
    EXPECT_TRUE(f.scheduler.in_flight[0].shown_on_card);
    ASSERT_TRUE(f.scheduler.card);
    EXPECT_EQ(f.scheduler.card->record.state, kRecordDelivered);
    EXPECT_EQ(f.scheduler.card->record.text, "White flag. Last lap.");
    EXPECT_EQ(f.scheduler.counters.deliveries_this_lap, 1u);
    EXPECT_EQ(f.scheduler.counters.deliveries_in_window, 1u);
    // The count in the window means something only together with this serial, so a delivery has to
    // store both.
    EXPECT_EQ(f.scheduler.counters.calm_serial_at_delivery, f.scheduler.calm.serial);
}

TEST(CalloutPassesStep, ALapTimeIsDeliveredThoughNoLaterTickHoldsIt) {
    PassesFixture f;
    f.context.session_type = 0;
    f.key.session_type = 0;
    f.confirm_calm();
    // The payload is copied out here because the step below delivers the call-out and takes it off
    // the queue.
    const CalloutPayload lap = f.queue(kind::lap_time, 3, LapTime{false, 0.0, 90'250}).payload;
    EXPECT_EQ(f.speaks(f.step()), 1u);
    ASSERT_TRUE(f.scheduler.card);
    EXPECT_EQ(f.scheduler.card->record.text, "Lap time 1:30.250.");
    // The verdict is gone although the call-out was just spoken. Retiring a waiting report on this
    // verdict alone would mean that a lap time is never heard.
    EXPECT_EQ(still_applies(lap, f.context).verdict, StillApplies::gone);
}

TEST(CalloutPassesStep, ABusyWindowHoldsWhatMayWaitButNotAnUrgentFlag) {
    PassesFixture f;
    f.context.brake = 0.4;
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    f.step();
    // A full second is well past the 300 ms of confirmation, so the white flag is held by the
    // brake and not by a window that is still too young.
    f.advance_ms(1'000);
    f.raise(kind::flag_black, 1, "b1", FlagBlack{});
    const CalloutCommands out = f.step();
    // Urgency 1 goes out while the driver brakes; urgency 2 has to wait.
    EXPECT_EQ(f.speaks(out), 1u);
    EXPECT_EQ(f.scheduler.speech->kind, kind::flag_black);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);  // the white flag waits for calm
    EXPECT_EQ(f.scheduler.normal[0].kind, kind::flag_white);
}

TEST(CalloutPassesStep, OneDeliveryPerPassAndTheMoreUrgentInterrupts) {
    PassesFixture f;
    f.confirm_calm();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    CalloutCommands out = f.step();
    EXPECT_EQ(f.speaks(out), 1u);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);

    f.raise(kind::flag_black, 0, "b1", FlagBlack{});
    // With no last delivery on record the minimum gap cannot hold back the black flag, which
    // leaves the running speech as the one thing in its way.
    f.scheduler.last_delivery_ms.reset();
    out = f.step();
    const auto stops = commands_of<StopSpeaking>(out);
    // The stop and the new speech come out of the same step: by its end the current speech is
    // already the black flag.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, kStopSubjectGone);
    EXPECT_EQ(f.scheduler.speech->kind, kind::flag_black);
    EXPECT_EQ(f.scheduler.counters.retired[static_cast<std::size_t>(RetireReason::replaced)], 1u);
}

TEST(CalloutPassesStep, WhatNoLongerAppliesOrIsTooLongIsRetired) {
    PassesFixture f;
    // Calm is confirmed beforehand, so the silence in both halves of this test cannot be put down
    // to a missing window.
    f.confirm_calm();
    f.context.track_location = 1;  // in the pit lane: the yellow says nothing
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    CalloutCommands out = f.step();
    EXPECT_EQ(f.speaks(out), 0u);
    EXPECT_TRUE(f.scheduler.normal.empty());
    EXPECT_EQ(f.scheduler.counters.retired[static_cast<std::size_t>(RetireReason::replaced)], 1u);
    // Retiring leaves a record even though nothing was said, unlike the clearing on a new session
    // or in quiet mode.
    ASSERT_EQ(commands_of<CalloutRecord>(out).size(), 1u);

    f.context.track_location = 0;
    f.scheduler.settings.language = CalloutLanguage::spanish;
    // Urgency 1 allows five words. No part of the text fits, so nothing is left to say and the
    // call-out is refused at dispatch instead of being cut short.
    f.raise(kind::flag_crossed, 1, "s1", FlagSignal{1, 2});  // six words at urgency 1
    out = f.step();
    EXPECT_EQ(f.speaks(out), 0u);
    EXPECT_EQ(f.scheduler.counters.retired[static_cast<std::size_t>(RetireReason::refused_at_dispatch)], 1u);
}

TEST(CalloutPassesStep, ANewSessionResetsWithoutRecords) {
    PassesFixture f;
    f.confirm_calm();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    f.step();  // the yellow is spoken, the white waits
    ASSERT_TRUE(f.scheduler.speech);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);

    // One call-out is being spoken and one is waiting when the generation changes, so the reset
    // has to deal with both kinds.
    f.key.identity.generation = 8;
    f.context.identity.generation = 8;
    const CalloutCommands out = f.step();
    const auto stops = commands_of<StopSpeaking>(out);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, kStopSessionReset);
    EXPECT_TRUE(commands_of<CalloutRecord>(out).empty());
    EXPECT_TRUE(commands_of<WithdrawCallout>(out).empty());
    // Only the waiting white flag is counted here. The spoken yellow is ended by the stop command
    // and is not counted as dropped.
    EXPECT_EQ(f.scheduler.counters.dropped_on_clear, 1u);
    EXPECT_TRUE(f.scheduler.in_flight.empty());
    EXPECT_FALSE(f.scheduler.card);
    // The driver inputs have not changed, yet calm has to be confirmed afresh in the new session.
    EXPECT_FALSE(f.scheduler.calm.confirmed);

    // The same family suffix in the old session's key space is admitted again.
    f.key.identity.generation = 7;
    // Going back to 7 is another change of session, and the step below carries out that reset
    // before the yellow is raised again. The key was admitted once before, so a refusal count of
    // zero shows that the reset also forgets the keys it has seen. No time passes between the two
    // steps, so calm is not confirmed and the yellow stays queued.
    f.context.identity.generation = 7;
    f.step();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.step();
    EXPECT_EQ(f.scheduler.counters.dedupe_refused, 0u);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);
}

TEST(CalloutPassesStep, QuietModeKeepsTheConfirmationAndDropsTheRest) {
    PassesFixture f;
    f.confirm_calm();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    f.step();
    ASSERT_EQ(f.scheduler.in_flight.size(), 1u);
    // The id is copied because the step may remove the entry it is read from.
    const std::string spoken = f.scheduler.in_flight[0].callout.id;
    auto owner = std::make_shared<testing::OpenOwner>();
    auto confirmation = std::make_shared<TelemetryConfirmation>();
    confirmation->session = f.key.identity;
    confirmation->deadline_ms = f.now() + 60'000;
    confirmation->owner = owner;

    // step() always passes a context, so the scheduler is called directly here: the null context
    // is what puts it into quiet mode, and the confirmation comes in as its own argument.
    const CalloutCommands out = schedule_callouts(f.scheduler, f.key, nullptr, confirmation);
    const auto withdrawn = commands_of<WithdrawCallout>(out);
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].id, spoken);
    EXPECT_TRUE(commands_of<CalloutRecord>(out).empty());
    EXPECT_FALSE(f.scheduler.speech);
    // Cutting the speech short counts as its end, so the minimum gap runs from this moment.
    EXPECT_EQ(f.scheduler.last_delivery_ms, f.now());
    EXPECT_EQ(f.scheduler.counters.dropped_on_clear, 1u);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);  // the confirmation waits for live data
    EXPECT_EQ(f.scheduler.normal[0].confirmation(), confirmation.get());
    EXPECT_TRUE(confirmation->queued);
    EXPECT_EQ(f.speaks(out), 0u);
}

TEST(CalloutPassesStep, OneDeliveryPerCalmWindowAfterTheMinimumGap) {
    PassesFixture f;
    f.confirm_calm();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    EXPECT_EQ(f.speaks(f.step()), 1u);
    f.advance_ms(1'500);
    f.observer->finished.push_back(f.scheduler.speech->id);
    f.step();  // the speech ended: the gap runs from here
    // This is exactly the minimum gap, so only the limit per calm window can still hold the white
    // flag back.
    f.advance_ms(8'000);
    EXPECT_EQ(f.speaks(f.step()), 0u);  // the same calm window already had its call-out
    // One step with the brake on ends the window; the next calm step then opens a new one with its
    // own allowance.
    f.context.brake = 0.5;
    f.step();
    f.context.brake = 0.0;
    f.confirm_calm();  // a new window, confirmed on its second step
    EXPECT_TRUE(f.scheduler.normal.empty());
    // The lap count runs on across windows, while the count below starts again with the new one.
    EXPECT_EQ(f.scheduler.counters.deliveries_this_lap, 2u);
    EXPECT_EQ(f.scheduler.counters.deliveries_in_window, 1u);
}

TEST(CalloutPassesStep, ShutdownEmptiesTheViewsAndStopsTheSpeech) {
    PassesFixture f;
    f.confirm_calm();
    f.raise(kind::flag_yellow, 2, "y1", FlagYellow{});
    f.step();
    // The calls made while the yellow was delivered are cleared, so the comparison covers the
    // shutdown alone. It compares order as well: the views are emptied first and the speech is
    // stopped last.
    f.observer->calls.clear();
    const CalloutCommands out = shutdown_callouts(f.scheduler);
    EXPECT_EQ(f.observer->calls,
              (std::vector<std::string>{"introduction none", "pit exit none", "gaps none", "opponent pits none",
                                        "fuel none", "pit requests none", "speeding none", "stop 300"}));
    EXPECT_EQ(commands_of<StopSpeaking>(out).size(), 1u);
    EXPECT_FALSE(f.scheduler.speech);
}

TEST(SchedulerPassesFamilies, FamilyTestsAndDeadlinesAnswerThroughTheHooks) {
    PassesFixture f;
    // The hooks are called on a separate object with the fixture's scheduler as an argument. The
    // answers therefore come from the family state in that scheduler and not from this object's
    // history.
    SchedulerPasses passes;
    TriggerState& state = f.scheduler.triggers;
    state.families[static_cast<std::size_t>(TriggerFamilyId::crossed_and_to_go)] =
        std::make_unique<FlagSignalFamily>();
    auto& requests = state.families[static_cast<std::size_t>(TriggerFamilyId::pit_service_requests)];
    requests = std::make_unique<PitServiceRequestFamily>();
    // These pointers look into the families owned by the slots, so they last only as long as the
    // slots are not refilled.
    auto* signals = family_slot<FlagSignalFamily>(state, TriggerFamilyId::crossed_and_to_go);
    auto* slots = family_slot<PitServiceRequestFamily>(state, TriggerFamilyId::pit_service_requests);

    ScheduledCallout shown;
    shown.payload = FlagSignal{5, 0};
    shown.kind = kind::flag_crossed;
    // The shown signal is fresh while the family still has the same value, 5, pending.
    signals->pending[0] = 5;
    EXPECT_FALSE(passes.stale(f.scheduler, shown, nullptr, f.context, f.now()));
    signals->pending[0].reset();  // the signal is no longer the one raised
    EXPECT_TRUE(passes.stale(f.scheduler, shown, nullptr, f.context, f.now()));

    const PitServiceRequest request{PitRequestChange::tyres, 0x0F, {}, {}, 2, 1};
    ScheduledCallout queued;
    queued.payload = request;
    queued.kind = kind::pit_service_requests;
    // The family is installed but its slot is empty, so the request has nothing to rest on.
    // Filling the slot with an equal request below turns the answer round.
    EXPECT_FALSE(passes.subject_holds(f.scheduler, queued, CalloutSubject::pit_request, f.now()));
    slots->slots[0] = PitServiceRequestFamily::Slot{request, 5'000};
    EXPECT_TRUE(passes.subject_holds(f.scheduler, queued, CalloutSubject::pit_request, f.now()));
    const CalloutCandidate candidate{request, "k", 2, kind::pit_service_requests, 0};
    // The result is the earlier of the two deadlines: 9,000 is cut to 5,000, while 4,000 stays. A
    // flag has no slot to limit it and keeps its 9,000.
    EXPECT_EQ(passes.cap_deadline(f.scheduler, candidate, 9'000), 5'000u);   // the slot's deadline caps it
    EXPECT_EQ(passes.cap_deadline(f.scheduler, candidate, 4'000), 4'000u);
    const CalloutCandidate flag{FlagBlack{}, "k", 1, kind::flag_black, 0};
    EXPECT_EQ(passes.cap_deadline(f.scheduler, flag, 9'000), 9'000u);

    // A payload rests on its own family's memory; without that family it holds nothing.
    ScheduledCallout other;
    other.payload = FlagBlack{};
    // A black flag does not depend on any of these subjects, so they cannot make it lapse.
    for (const CalloutSubject subject : {CalloutSubject::gaps, CalloutSubject::fuel, CalloutSubject::opponent_pit}) {
        EXPECT_TRUE(passes.subject_holds(f.scheduler, other, subject, f.now()));
    }
    other.payload = ClassGaps{};
    EXPECT_FALSE(passes.subject_holds(f.scheduler, other, CalloutSubject::gaps, f.now()));
    other.payload = FuelCoversRace{};
    EXPECT_FALSE(passes.subject_holds(f.scheduler, other, CalloutSubject::fuel, f.now()));
}

TEST(SchedulerPassesFamilies, AnIntroductionIsBookedSpokenFinishedOrDropped) {
    PassesFixture f;
    SchedulerPasses passes;
    install_session_fuel_families(f.scheduler.triggers);
    IntroductionState* state = introduction_state(f.scheduler.triggers);
    ASSERT_NE(state, nullptr);
    // The episode and the payload have to share this one record, since the checks compare pointers
    // and not contents.
    auto record = std::make_shared<const IntroductionRecord>();
    state->episode.emplace();
    state->episode->phase = 1;
    state->episode->pending = record;

    ScheduledCallout intro;
    intro.payload = Introduction{record};
    intro.kind = kind::start_ready;  // any kind: the payload decides
    intro.id = "callout-7-4";
    f.scheduler.speech = CurrentSpeech{intro.id, f.now() + 2'000, 3, intro.kind};
    // The booking moves the episode from phase 1, waiting, to 2, being spoken, and keeps the
    // record as spoken. The end of the speech then takes it to 3.
    passes.book_delivery(f.scheduler, intro, f.now());
    EXPECT_EQ(state->episode->phase, 2);
    EXPECT_EQ(state->episode->spoken, record);
    InFlightCallout entry{intro, intro.payload, "text", nullptr, false};
    passes.book_spoken(f.scheduler, entry, f.now());
    EXPECT_EQ(state->episode->phase, 3);

    state->episode->phase = 1;  // the next form, left unsaid
    // An introduction that leaves without being delivered ends in phase 4, not in the 3 of one
    // that was spoken.
    passes.book_departure(f.scheduler, intro, Departure::undelivered);
    EXPECT_EQ(state->episode->phase, 4);
}

TEST(CalloutPassesStep, AnIntroductionWaitsWhileItsFamilyRefusesIt) {
    PassesFixture f;
    f.confirm_calm();
    install_session_fuel_families(f.scheduler.triggers);
    IntroductionState* state = introduction_state(f.scheduler.triggers);
    // A follow-up made for a race that is already running: the delivery decision refuses it for now.
    auto record = std::make_shared<IntroductionRecord>();
    record->form = IntroductionForm::follow_up;
    record->follow_up = readout::AirAndPitLimit{};
    record->snapshot.session_kind = 2;
    record->snapshot.session_state = 4;
    state->episode.emplace();
    state->episode->phase = 1;
    state->episode->pending = record;
    // Both limits lie 20 seconds ahead and the clock does not move again, so the wait below cannot
    // be due to an expired introduction.
    state->episode->valid_until_ms = state->episode->fresh_until_ms = f.now() + 20'000;
    const ConditionsObservation observation;
    // The same token and the same observation go into the family state and the context. A
    // difference between them could look like a new episode and would spoil the test.
    const AliveToken alive = std::make_shared<std::atomic<bool>>(true);
    state->last = observation;  // the episode goes on with the same reading
    state->episode->observation = observation;
    state->episode->alive = alive;
    f.context.session.introduction.observation = observation;
    f.context.session.introduction.alive = alive;
    f.queue(kind::start_ready, 2, Introduction{record});
    // Calm is already confirmed, so the silence is the family's refusal, and a refusal for now
    // leaves the call-out in the queue.
    EXPECT_EQ(f.speaks(f.step()), 0u);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);

    // One the family never made no longer holds: it is retired.
    f.queue(kind::start_ready, 2, Introduction{std::make_shared<const IntroductionRecord>()});
    // The second record is a different object from the one the episode has pending. It is retired
    // as replaced, while the first keeps its place.
    f.step();
    EXPECT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.counters.retired[static_cast<std::size_t>(RetireReason::replaced)], 1u);
}

TEST(CalloutPassesStep, APitServiceRequestWaitsForThePitLaneAndCarriesItsList) {
    PassesFixture f;
    install_pit_lane_triggers(f.scheduler.triggers);
    f.context.session_type = 0;  // the request list is given in practice
    f.key.session_type = 0;
    f.confirm_calm();
    const PitServiceRequest request{PitRequestChange::tyres, 0x0F, {}, {}, 2, 1};
    f.context.flag_pit.pit.requests = {{20'000, request}};
    f.context.lap_fraction = 0.5;
    CalloutCommands out = f.step();
    // Calm is confirmed here too, so it is the location that keeps the request waiting.
    EXPECT_EQ(f.speaks(out), 0u);  // on track: kept
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_NE(std::ranges::find(f.observer->calls, "pit requests view"), f.observer->calls.end());

    f.context.track_location = 1;
    f.context.lap_fraction = 0.01;
    f.advance_ms(100);
    out = f.step();
    ASSERT_EQ(f.speaks(out), 1u);
    const auto speak = commands_of<std::shared_ptr<const SpeakRequest>>(out).front();
    ASSERT_TRUE(speak->views.pit_requests);
    // The request carries the list along with the speech, so the receiver does not have to look it
    // up. The speeding view stays empty, as this call-out has nothing to do with it.
    ASSERT_EQ(speak->views.pit_requests->requests.size(), 1u);
    EXPECT_EQ(speak->views.pit_requests->requests[0].request, request);
    EXPECT_FALSE(speak->views.speeding);
}

TEST(CalloutPassesStep, TheTalkingHoldGivesUpAfterTwoMinutes) {
    PassesFixture f;
    f.confirm_calm();
    // Addressing is switched on only after calm is confirmed, so the talking hold is what silences
    // the first step.
    f.key.addressing = 1;
    f.context.addressing = 1;
    f.raise(kind::flag_white, 2, "w1", FlagWhite{});
    EXPECT_EQ(f.speaks(f.step()), 0u);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);
    // One millisecond past two minutes, the hold is marked as stuck and no longer blocks, although
    // addressing is still 1. Without that limit a signal that never ends would silence the
    // call-outs for good.
    f.advance_ms(120'001);
    EXPECT_EQ(f.speaks(f.step()), 1u);
    EXPECT_EQ(f.scheduler.dispatch.talking_hold.state, TalkingHold::State::stuck);
    EXPECT_EQ(f.scheduler.counters.holds_released, 1u);
}

}  // namespace
}  // namespace zv::callouts
