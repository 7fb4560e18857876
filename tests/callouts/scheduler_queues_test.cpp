/*
 * Calls the scheduler's queue functions directly rather than through a whole step: a test fills
 * the queues, the card slot or the in-flight list, makes one call, then reads back both the
 * scheduler's state and the commands appended. A queued call-out that is retired shows up as a
 * CalloutRecord, while one already handed to the voice is pulled back with a WithdrawCallout, so
 * much of the checking is about which of the two comes out. No test here advances the fixture's
 * clock, so times are offsets from f.now(). The later tests cover telemetry confirmations, whose
 * shared queued flag must be released when they leave, then the card's hold time and the counters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

// Keeps queue order, front first, so one comparison checks both which call-outs are left and where
// they sit.
std::vector<std::uint8_t> urgencies(const std::vector<ScheduledCallout>& queue) {
    std::vector<std::uint8_t> out;
    for (const ScheduledCallout& c : queue) out.push_back(c.urgency);
    return out;
}

// Skips withdrawals and other commands. The pointers lead into the given commands, so they hold
// only while that container lives and does not grow; the tests therefore call this afresh for each
// check.
std::vector<const CalloutRecord*> records(const CalloutCommands& commands) {
    std::vector<const CalloutRecord*> out;
    for (const CalloutCommand& c : commands) {
        if (const auto* r = std::get_if<CalloutRecord>(&c)) out.push_back(r);
    }
    return out;
}

// A larger number is less urgent. The fourth call overfills the queue: of 3, 4, 4, 3 the two fours
// are least urgent and the older one goes, which leaves 3, 4, 3.
TEST(CalloutQueues, EvictionTakesTheLeastUrgentOldest) {
    SchedulerFixture f;
    f.scheduler.settings.card = true;
    CalloutCommands out;
    const std::uint8_t gap = kind::gap_update;  // urgency 3 in the table, any urgency here
    enqueue_callout(f.scheduler, f.callout(gap, 3), f.now(), out);
    // Kept in a variable because its id is the only way to tell which of the two fours was
    // evicted.
    const ScheduledCallout older_four = f.callout(gap, 4);
    enqueue_callout(f.scheduler, older_four, f.now(), out);
    enqueue_callout(f.scheduler, f.callout(gap, 4), f.now(), out);
    enqueue_callout(f.scheduler, f.callout(gap, 3), f.now(), out);
    EXPECT_EQ(urgencies(f.scheduler.normal), (std::vector<std::uint8_t>{3, 4, 3}));
    ASSERT_EQ(records(out).size(), 1u);
    EXPECT_EQ(records(out)[0]->message_id, older_four.id);
    EXPECT_EQ(records(out)[0]->reason, static_cast<std::uint8_t>(RetireReason::evicted));
    // The retired counters are indexed by reason: slot 2 counts evictions, and the tests below
    // read replacements from slot 1 and expiries from slot 0.
    EXPECT_EQ(f.scheduler.counters.retired[2], 1u);

    // The newcomer gets no protection. With 2, 3, 3 waiting, an arriving 4 is the least urgent of
    // the four, so it is retired at once and the queue stays as it was.
    SchedulerFixture g;
    CalloutCommands none;
    for (std::uint8_t u : {2, 3, 3}) enqueue_callout(g.scheduler, g.callout(gap, u), g.now(), none);
    const ScheduledCallout newest = g.callout(gap, 4);
    enqueue_callout(g.scheduler, newest, g.now(), none);
    EXPECT_EQ(urgencies(g.scheduler.normal), (std::vector<std::uint8_t>{2, 3, 3}));
    ASSERT_EQ(records(none).size(), 1u);
    EXPECT_EQ(records(none)[0]->message_id, newest.id);  // the new one itself
}

// A new call-out first retires the queued ones it makes obsolete. What counts as obsolete depends
// on kind and payload: another kind, the same pit slot, or a set of cars.
TEST(CalloutQueues, ReplacementsRetireBeforeTheNewOneQueues) {
    SchedulerFixture f;
    CalloutCommands out;
    const ScheduledCallout ready = f.callout(kind::start_ready, 1, StartReady{});
    enqueue_callout(f.scheduler, ready, f.now(), out);
    enqueue_callout(f.scheduler, f.callout(kind::start_go, 1, StartGo{}), f.now(), out);
    // Urgency 1 lands in the urgent queue, whereas the urgency 2 calls further down land in the
    // normal one.
    ASSERT_EQ(f.scheduler.urgent.size(), 1u);
    EXPECT_EQ(f.scheduler.urgent[0].kind, kind::start_go);
    ASSERT_EQ(records(out).size(), 1u);
    EXPECT_EQ(records(out)[0]->message_id, ready.id);
    EXPECT_EQ(records(out)[0]->reason, static_cast<std::uint8_t>(RetireReason::replaced));
    EXPECT_EQ(records(out)[0]->state, kRecordExpired);
    EXPECT_EQ(records(out)[0]->text, "Start lights ready.");  // rendered in the settings' language
    EXPECT_EQ(records(out)[0]->tone, CalloutTone::warn);

    // Pit service requests replace only the request of the same slot.
    CalloutCommands pit;
    PitServiceRequest tyres;
    tyres.value = 15;
    PitServiceRequest windshield;
    windshield.change = PitRequestChange::windshield;
    windshield.value = 1;
    enqueue_callout(f.scheduler, f.callout(kind::pit_service_requests, 2, tyres), f.now(), pit);
    enqueue_callout(f.scheduler, f.callout(kind::pit_service_requests, 2, windshield), f.now(), pit);
    tyres.value = 3;
    enqueue_callout(f.scheduler, f.callout(kind::pit_service_requests, 2, tyres), f.now(), pit);
    ASSERT_EQ(f.scheduler.normal.size(), 2u);
    // The first tyre request was removed and the new one added at the back. An update in place
    // would have left the tyres in front of the windshield.
    EXPECT_EQ(std::get<PitServiceRequest>(f.scheduler.normal[0].payload).change, PitRequestChange::windshield);
    EXPECT_EQ(std::get<PitServiceRequest>(f.scheduler.normal[1].payload).value, 3);

    // A group call takes the single-car calls it covers, not the others.
    SchedulerFixture g;
    CalloutCommands opp;
    // Both the identity and the index come from n, so cars with different numbers never compare
    // equal.
    const auto car = [](std::uint8_t n) {
        OpponentPitCar out;
        out.identity[0] = n;
        out.car_index = n;
        return out;
    };
    const OpponentPitCar a = car(1), b = car(2), c = car(3), d = car(4);
    const auto nearby = [](OpponentPitCar car) {
        return OpponentPit{{car}, car.car_index, static_cast<std::uint8_t>(OpponentPitWho::nearby)};
    };
    const std::uint8_t k = kind_byte(CalloutKind::OPPONENT_PIT_NEARBY);
    // Three single calls and the group make four at most, so with room for five nothing can leave
    // by eviction and every removal below is a replacement.
    g.scheduler.settings.normal_queue_limit = 5;
    enqueue_callout(g.scheduler, g.callout(k, 2, nearby(a)), g.now(), opp);
    enqueue_callout(g.scheduler, g.callout(k, 2, nearby(d)), g.now(), opp);
    enqueue_callout(g.scheduler, g.callout(k, 2, nearby(b)), g.now(), opp);
    enqueue_callout(
        g.scheduler, g.callout(k, 2, OpponentPit{{a, b, c}, 9, static_cast<std::uint8_t>(OpponentPitWho::group)}),
        g.now(), opp);
    ASSERT_EQ(g.scheduler.normal.size(), 2u);
    // Car d was queued between a and b but is not in the group, so it keeps its place. Cars a and
    // b each lose their single call, hence two replacements; c had none to lose.
    EXPECT_EQ(std::get<OpponentPit>(g.scheduler.normal[0].payload).cars[0], d);
    EXPECT_EQ(std::get<OpponentPit>(g.scheduler.normal[1].payload).cars.size(), 3u);
    EXPECT_EQ(g.scheduler.counters.retired[1], 2u);
}

TEST(CalloutQueues, ExpiryOnALapChange) {
    SchedulerFixture f;
    f.scheduler.settings.card = true;
    ScheduledCallout fresh = f.callout(kind::fuel_laps, 2, FuelLaps{});
    fresh.lap_bound = true;
    // The ages of 2.5 s and 3.5 s lie on either side of the limit that applies to lap-bound
    // call-outs when the lap changes.
    fresh.created_ms = f.now() - 2'500;
    // Copied after lap_bound and the deadline are set, so apart from the id only the age can
    // explain why one goes and the other stays.
    ScheduledCallout old = fresh;
    old.id = "old";
    old.created_ms = f.now() - 3'500;
    f.scheduler.normal = {fresh, old};
    CalloutCommands out;
    expire_queued_callouts(f.scheduler, f.now(), false, out);
    EXPECT_EQ(f.scheduler.normal.size(), 2u);  // no lap change: both in time
    expire_queued_callouts(f.scheduler, f.now(), true, out);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].id, fresh.id);
    ASSERT_EQ(records(out).size(), 1u);
    EXPECT_EQ(records(out)[0]->message_id, "old");
    EXPECT_EQ(records(out)[0]->reason, static_cast<std::uint8_t>(RetireReason::expired));
    // The mark is set because the card setting is on, and it lasts 3 s from the expiry. The next
    // test leaves the setting off and gets no mark.
    EXPECT_TRUE(f.scheduler.expiry_mark.on);
    EXPECT_EQ(f.scheduler.expiry_mark.until_ms, f.now() + 3'000);
}

TEST(CalloutQueues, OnlySpeakableKindsLeaveARecord) {
    SchedulerFixture f;
    ScheduledCallout reference = f.callout(kind::reference_changed, 4, ReferenceChanged{});
    ScheduledCallout gap = f.callout(kind::gap_update, 3, ClassGaps{});
    // A deadline equal to the current time already counts as passed, so both call-outs are due
    // now.
    reference.deadline_ms = gap.deadline_ms = f.now();
    f.scheduler.normal = {reference, gap};
    // The first of the slot's two times is still 5 s ahead and only the second is due, so the slot
    // does not wait for both.
    f.scheduler.card = CardSlot{gap, {}, f.now() + 5'000, f.now(), 3, kind::gap_update};
    CalloutCommands out;
    expire_queued_callouts(f.scheduler, f.now(), false, out);
    EXPECT_TRUE(f.scheduler.normal.empty());
    EXPECT_FALSE(f.scheduler.card.has_value());  // its second end time was reached
    ASSERT_EQ(records(out).size(), 1u);
    EXPECT_EQ(records(out)[0]->message_id, gap.id);
    EXPECT_FALSE(f.scheduler.expiry_mark.on);  // the card switch is off
    // Both expiries are counted, including the reference change that left no record. Counters and
    // records can therefore differ.
    EXPECT_EQ(f.scheduler.counters.retired[0], 2u);
}

TEST(CalloutQueues, RegatingWithdrawsMutedInFlightCallouts) {
    SchedulerFixture f;
    // Stored up front so that a missing session cannot be what removes the yellow; the second half
    // of the test covers that case.
    f.scheduler.session = f.key;
    ScheduledCallout live = f.callout(kind::flag_yellow, 2, FlagYellow{});
    ScheduledCallout lapsed = f.callout(kind::flag_yellow, 2, FlagYellow{});
    lapsed.deadline_ms = f.now();
    ScheduledCallout other = f.callout(kind::pit_limiter, 1, PitLimiter{});  // not a live kind
    f.speak(live, f.now() + 4'000);
    f.speak(lapsed, f.now() + 4'000);
    f.speak(other, f.now() + 4'000);
    // Makes the muted yellow the one being spoken, so withdrawing it must also end the speech and
    // stamp last_delivery_ms.
    f.scheduler.speech = CurrentSpeech{live.id, f.now() + 4'000, 2, kind::flag_yellow};
    // The one is widened to 64 bits before the shift, since shifting a plain int by 32 or more is
    // undefined. The dereference needs a kind that has a mute bit.
    f.scheduler.settings.mute_mask = std::uint64_t{1} << *mute_bit(kind::flag_yellow);
    const CalloutCommands out = reapply_callout_gates(f.scheduler, f.now());
    ASSERT_EQ(out.size(), 1u);  // the lapsed one goes without a withdrawal
    EXPECT_EQ(std::get<WithdrawCallout>(out[0]).id, live.id);
    EXPECT_EQ(std::get<WithdrawCallout>(out[0]).fade_ms, 300u);
    ASSERT_EQ(f.scheduler.in_flight.size(), 1u);
    EXPECT_EQ(f.scheduler.in_flight[0].callout.id, other.id);
    EXPECT_FALSE(f.scheduler.speech.has_value());
    EXPECT_EQ(f.scheduler.last_delivery_ms, f.now());

    // A live kind needs a stored session to stay.
    f.scheduler.settings.mute_mask = 0;
    // With the mute lifted, the missing session is the only thing left that can remove the spotter
    // call. The pit limiter call is not live and survives.
    f.scheduler.session.reset();
    ScheduledCallout spotter = f.callout(kind::spotter, 0, Spotter{});
    f.speak(spotter, f.now() + 1'000);
    reapply_callout_gates(f.scheduler, f.now());
    ASSERT_EQ(f.scheduler.in_flight.size(), 1u);
    EXPECT_EQ(f.scheduler.in_flight[0].callout.id, other.id);
}

// One sweep has to cover the queue, the card slot and the in-flight list, and each place has its
// own way of letting a call-out go.
TEST(CalloutQueues, SubjectSweepRetiresClearsAndWithdraws) {
    SchedulerFixture f;
    const ScheduledCallout queued = f.callout(kind::gap_update, 3, ClassGaps{});
    const ScheduledCallout kept = f.callout(kind::gap_update, 3, ClassGaps{});
    const ScheduledCallout shown = f.callout(kind::gap_update, 3, ClassGaps{});
    const ScheduledCallout spoken = f.callout(kind::gap_update, 3, ClassGaps{});
    f.scheduler.normal = {queued, kept};
    f.scheduler.card = CardSlot{shown, {}, f.now() + 9'000, f.now() + 9'000, 3, kind::gap_update};
    f.speak(spoken, f.now() + 3'000);
    CalloutCommands none_expected;
    // The scripted passes fail a call-out only for the subject listed against its id. The call
    // named kept is not listed, so it passes every sweep.
    for (const ScheduledCallout* c : {&queued, &shown, &spoken}) f.passes->failing_subjects[c->id] = CalloutSubject::gaps;
    sweep_subject(f.scheduler, CalloutSubject::pit_exit, f.now(), none_expected);
    EXPECT_TRUE(none_expected.empty());  // another family's test holds
    CalloutCommands out;
    sweep_subject(f.scheduler, CalloutSubject::gaps, f.now(), out);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].id, kept.id);
    EXPECT_FALSE(f.scheduler.card.has_value());
    EXPECT_TRUE(f.scheduler.in_flight.empty());
    // Three call-outs leave but only two commands come out: a record for the queued one, then a
    // withdrawal for the one in flight. Clearing the card is silent.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<CalloutRecord>(out[0]).reason, static_cast<std::uint8_t>(RetireReason::replaced));
    EXPECT_EQ(std::get<WithdrawCallout>(out[1]).id, spoken.id);
    EXPECT_EQ(f.scheduler.last_delivery_ms, f.now());
}

// Each call builds a separate object with the same numbers, so two results are the same request by
// key but have their own flags. The caller keeps the owner and can close it later.
std::shared_ptr<TelemetryConfirmation> confirmation(const SchedulerFixture& f,
                                                    const std::shared_ptr<testing::OpenOwner>& owner) {
    auto c = std::make_shared<TelemetryConfirmation>();
    c->session = f.key.identity;
    c->first = 11;
    c->second = 12;
    c->created_ms = f.now();
    c->deadline_ms = f.now() + 5'000;
    c->owner = owner;
    return c;
}

TEST(CalloutTelemetryConfirmation, QueuedOnceAndPurged) {
    SchedulerFixture f;
    auto owner = std::make_shared<testing::OpenOwner>();
    CalloutCommands out;
    auto first = confirmation(f, owner);
    queue_telemetry_confirmation(f.scheduler, f.now(), f.key, first, out);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    // A reference into the queue, so it is read only before the next call that may add or remove
    // entries.
    const ScheduledCallout& queued = f.scheduler.normal[0];
    EXPECT_EQ(queued.key, "telemetry-11-12-0");
    // The key is built from the request's own numbers, 11 and 12, which is what makes a repeat
    // recognisable. The id instead joins the session's generation, 7, with a running number.
    EXPECT_EQ(queued.id, "callout-7-1");
    EXPECT_EQ(queued.kind, kNoKind);
    EXPECT_EQ(queued.urgency, 3);
    // The queued call-out points at the caller's own object, so a flag changed by the scheduler is
    // seen by whoever made the request.
    EXPECT_EQ(queued.confirmation(), first.get());

    // The same request again: a duplicate, dropped without touching its flag.
    auto again = confirmation(f, owner);
    queue_telemetry_confirmation(f.scheduler, f.now(), f.key, again, out);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_TRUE(again->queued);
    EXPECT_EQ(f.scheduler.counters.dedupe_refused, 1u);
    EXPECT_TRUE(out.empty());

    // Another session's request is refused and released.
    auto foreign = confirmation(f, owner);
    // A new number gives a new key, so the duplicate check cannot be what refuses it; generation 8
    // against the session's 7 is.
    foreign->first = 99;
    foreign->session.generation = 8;
    queue_telemetry_confirmation(f.scheduler, f.now(), f.key, foreign, out);
    EXPECT_FALSE(foreign->queued);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);

    // Once its owner lets go it leaves the queue without a record.
    owner->open = false;
    EXPECT_TRUE(purge_telemetry_confirmations(f.scheduler, f.now(), false).empty());
    EXPECT_TRUE(f.scheduler.normal.empty());
    EXPECT_FALSE(first->queued);
    // None of the four reasons is counted, because a purge is not a retirement.
    EXPECT_EQ(f.scheduler.counters.retired, (std::array<std::uint64_t, 4>{}));
}

TEST(CalloutTelemetryConfirmation, ForcedPurgeWithdrawsTheInFlightOne) {
    SchedulerFixture f;
    auto owner = std::make_shared<testing::OpenOwner>();
    CalloutCommands out;
    queue_telemetry_confirmation(f.scheduler, f.now(), f.key, confirmation(f, owner), out);
    // Copied before the queue is cleared; the copy also lets the test read the confirmation's flag
    // after the in-flight entry is gone.
    ScheduledCallout c = f.scheduler.normal[0];
    f.scheduler.normal.clear();
    f.speak(c, f.now() + 1'000);
    // An ordinary call-out beside the confirmation, to show that even a forced purge takes
    // confirmations only.
    f.speak(f.callout(kind::flag_black, 1), f.now() + 1'000);
    // The owner is open and the deadline is ahead, so an unforced purge leaves it in flight; the
    // same call with true withdraws it.
    EXPECT_TRUE(purge_telemetry_confirmations(f.scheduler, f.now(), false).empty());
    const CalloutCommands purged = purge_telemetry_confirmations(f.scheduler, f.now(), true);
    ASSERT_EQ(purged.size(), 1u);
    EXPECT_EQ(std::get<WithdrawCallout>(purged[0]).id, c.id);
    EXPECT_FALSE(c.confirmation()->queued);
    EXPECT_EQ(f.scheduler.in_flight.size(), 1u);
}

TEST(CalloutTelemetryConfirmation, ANoticeOnTheCardLeavesItWhenItsWindowLapses) {
    SchedulerFixture f;
    auto owner = std::make_shared<testing::OpenOwner>();
    CalloutCommands out;
    queue_telemetry_confirmation(f.scheduler, f.now(), f.key, confirmation(f, owner), out);
    ScheduledCallout notice = f.scheduler.normal[0];
    f.scheduler.normal.clear();
    f.speak(notice, f.now() + 1'000);
    // Both times are the largest possible value, so the card cannot run out by itself and only the
    // purge can clear it. The same notice is now on the card and in flight.
    f.scheduler.card = CardSlot{notice, {}, ~0ULL, ~0ULL, 3, kNoKind};
    // While the window holds, the card keeps the notice.
    EXPECT_TRUE(purge_telemetry_confirmations(f.scheduler, f.now(), false).empty());
    EXPECT_TRUE(f.scheduler.card);

    owner->open = false;
    const CalloutCommands purged = purge_telemetry_confirmations(f.scheduler, f.now(), false);
    EXPECT_FALSE(f.scheduler.card);
    // One withdrawal, for the notice being spoken.
    ASSERT_EQ(purged.size(), 1u);
    EXPECT_EQ(std::get<WithdrawCallout>(purged[0]).id, notice.id);

    // Another call-out on the card is not the notice's to clear.
    f.scheduler.card = CardSlot{f.callout(kind::lap_time, 3), {}, ~0ULL, ~0ULL, 3, kind::lap_time};
    (void)purge_telemetry_confirmations(f.scheduler, f.now(), true);
    // The purge was forced and still went by what the card holds.
    EXPECT_TRUE(f.scheduler.card);
}

TEST(CalloutCardHold, ProposedOnlyForPlainCallouts) {
    SchedulerFixture f;
    // One millisecond from now differs from the call-outs' own deadlines, so the result shows
    // which of the two was chosen.
    const std::uint64_t proposed = f.now() + 1;
    ScheduledCallout black = f.callout(kind::flag_black, 1);
    EXPECT_EQ(card_hold_end(black, proposed), black.deadline_ms);  // a live kind in iRacing
    // The same kind is not live under sim 1, so the proposed end is used instead of the deadline.
    black.session.sim = 1;
    EXPECT_EQ(card_hold_end(black, proposed), proposed);
    const ScheduledCallout pace = f.callout(kind::pace_drop, 3, PaceDrop{});
    EXPECT_EQ(card_hold_end(pace, proposed), proposed);
    const ScheduledCallout gaps = f.callout(kind::gap_update, 3, ClassGaps{});
    EXPECT_EQ(card_hold_end(gaps, proposed), gaps.deadline_ms);
    // Not a live kind, yet it keeps its own deadline: being live is not the only exception.
    const ScheduledCallout limiter = f.callout(kind::pit_limiter, 1, PitLimiter{});
    EXPECT_EQ(card_hold_end(limiter, proposed), limiter.deadline_ms);
    ScheduledCallout confirmation = f.callout(kNoKind, 3, TelemetryReceived{});
    EXPECT_EQ(card_hold_end(confirmation, proposed), confirmation.deadline_ms);
}

TEST(CalloutCounters, SaturateAtTheirLimits) {
    // Starts one below the limit: the first bump reaches it, and the second would wrap round to 0
    // if it did not saturate.
    std::uint64_t wide = std::numeric_limits<std::uint64_t>::max() - 1;
    bump(wide);
    bump(wide);
    EXPECT_EQ(wide, std::numeric_limits<std::uint64_t>::max());
    std::uint32_t narrow = std::numeric_limits<std::uint32_t>::max();
    bump(narrow);
    EXPECT_EQ(narrow, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace zv::callouts
