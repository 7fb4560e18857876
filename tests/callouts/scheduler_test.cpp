/*
 * Runs the scheduler mostly through whole steps: each takes the tick's key, the context and
 * sometimes a confirmation, and the test then reads the queues, counters, observer calls and
 * returned commands. Input is scripted on the fixture: candidates go into a family's next list,
 * voice reports into the observer, and stale or failing ids into the passes. Scheduler state
 * carries over from step to step, so keys, cooldowns and the calm window depend on the order of
 * steps and clock advances within a test. Stepping does not move the clock; only advance_ms does.
 * The record JSON and the card queue are tested without a step.
 */
#include "callouts/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

// Candidates are raised by the flag family slot unless a test says otherwise.
testing::ScriptedFamily& flags(SchedulerFixture& f) { return f.family(TriggerFamilyId::driver_flags); }

TEST(CalloutStepSession, FirstKeyIsStoredAndANewSessionResets) {
    SchedulerFixture f;
    flags(f).next.push_back(f.candidate(kind::flag_yellow, 2, "n1", FlagYellow{}));
    f.step();
    // Storing the first key is not a change of session, so nothing is reset.
    EXPECT_EQ(f.passes->resets, 0);
    EXPECT_EQ(f.scheduler.session, f.key);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].id, "callout-7-1");
    EXPECT_EQ(f.scheduler.normal[0].key, "FLAG_YELLOW-g7c3-n1");
    EXPECT_EQ(f.scheduler.normal[0].session, f.key.identity);

    // The next session: reset first, then the main path runs on it.
    f.key.identity.generation = 8;
    // The context has to move along with the key. If the two disagree the step raises nothing, as
    // the next test shows.
    f.context.identity.generation = 8;
    flags(f).next.push_back(f.candidate(kind::flag_yellow, 2, "n1", FlagYellow{}));
    f.step();
    EXPECT_EQ(f.passes->resets, 1);
    EXPECT_EQ(f.scheduler.session, f.key);
    // The running number goes on across the reset, giving 8-2 and not 8-1. The candidate is again
    // n1, but the new generation in the key keeps it from being taken for a duplicate.
    EXPECT_EQ(f.scheduler.normal.back().id, "callout-8-2");
    EXPECT_EQ(f.scheduler.normal.back().key, "FLAG_YELLOW-g8c3-n1");
    // Dispatch ran in both steps, so a reset does not cost the new session its first tick.
    EXPECT_EQ(f.passes->dispatches, 2);
}

TEST(CalloutStepSession, ADisagreeingContextResetsAndRaisesNothing) {
    SchedulerFixture f;
    // Stores the key first, so the reset counted below comes from the disagreement alone.
    f.step();
    f.context.addressing = 1;  // the driver talks to the engineer, the tick's key says not
    flags(f).next.push_back(f.candidate(kind::flag_yellow, 2, "n1", FlagYellow{}));
    auto confirmation = std::make_shared<TelemetryConfirmation>();
    schedule_callouts(f.scheduler, f.key, &f.context, confirmation);
    EXPECT_EQ(f.passes->resets, 1);
    EXPECT_EQ(flags(f).next.size(), 1u);  // the families were not asked
    EXPECT_TRUE(f.scheduler.normal.empty());
    // A confirmation handed in on such a tick is released rather than left marked as queued.
    EXPECT_FALSE(confirmation->queued);
    // The one dispatch belongs to the first step; the disagreeing tick ends before it gets that
    // far.
    EXPECT_EQ(f.passes->dispatches, 1);
}

TEST(CalloutStepAdmission, AKeyIsAdmittedOnce) {
    SchedulerFixture f;
    flags(f).next.push_back(f.candidate(kind::flag_black, 1, "n1"));
    f.step();
    // The same name in the same session gives the same key, so this one is refused while n2 beside
    // it passes.
    flags(f).next.push_back(f.candidate(kind::flag_black, 1, "n1"));
    flags(f).next.push_back(f.candidate(kind::flag_black, 1, "n2"));
    f.step();
    EXPECT_EQ(f.scheduler.counters.dedupe_refused, 1u);
    EXPECT_EQ(f.scheduler.counters.accepted, 2u);
    ASSERT_EQ(f.scheduler.urgent.size(), 2u);
    // A refused candidate uses up no number: the second accepted call-out is 7-2, not 7-3.
    EXPECT_EQ(f.scheduler.urgent[1].id, "callout-7-2");
    EXPECT_EQ(f.scheduler.urgent[1].key, "FLAG_BLACK-g7c3-n2");
}

// Four candidates go in and only the blue flag is queued. The others fail for different reasons,
// and only one of those reasons is counted as a gate refusal.
TEST(CalloutStepAdmission, CandidatesTheStepNeverQueues) {
    SchedulerFixture f;
    auto confirmation = std::make_shared<TelemetryConfirmation>();
    // A family may not raise a confirmation this way. The candidate is dropped and the
    // confirmation's flag released.
    CalloutCandidate received = f.candidate(kind::flag_black, 1, "n1", TelemetryReceived{confirmation, {}});
    CalloutCandidate no_row = f.candidate(kind::flag_black, 1, "n2");
    // No table row exists for this kind, so the candidate is dropped without a counter or a
    // departure.
    no_row.kind = 70;
    CalloutCandidate practice_only = f.candidate(kind::corner_name, 3, "n3", CornerName{});
    CalloutCandidate cooling = f.candidate(kind::flag_blue, 2, "n4", FlagBlue{});
    flags(f).next = {received, no_row, practice_only, cooling};
    f.step();
    EXPECT_FALSE(confirmation->queued);
    EXPECT_EQ(f.scheduler.counters.gate_refused[0], 1u);  // a corner name in a race
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.counters.accepted, 1u);

    // The same kind and variant 19.9 s later is still cooling down; the family is told.
    f.advance_ms(19'900);
    // A fresh name keeps the key check out of it, so only the cooldown can refuse.
    flags(f).next.push_back(f.candidate(kind::flag_blue, 2, "n5", FlagBlue{}));
    f.step();
    EXPECT_EQ(f.scheduler.counters.cooldown_refused, 1u);
    const auto refusals = [&] {
        // The departures are pairs of id and outcome; the projection compares the outcome alone.
        return std::ranges::count(f.passes->departures, Departure::refused, &std::pair<std::string, Departure>::second);
    };
    // The confirmation and the kind without a row are missing from this count: they were dropped
    // without telling the family.
    EXPECT_EQ(refusals(), 2);  // the corner name at the gate, then the blue flag
    // Exactly 20 s after the accepted blue flag the next one passes. The refusal at 19.9 s did not
    // restart the cooldown.
    f.advance_ms(100);
    flags(f).next.push_back(f.candidate(kind::flag_blue, 2, "n6", FlagBlue{}));
    f.step();
    EXPECT_EQ(f.scheduler.counters.accepted, 2u);
}

TEST(CalloutStepAdmission, DeadlineFromTheLapAndTheLapChange) {
    SchedulerFixture f;
    f.context.lap_fraction = 0.4;
    f.context.lap_time_estimate_s = 100.0;
    f.context.completed_laps = 4;
    flags(f).next.push_back(f.candidate(kind::flag_white, 2, "n1", FlagWhite{}));
    f.step();
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    // At 0.4 of a 100 s lap, 60 s remain, and the deadline comes out 17 s beyond the end of the
    // lap.
    EXPECT_EQ(f.scheduler.normal[0].deadline_ms, f.now() + 77'000);
    EXPECT_TRUE(f.scheduler.normal[0].lap_bound);

    // 3.5 s later the lap changes: a lap-bound call-out that old goes.
    f.scheduler.counters.deliveries_this_lap = 3;
    f.advance_ms(3'500);
    // The step compares completed laps with the previous step's to notice the change. The deadline
    // is still 73.5 s away, so only the lap rule can remove the call-out.
    f.context.completed_laps = 5;
    const CalloutCommands out = f.step();
    EXPECT_TRUE(f.scheduler.normal.empty());
    // The per-lap count set to 3 above starts again from zero with the new lap.
    EXPECT_EQ(f.scheduler.counters.deliveries_this_lap, 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<CalloutRecord>(out[0]).reason, static_cast<std::uint8_t>(RetireReason::expired));
}

// Green and yellow are matched by episode number, here 5. A local green is used up by the
// cancelling and is not queued itself.
TEST(CalloutStepAdmission, ALocalGreenCancelsTheQueuedYellowOfItsCaution) {
    SchedulerFixture f;
    FlagYellow yellow;
    yellow.episode = 5;
    flags(f).next.push_back(f.candidate(kind::flag_yellow, 2, "n1", yellow));
    f.step();
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    // Kept in a variable so that the very same candidate can be raised again later.
    const CalloutCandidate green = f.candidate(kind::flag_green, 3, "n1", FlagGreen{5, false});
    flags(f).next.push_back(green);
    const CalloutCommands out = f.step();
    EXPECT_TRUE(f.scheduler.normal.empty());
    EXPECT_EQ(f.scheduler.counters.yellows_cancelled, 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<CalloutRecord>(out[0]).kind, kind::flag_yellow);
    flags(f).next.push_back(green);
    f.step();
    // The green was never queued, yet its key is remembered, so a repeat is refused as a
    // duplicate.
    EXPECT_EQ(f.scheduler.counters.dedupe_refused, 1u);
    EXPECT_TRUE(f.scheduler.normal.empty());

    // A green after a full-course caution is said in its own right.
    flags(f).next.push_back(f.candidate(kind::flag_yellow, 2, "n2", yellow));
    flags(f).next.push_back(f.candidate(kind::flag_green, 3, "n2", FlagGreen{5, true}));
    f.step();
    // Same episode, but the full-course green cancels nothing, so the yellow waits beside it.
    EXPECT_EQ(f.scheduler.normal.size(), 2u);
}

// A speech can end in three ways here: a report for a call-out in flight, a report that matches
// only the current speech, or its deadline passing.
TEST(CalloutStepVoice, FinishedReportsEndTheSpeech) {
    SchedulerFixture f;
    f.step();
    const ScheduledCallout spoken = f.callout(kind::pit_limiter, 1, PitLimiter{});
    f.speak(spoken, f.now() + 5'000);
    f.advance_ms(1'200);
    f.observer->finished = {spoken.id};
    f.step();
    EXPECT_FALSE(f.scheduler.speech.has_value());
    // The gap to the next call-out runs from the report, 1.2 s in, and not from the planned end at
    // 5 s.
    EXPECT_EQ(f.scheduler.last_delivery_ms, f.now());
    EXPECT_TRUE(f.scheduler.in_flight.empty());
    EXPECT_EQ(f.passes->departures.back(), (std::pair{spoken.id, Departure::finished}));

    // An id no longer in flight still ends a matching speech.
    f.scheduler.speech = CurrentSpeech{"callout-7-99", f.now() + 5'000, 2, kind::flag_yellow};
    f.advance_ms(100);
    f.observer->finished = {"callout-7-99"};
    f.step();
    EXPECT_FALSE(f.scheduler.speech.has_value());
    EXPECT_EQ(f.scheduler.last_delivery_ms, f.now());

    // A speech the voice never reports ends at its deadline.
    const std::uint64_t deadline = f.now() + 2'000;
    f.speak(f.callout(kind::pit_limiter, 1, PitLimiter{}), deadline);
    f.advance_ms(2'500);
    f.step();
    EXPECT_FALSE(f.scheduler.speech.has_value());
    // Without a report the delivery is stamped with the deadline, not with the step that noticed
    // it half a second later.
    EXPECT_EQ(f.scheduler.last_delivery_ms, deadline);
}

// What an undelivered call-out leaves depends on whether the driver saw it: shown on the card
// counts as delivered, lost entirely counts as expired, and a kind that is never spoken leaves no
// record.
TEST(CalloutStepVoice, UndeliveredCalloutsLeaveTheirRecord) {
    SchedulerFixture f;
    f.step();
    const ScheduledCallout shown = f.callout(kind::flag_black, 1);
    const ScheduledCallout lost = f.callout(kind::lap_time, 3, LapTime{});
    const ScheduledCallout card_only = f.callout(kind::reference_changed, 4, ReferenceChanged{});
    f.speak(lost, f.now() + 3'000);
    f.speak(shown, f.now() + 3'000);
    // Must follow directly after the speak call for shown, since it marks whichever entry is last.
    f.scheduler.in_flight.back().shown_on_card = true;
    f.speak(card_only, f.now() + 3'000);
    // Ten milliseconds back, so a wrongly restarted gap would be visible as a changed time.
    const std::uint64_t last = f.now() - 10;
    f.scheduler.last_delivery_ms = last;
    // Named in another order than they were spoken. The records follow the order of this report,
    // not that of the in-flight list.
    f.observer->undelivered = {shown.id, lost.id, card_only.id, "callout-7-404"};
    const CalloutCommands out = f.step();
    ASSERT_EQ(out.size(), 2u);
    const auto& first = std::get<CalloutRecord>(out[0]);
    EXPECT_EQ(first.message_id, shown.id);
    EXPECT_EQ(first.state, kRecordDelivered);
    EXPECT_EQ(first.reason, kReasonShownNotSpoken);
    EXPECT_EQ(first.text, "spoken");  // the text it was dispatched with
    const auto& second = std::get<CalloutRecord>(out[1]);
    EXPECT_EQ(second.message_id, lost.id);
    EXPECT_EQ(second.state, kRecordExpired);
    EXPECT_EQ(second.reason, kReasonUndelivered);
    EXPECT_TRUE(f.scheduler.in_flight.empty());
    // The reference change is counted although it has no record; the unknown id 404 is not
    // counted.
    EXPECT_EQ(f.scheduler.counters.undelivered, 3u);
    EXPECT_FALSE(f.scheduler.speech.has_value());
    EXPECT_EQ(f.scheduler.last_delivery_ms, last);  // not spoken: the gap is not restarted

    // Both records reached the card queue, as the overlay reads it.
    const auto queue = f.scheduler.card_queue();
    // The record list is shared with its reader, so it is read under the queue's lock.
    const std::scoped_lock guard(queue->lock);
    ASSERT_EQ(queue->records.size(), 2u);
    EXPECT_EQ(queue->records[0].message_id, shown.id);
}

TEST(CalloutStepVoice, ViewsGoOutInOrderAndEmptyWithoutLiveData) {
    SchedulerFixture f;
    f.step();
    EXPECT_EQ(f.passes->views_built, 1);
    // Drops the first step's calls, so the list compared below belongs to the tick without live
    // data alone.
    f.observer->calls.clear();
    // A null context means no live data. No view is built, yet the observer is still told "none"
    // for each of the seven, so that old values do not stay up.
    schedule_callouts(f.scheduler, f.key, nullptr, nullptr);
    EXPECT_EQ(f.passes->views_built, 1);
    EXPECT_EQ(f.passes->quiets, 1);
    EXPECT_EQ(f.observer->calls,
              (std::vector<std::string>{"introduction none", "pit exit none", "speeding none", "gaps none",
                                        "opponent pits none", "fuel none", "pit requests none"}));
    EXPECT_EQ(f.passes->resets, 0);  // the same key without live data is no new session
    f.key.identity.counter = 4;
    schedule_callouts(f.scheduler, f.key, nullptr, nullptr);
    EXPECT_EQ(f.passes->resets, 1);
    // A changed key is noticed and stored even while there is no live data.
    EXPECT_EQ(f.scheduler.session, f.key);
}

TEST(CalloutStepVoice, CommandsAreDeliveredInOrder) {
    SchedulerFixture f;
    const ScheduledCallout gone = f.callout(kind::gap_update, 3, ClassGaps{});
    // Puts three commands into the step's own output, which the step must then pass to the
    // observer unsorted.
    f.passes->on_dispatch = [&](CalloutScheduler&, std::uint64_t, CalloutCommands& out) {
        auto request = std::make_shared<SpeakRequest>();
        request->callout = gone;
        out.emplace_back(StopSpeaking{});
        out.emplace_back(WithdrawCallout{gone.id});
        out.emplace_back(std::move(request));
    };
    f.step();
    const std::vector<std::string> expected = {"stop 300", "withdraw " + gone.id, "speak " + gone.id};
    // The step sends its seven view updates first, so the commands start at the eighth call.
    EXPECT_EQ(std::vector<std::string>(f.observer->calls.begin() + 7, f.observer->calls.end()), expected);
}

TEST(CalloutStepCalm, TheWindowIsConfirmedAfter300Ms) {
    SchedulerFixture f;
    f.passes->calm_class = kCalm;
    f.step();
    EXPECT_TRUE(f.scheduler.calm.open);
    // The window opens on the first calm tick but is not confirmed until it has held: 299 ms is
    // too short, 300 ms is enough.
    EXPECT_FALSE(f.scheduler.calm.confirmed);
    f.advance_ms(299);
    f.step();
    EXPECT_FALSE(f.scheduler.calm.confirmed);
    f.advance_ms(1);
    f.step();
    EXPECT_TRUE(f.scheduler.calm.confirmed);
    EXPECT_EQ(f.scheduler.calm.serial, 1u);
    f.step();
    // The serial counts confirmed windows, not steps, so staying calm does not raise it again.
    EXPECT_EQ(f.scheduler.calm.serial, 1u);
    f.passes->calm_class = 1;  // braking
    // One tick of another class closes the window at once; the next calm has to earn its 300 ms
    // anew.
    f.step();
    EXPECT_FALSE(f.scheduler.calm.open);
    // Set to the limit by hand, so that the next confirmed window would wrap it to 0 if it did not
    // saturate.
    f.scheduler.calm.serial = std::numeric_limits<std::uint64_t>::max();
    f.passes->calm_class = kCalm;
    f.step();
    f.advance_ms(300);
    f.step();
    EXPECT_EQ(f.scheduler.calm.serial, std::numeric_limits<std::uint64_t>::max());
}

TEST(CalloutRecordJson, KeysInRecordOrder) {
    SchedulerFixture f;
    ScheduledCallout lap = f.callout(kind::lap_time, 3, LapTime{});
    lap.created_ms = f.now() - 1'500;
    // The ttl is deadline minus creation, 12000 ms, and not the 10500 ms still left; the age of
    // 1500 ms is written separately.
    lap.deadline_ms = lap.created_ms + 12'000;
    CalloutRecord record = build_callout_record(lap, lap.payload, "Lap time 1:23.456.", f.now(), kRecordExpired);
    // Tone and evidence are set after building, so the text below checks the writer and not the
    // values the builder would choose.
    record.tone = CalloutTone::gain;
    record.evidence = {{"lap_time", 83.456, MetricUnit::seconds}, {"delta", -0.25, MetricUnit::seconds}};
    // Comparing the whole string fixes the order of the keys as well as their values.
    EXPECT_EQ(write_callout_record(record),
              "{\"schemaVersion\":1,\"messageId\":\"callout-7-1\",\"eventKey\":\"key-callout-7-1\","
              "\"calloutId\":\"LAP_TIME\",\"origin\":\"proactive\",\"priority\":\"P3\",\"tone\":\"gain\","
              "\"text\":\"Lap time 1:23.456.\",\"wordBudget\":12,\"evidence\":[{\"key\":\"lap_time\","
              "\"value\":83.456,\"unit\":\"seconds\"},{\"key\":\"delta\",\"value\":-0.25,\"unit\":\"seconds\"}],"
              "\"sim\":\"iracing\",\"generation\":7,\"contextRevision\":3,\"ageMs\":1500,\"ttlMs\":12000,"
              "\"state\":\"expired\"}");

    ScheduledCallout black = f.callout(kind::flag_black, 1);
    black.session.sim = 1;
    black.created_ms = f.now() + 50;  // created later than now: no negative age
    // Ten billion milliseconds do not fit in 32 bits, so the ttl is written as the largest 32-bit
    // value, 4294967295.
    black.deadline_ms = black.created_ms + 10'000'000'000;
    const std::string json = write_callout_record(build_callout_record(black, FlagBlack{}, "", f.now(), kRecordDelivered));
    EXPECT_NE(json.find("\"calloutId\":\"FLAG_BLACK\""), std::string::npos);
    EXPECT_NE(json.find("\"priority\":\"P1\",\"tone\":\"warn\",\"text\":\"\",\"wordBudget\":5"), std::string::npos);
    EXPECT_NE(json.find("\"sim\":\"lmu\""), std::string::npos);
    EXPECT_NE(json.find("\"ageMs\":0,\"ttlMs\":4294967295,\"state\":\"delivered\"}"), std::string::npos);

    // A confirmation has no kind, so its id is written as a bare null and not as a quoted name.
    ScheduledCallout confirmation = f.callout(kNoKind, 3, TelemetryReceived{});
    EXPECT_NE(write_callout_record(build_callout_record(confirmation, confirmation.payload, "", f.now(), 0))
                  .find("\"calloutId\":null"),
              std::string::npos);
}

TEST(CalloutCardQueue, KeepsTheNewest64) {
    SchedulerFixture f;
    CalloutCommands commands;
    for (int i = 0; i < 70; ++i) {
        CalloutRecord r;
        r.message_id = std::to_string(i);
        commands.emplace_back(std::move(r));
    }
    // Delivers 70 records in one batch. The limit of 64 pushes out the six oldest, 0 to 5, so the
    // front is 6.
    deliver_native_callouts(f.scheduler, commands);
    const auto queue = f.scheduler.card_queue();
    const std::scoped_lock guard(queue->lock);
    ASSERT_EQ(queue->records.size(), kCardQueueLimit);
    EXPECT_EQ(queue->records.front().message_id, "6");
    EXPECT_EQ(queue->records.back().message_id, "69");
}

}  // namespace
}  // namespace zv::callouts

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

TEST(CalloutStepSubjects, StaleLiveCalloutsAndStoppedSpeech) {
    SchedulerFixture f;
    f.step();
    const ScheduledCallout yellow = f.callout(kind::flag_yellow, 2, FlagYellow{});
    const ScheduledCallout pace = f.callout(kind::pace_drop, 3, PaceDrop{});  // not a live kind
    const ScheduledCallout shown = f.callout(kind::flag_black, 1);
    const ScheduledCallout recap = f.callout(kind::pit_entry_recap, 2, PitEntryRecap{});
    f.speak(yellow, f.now() + 3'000);
    f.speak(pace, f.now() + 3'000);
    // Spoken last, which makes the recap the current speech, the one a stop has to end.
    f.speak(recap, f.now() + 3'000);
    f.scheduler.card = CardSlot{shown, {}, f.now() + 9'000, f.now() + 9'000, 1, kind::flag_black};
    // All three are reported stale, but the effect differs: the yellow is withdrawn, the card is
    // cleared without a command, and the pace drop stays because its kind is not live.
    f.passes->stale_ids = {yellow.id, pace.id, shown.id};
    f.passes->stopped_speech_ids = {recap.id};
    const CalloutCommands out = f.step();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<WithdrawCallout>(out[0]).id, yellow.id);
    EXPECT_EQ(std::get<StopSpeaking>(out[1]).reason, kStopSubjectGone);
    EXPECT_EQ(std::get<StopSpeaking>(out[1]).fade_ms, 300u);
    EXPECT_FALSE(f.scheduler.card.has_value());
    ASSERT_EQ(f.scheduler.in_flight.size(), 2u);  // the stopped recap stays until the voice reports it
    EXPECT_EQ(f.scheduler.in_flight[0].callout.id, pace.id);
    EXPECT_EQ(f.scheduler.in_flight[1].callout.id, recap.id);
    // The speech is over for the scheduler as soon as the stop is sent, although the recap is
    // still listed in flight.
    EXPECT_FALSE(f.scheduler.speech.has_value());
    EXPECT_EQ(f.scheduler.counters.speeches_stopped, 1u);
}

TEST(CalloutStepSubjects, SpeedingFuelAndReportWindows) {
    SchedulerFixture f;
    f.step();
    ScheduledCallout speeding = f.callout(kind::pit_speeding, 2, PitSpeeding{});
    // Due now while its speech would run 3 s more, so it is the deadline that withdraws it
    // mid-sentence.
    speeding.deadline_ms = f.now();
    f.speak(speeding, f.now() + 3'000);
    const ScheduledCallout fuel = f.callout(kind::fuel_status, 3, FuelCoversRace{});
    const ScheduledCallout report = f.callout(kind::lap_time, 3, LapTimeReport{});
    ScheduledCallout late_report = f.callout(kind::lap_time, 3, LapTimeReport{});
    late_report.deadline_ms = f.now();
    f.scheduler.settings.normal_queue_limit = 5;
    f.scheduler.normal = {fuel, report, late_report};
    f.passes->failing_subjects[fuel.id] = CalloutSubject::fuel;
    // Both report windows are closed, but the second report is also past its deadline. That takes
    // precedence: it is recorded as expired, the other as replaced.
    f.passes->closed_window_ids = {report.id, late_report.id};
    const CalloutCommands out = f.step();
    // The order follows the checks and not the queue: reports first, then the speeding call in
    // flight, then fuel, although fuel stood at the front.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::get<CalloutRecord>(out[0]).message_id, report.id);
    EXPECT_EQ(std::get<CalloutRecord>(out[0]).reason, static_cast<std::uint8_t>(RetireReason::replaced));
    EXPECT_EQ(std::get<CalloutRecord>(out[1]).message_id, late_report.id);
    EXPECT_EQ(std::get<CalloutRecord>(out[1]).reason, static_cast<std::uint8_t>(RetireReason::expired));
    EXPECT_EQ(std::get<WithdrawCallout>(out[2]).id, speeding.id);  // past its deadline
    EXPECT_EQ(std::get<CalloutRecord>(out[3]).message_id, fuel.id);
    EXPECT_EQ(std::get<CalloutRecord>(out[3]).reason, static_cast<std::uint8_t>(RetireReason::replaced));
    EXPECT_TRUE(f.scheduler.normal.empty());
    EXPECT_TRUE(f.scheduler.in_flight.empty());
}

TEST(CalloutStepVoice, AFinishedConfirmationIsDelivered) {
    SchedulerFixture f;
    auto owner = std::make_shared<testing::OpenOwner>();
    auto confirmation = std::make_shared<TelemetryConfirmation>();
    confirmation->session = f.key.identity;
    confirmation->created_ms = f.now();
    confirmation->deadline_ms = f.now() + 5'000;
    confirmation->owner = owner;
    schedule_callouts(f.scheduler, f.key, &f.context, confirmation);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    ScheduledCallout queued = f.scheduler.normal[0];
    // Moved from the queue to the in-flight list by hand, as if it had been dispatched.
    f.scheduler.normal.clear();
    f.speak(queued, f.now() + 2'000);
    f.observer->finished = {queued.id};
    // Half a second is well inside the 5 s window and the owner is still open, so the finished
    // report is what ends it.
    f.advance_ms(500);
    f.step();
    // Both flags matter to the requester: queued is also cleared when a request is refused or
    // purged, and delivered tells a spoken one apart.
    EXPECT_TRUE(confirmation->delivered);
    EXPECT_FALSE(confirmation->queued);
    EXPECT_TRUE(f.scheduler.in_flight.empty());
}

}  // namespace
}  // namespace zv::callouts
