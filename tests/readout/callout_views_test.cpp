// Published call-out views: the registry, the sticky deadlines, the speech
// fit, and the class-gap and fuel-card claims derived again from later frames.

#include "readout/callout_views.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "fuel_card_fixtures.hpp"
#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace callout_views_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(1);

// The id is the one part that varies. Key 42 is the same key the in-flight call-out carries below,
// and the 5 s deadline lies far beyond the view deadlines used here (at most 800 ms), so a view
// that stops being fresh does so through its own deadlines.
std::shared_ptr<const CalloutDelivery> delivery(std::string id) {
    auto d = std::make_shared<CalloutDelivery>();
    d->id = std::move(id);
    d->binding.key = 42;
    d->deadline = t0 + std::chrono::seconds(5);
    return d;
}

ViewDeadlines until(core::MonotonicTime first, core::MonotonicTime second) { return ViewDeadlines{first, second}; }

TEST(CalloutViewRegistry, UnknownIdsWithdrawnViewsAndSweptOnes) {
    CalloutViewRegistry registry;
    // Evidence with no pointers set: enough for a view that has no claim to check, and for an id
    // the registry does not know.
    const ViewEvidence nothing;
    const ViewLookup unknown = registry.lookup("3b241101-e2bb-4255-8caf-4136c566a962");
    EXPECT_EQ(unknown.kind, ViewKind::none);
    EXPECT_FALSE(is_view_fresh_at(unknown, t0));
    EXPECT_FALSE(is_current(unknown, nothing, t0));
    EXPECT_FALSE(is_current_for_speech(unknown, nothing, {}, t0));

    // The same id is found, then withdrawn, and must afterwards look just like an id that was
    // never published.
    registry.publish("a", unconditional_view(delivery("a")));
    EXPECT_TRUE(is_current(registry.lookup("a"), nothing, t0)) << "a view without evidence is always current";
    registry.withdraw("a");
    EXPECT_EQ(registry.lookup("a").kind, ViewKind::none);

    PublishedView cancelled = publish_view(FuelCardViewRecord{until(t0 + milliseconds(100), t0 + milliseconds(100)), {}},
                                             delivery("b"));
    // The shared flag is taken out before the view is moved into the registry; after the move it
    // is the test's only handle for cancelling the published view.
    const auto flag = cancelled.cancelled;
    registry.publish("b", std::move(cancelled));
    PublishedView kept = unconditional_view(delivery("c"));
    // Keep and valid pull in opposite directions here: the view is reported invalid, so it has to
    // go, while the entry that held it has to stay. Compare "b", which has no keep and disappears
    // whole.
    kept.keep = true;
    kept.valid = [] { return false; };
    registry.publish("c", std::move(kept));
    // Names "b" with the key its delivery is bound to, so that the sweep below has an in-flight
    // call-out to report.
    registry.set_in_flight(InFlightCallout{"b", 42});
    EXPECT_TRUE(registry.lookup("b").wanted);

    // Setting the flag is enough to make the entry unwanted at the next lookup; removing it is
    // left to the sweep.
    flag->store(true);
    EXPECT_FALSE(registry.lookup("b").wanted);
    // One call does both jobs, and the in-flight call-out is still reported although the same
    // sweep drops its entry. The lookups after it depend on this order.
    const auto in_flight = registry.sweep_and_read_in_flight();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(in_flight->id, "b");
    EXPECT_EQ(registry.lookup("b").kind, ViewKind::none) << "a cancelled view is swept";
    EXPECT_EQ(registry.lookup("c").kind, ViewKind::none) << "an invalid view loses its view";
    EXPECT_TRUE(registry.lookup("c").wanted) << "but the entry is kept";
}

TEST(CalloutViewRegistry, LogsKeepTheLast32Entries) {
    CalloutViewRegistry registry;
    // Runs i from 0 to 32, which is 33 entries in each log. With room for 32, entry 0 falls out,
    // so the fronts are "t1" and 1 and the last pair holds 32.
    for (std::uint32_t i = 0; i < 33; ++i) {
        registry.append_text("t" + std::to_string(i));
        registry.append_pair("p", i);
    }
    EXPECT_EQ(registry.texts().size(), 32U);
    EXPECT_EQ(registry.texts().front(), "t1") << "the 33rd pushed out the first";
    EXPECT_EQ(registry.pairs().front().second, 1U);
    EXPECT_EQ(registry.pairs().back().second, 32U);
}

TEST(ViewDeadlines, FreshUntilTheEarlierDeadlineThenExpiredForGood) {
    const core::MonotonicTime deadline = t0 + milliseconds(500);
    ViewDeadlines d = until(deadline, deadline + milliseconds(100));
    // One nanosecond before the deadline still holds and the deadline itself does not, so the end
    // of the interval is exclusive.
    EXPECT_TRUE(deadlines_hold(d, deadline - nanoseconds(1)));
    EXPECT_FALSE(deadlines_hold(d, deadline));
    // t0 is 500 ms before the deadline and would pass on a fresh object. It fails because the
    // check before it recorded the expiry in d, so the order of these three checks matters.
    EXPECT_FALSE(deadlines_hold(d, t0)) << "once expired, always expired";
    // A new object, since d has already expired. Here the second deadline is the earlier one,
    // which shows that neither position has priority.
    ViewDeadlines second_first = until(deadline + milliseconds(100), deadline);
    EXPECT_FALSE(deadlines_hold(second_first, deadline));
}

TEST(SpeechFit, AboutFourteenBytesASecondAndASecondAtLeast) {
    const std::string long_text(56, 'x');
    const std::string short_text(10, 'x');
    // 56 bytes at 14 a second are 4 s. The 10 bytes below would take about 0.7 s and are raised to
    // the 1 s minimum; the 28 bytes of the sentence give exactly 2 s.
    EXPECT_EQ(speaking_time_ms(long_text), 4000U);
    EXPECT_EQ(speaking_time_ms(short_text), 1000U);
    EXPECT_EQ(speaking_time_ms("Gap ahead 1.2 s, tyres fine."), 2000U);
    // 100 ms less than the long text needs, yet ample for the short one. The last check gives the
    // long text exactly its 4000 ms, which still fits: the bound is inclusive.
    const core::MonotonicTime deadline = t0 + milliseconds(3900);
    EXPECT_FALSE(fits_speech(long_text, t0, deadline));
    EXPECT_TRUE(fits_speech(short_text, t0, deadline));
    EXPECT_TRUE(fits_speech(long_text, t0, t0 + milliseconds(4000)));
}

// ---- class gaps ---------------------------------------------------------------

constexpr double kTrack = 4000.0;

// The player (car 1) with car 4 of his class 1.5 s ahead, published 50 ms
// after the sample, and re-checked at the same frame.
struct ClassGapFixture {
    // Both slot keys in the view below are looked up in this roster, so the published reading and
    // the later evidence agree on who the two cars are.
    std::optional<TimingRoster> roster = TimingRoster{testing::keyed_entry(1, 201, 7, 2), testing::keyed_entry(4, 204, 7, 2)};
    ScoringSnapshot snapshot;
    ClassNeighbourSlot slot;
    CalloutViewRegistry registry;

    ClassGapFixture() {
        // Lap 3 at 500 m of a 4000 m track is a progress of 3 + 500/4000 = 3.125, and car 4 at
        // 1000 m is at 3.25. The reading below repeats these numbers so that it matches the rows.
        ScoringRow player = testing::row_on_track(1, 3, 500.0);
        player.is_player = true;
        snapshot = testing::snapshot_at(50.0, {player, testing::row_on_track(4, 3, 1000.0)}, kTrack);
        ClassNeighbourView view;
        ClassNeighbourReading ahead;
        ahead.kind = ClassReadingKind::seconds;
        ahead.gap_s = 1.5;
        ahead.neighbour_car = 4;
        ahead.neighbour_key = *opponent_slot_key(roster, 4);
        ahead.player_progress = 3.125;
        ahead.neighbour_progress = 3.25;
        ahead.sample_time = 49.95;
        ahead.direction = 1;
        view.readings[0] = ahead;
        view.player_car = 1;
        view.class_id = 2;
        view.player_key = *opponent_slot_key(roster, 1);
        view.track_length = kTrack;
        view.session_time = 50.0;
        view.hold_limit_ms = 200;
        view.state = kClassGapStateReady;
        view.non_empty = true;
        publish_class_neighbour_view(slot, view, t0);

        ClassGapViewRecord record;
        // The earlier of the two ends the view at 100 ms; the default check time of 5 ms is well
        // inside.
        record.deadlines = until(t0 + milliseconds(100), t0 + milliseconds(150));
        record.announced.ahead = true;
        record.names = {std::string("D. Ahead"), std::nullopt};
        // The second value is the limit the gap must stay within: 1.5 s is inside 3.0, and the
        // out-of-range case later raises the gap to 3.5. The alert key repeats the context's first
        // value.
        record.alert = GapAlertContext{9, 3.0};
        record.alert_key = 9;
        registry.publish("gap", publish_view(record, delivery("gap")));
    }
    // Built anew from the fixture's present state, so a test changes the slot or the snapshot
    // first and asks for evidence afterwards. The fixture has to outlive the result, which works
    // on its slot.
    ClassGapEvidence evidence(std::uint32_t flags = 0) const {
        return ClassGapEvidence{slot, ClassGapFrame{snapshot, roster, nullptr}, false, flags, std::nullopt};
    }
    bool current(const ClassGapEvidence& e, core::MonotonicTime at = t0 + milliseconds(5)) const {
        // Class-gap evidence goes in the third place; the first two belong to the fuel card and
        // stay null.
        return is_current(registry.lookup("gap"), ViewEvidence{nullptr, nullptr, &e}, at);
    }
};

TEST(ClassGapViewCurrency, TrueWhileTheGapIsStillMeasuredAndInRange) {
    ClassGapFixture f;
    const ClassGapEvidence green = f.evidence();
    EXPECT_TRUE(f.current(green));
    const ViewEvidence evidence{nullptr, nullptr, &green};
    // The speech check also compares the names as they stand now with those recorded at
    // publication, so the same gap is no longer fit to speak once the car ahead has another name.
    EXPECT_TRUE(is_current_for_speech(f.registry.lookup("gap"), evidence, {std::string("D. Ahead"), std::nullopt},
                                      t0 + milliseconds(5)));
    EXPECT_FALSE(is_current_for_speech(f.registry.lookup("gap"), evidence, {std::string("E. Other"), std::nullopt},
                                       t0 + milliseconds(5)))
        << "another driver's name now";
    EXPECT_FALSE(f.current(green, t0 + milliseconds(100))) << "past the first deadline";

    // Each failing case gets its own fixture, because a failed check expires the view for good.
    // The second check here passes clean flags and still fails for that reason.
    ClassGapFixture yellow;
    EXPECT_FALSE(yellow.current(yellow.evidence(0x0008)));
    EXPECT_FALSE(yellow.current(yellow.evidence())) << "the failed check expired the view";

    ClassGapFixture out_of_range;
    {
        // The slot is edited under its lock, and the inner block releases it before the check
        // reads the slot again.
        const std::scoped_lock guard(out_of_range.slot.lock);
        out_of_range.slot.view->readings[0]->gap_s = 3.5;
    }
    EXPECT_FALSE(out_of_range.current(out_of_range.evidence())) << "the gap grew past the alert's limit";

    ClassGapFixture pitting;
    // Row 1 is car 4, the neighbour, given second to the snapshot. The gap itself is unchanged;
    // being on the pit road is enough to end the claim.
    pitting.snapshot.rows[1].on_pit_road = true;
    EXPECT_FALSE(pitting.current(pitting.evidence()));
}

// ---- the fuel card --------------------------------------------------------------

struct FuelCardFixture {
    fuel_fixtures::Race race{20.0F, 6.0};
    CalloutViewRegistry registry;

    FuelCardFixture() {
        // The card is worked out once from the race and stored as the announced claim. The tests
        // then alter the race and see whether the claim still stands against it.
        FuelCardViewRecord record{until(t0 + milliseconds(500), t0 + milliseconds(800)), race.card(0.5)};
        registry.publish("fuel", publish_view(record, delivery("fuel")));
    }
    bool current() const {
        // Points at the fixture's own race, so edits made to it after construction are seen at the
        // next call.
        return is_current(registry.lookup("fuel"), ViewEvidence{&race.status, &race.o, nullptr}, t0);
    }
};

TEST(FuelCardViewCurrency, EnoughFuelWithALapToSpareFromTheSameEvidence) {
    FuelCardFixture f;
    ASSERT_EQ(f.race.card(0.5).status, FuelCardStatus::enough_fuel);
    EXPECT_TRUE(f.current()) << "1.5 laps to spare";
    // The evidence is empty and the answer is still true, because only the deadlines count for
    // this kind at speech time.
    EXPECT_TRUE(is_current_for_speech(f.registry.lookup("fuel"), ViewEvidence{}, {}, t0))
        << "a fuel card is not re-checked for speech";

    FuelCardFixture used;
    // The fuel level is lowered in both the observation and the status channel, so the two sources
    // still agree and only the verdict differs.
    used.race.o.current_fuel = 19.5F;
    used.race.status.channels->fuel_litres = frame_fixtures::measured(19.5);
    EXPECT_FALSE(used.current()) << "another verdict than the one announced";

    FuelCardFixture later;
    later.race.o.windows.push_back(fuel_fixtures::lap(4, 2.5));
    EXPECT_FALSE(later.current()) << "another lap observed since";

    FuelCardFixture newer_status;
    // Only the revision moves. A claim tied to the revision would lapse with each new status, even
    // when nothing it rests on has changed.
    newer_status.race.status.revision += 1;
    EXPECT_TRUE(newer_status.current()) << "a later status of the same evidence";

    FuelCardFixture long_race;
    long_race.race = fuel_fixtures::Race(40.0F, 11.0);
    // Publishing under the same id replaces the view the constructor made, so the claim and the
    // new race belong together.
    long_race.registry.publish("fuel", publish_view(FuelCardViewRecord{until(t0 + milliseconds(500), t0 + milliseconds(500)),
                                                                        long_race.race.card(0.5)},
                                                     delivery("fuel")));
    // The verdict is the same as in the first case, which leaves the distance still to run as the
    // reason for the refusal below.
    ASSERT_EQ(long_race.race.card(0.5).status, FuelCardStatus::enough_fuel);
    EXPECT_FALSE(long_race.current()) << "11 laps remaining is too far out to announce";
}

}  // namespace callout_views_test
}  // namespace zv::readout
