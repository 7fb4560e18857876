/*
 * Tests how a competition record is built up from pairs of neighbouring frames: fuel used per lap,
 * tyre changes in the pit, and the codes that say why data is limited. The anchor is the fuel
 * level at the last line crossing seen, and the next good crossing turns it into a stored lap.
 * Whatever breaks the chain of frames drops the anchor, and a reset empties the stored laps as
 * well. For a pair, the fuel step runs before the line step. The helpers build frames that pass
 * the gates, so a test can change one fact and watch its effect.
 */
#include "kernel/scoring/competition_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "live/frame_fixture.hpp"
#include "live/iracing/decode.hpp"

namespace zv::kernel {
namespace {

using live::ChannelCheck;

// A frame on track outside the pit lane that passes every gate.
CompetitionFrameFacts lap_facts(double clock, std::int32_t lap, float fraction, float fuel) {
    // The frame time, stamp and tick all come from one clock value, so they agree: 100.0 s gives a
    // stamp of 100,000,000 µs and tick 6000. Two frames with the same clock are therefore equal in
    // all three and have no order.
    CompetitionFrameFacts f;
    f.lap_counter = ChannelCheck::valid_i32(lap);
    f.lap_fraction = ChannelCheck::valid_f32(fraction);
    f.fuel_level = ChannelCheck::valid_f32(fuel);
    f.session_clock = clock;
    f.acquisition_stamp_us = static_cast<std::uint64_t>(clock * 1e6);
    f.native_tick = static_cast<std::int64_t>(clock * 60);
    f.continuity_unknown = false;
    f.coherence_unverified = false;
    f.track_state_unknown = false;
    f.on_track = true;
    f.pit_state_unknown = false;
    f.in_pit_lane = false;
    f.excluded = false;
    f.surface_code = 4;
    f.reviewed_iracing = true;
    // The value that lets a frame through. The gate test below uses 6 for a caution and 3 and 0
    // for flags that are not known.
    f.gate_status = 5;
    return f;
}

// Both steps of the competition update that touch fuel, for one continuous pair.
void fuel_pair(LiveCompetitionRecord& record, const CompetitionFrameFacts& e, const CompetitionFrameFacts& l,
               std::uint64_t serial = 7) {
    // The fuel step goes first because it may drop the anchor, for a refuel or a missing level.
    // The line step then cannot close a lap on an anchor that no longer holds.
    update_competition_fuel(record, e, l, true);
    update_competition_line(record, e, l, serial);
}

// A record in the middle of a lap: the fuel at the last line is known and 40 frames have passed
// since.
LiveCompetitionRecord anchored_record(double anchor) {
    LiveCompetitionRecord record;
    record.anchor_present = true;
    record.anchor_fuel_l = anchor;
    record.frames_since_anchor = 40;
    return record;
}

TEST(CompetitionRecord, FuelAtTheLineClosesAnObservedLap) {
    auto record = anchored_record(12.45);
    // The car goes from 0.98 to 0.02 of the next lap, so the line lies 0.02 into a step of 0.04,
    // halfway. Fuel fell from 10.0 to 9.9 in that step, which puts it at 9.95 l on the line, and
    // 12.45 - 9.95 = 2.5 l were used.
    fuel_pair(record, lap_facts(100.0, 3, 0.98F, 10.0F), lap_facts(100.1, 4, 0.02F, 9.9F), 42);
    const auto laps = record.fuel_laps.laps();
    ASSERT_EQ(laps.size(), 1U);
    EXPECT_NEAR(laps[0].end_fuel_l, 9.95, 1e-5);
    EXPECT_NEAR(laps[0].consumed_l, 2.5, 1e-5);
    // Compared exactly, since the anchor is passed on unchanged. The interpolated values start
    // from floats and need a tolerance.
    EXPECT_EQ(laps[0].start_fuel_l, 12.45);
    // The 40 frames since the anchor and the one that completes the crossing.
    EXPECT_EQ(laps[0].frames, 41U);
    EXPECT_EQ(laps[0].serial, 42U);
    // The lap that ended is the one of the earlier frame, not the counter after the line.
    EXPECT_EQ(laps[0].lap, 3U);
    EXPECT_EQ(laps[0].method, "observedContinuousOnTrackOutsidePitOfficialValidityUnknown");
    EXPECT_TRUE(record.anchor_present);
    EXPECT_NEAR(record.anchor_fuel_l, 9.95, 1e-5);
    // The frame after the line already belongs to the new lap, so the count starts at 1 and not at
    // 0.
    EXPECT_EQ(record.frames_since_anchor, 1U);
    EXPECT_EQ(record.refuel_state, kRefuelFalling);
    EXPECT_TRUE(record.limitations.codes().empty());
}

// A crossing is bridged only from the second half of a lap to the first half of the next, with the
// counter up by one. Anything else may hide a stretch nobody saw, and a lap closed across it would
// report wrong consumption.
TEST(CompetitionRecord, LineThatCannotBeBridgedIsACrossingUnseen) {
    auto no_fraction = lap_facts(100.1, 4, 0.02F, 9.9F);
    no_fraction.lap_fraction = ChannelCheck::invalid(live::ChannelIssue::not_published);
    struct Case {
        const char* name;
        CompetitionFrameFacts e, l;
    };
    // The values 0.49 and 0.51 sit just on the wrong side of the half. In the fourth case the
    // counter stays the same and the fraction alone goes back.
    const Case cases[] = {
        {"earlier fraction 0.49", lap_facts(100.0, 3, 0.49F, 10.0F), lap_facts(100.1, 4, 0.02F, 9.9F)},
        {"counter jumps by two", lap_facts(100.0, 3, 0.98F, 10.0F), lap_facts(100.1, 5, 0.02F, 9.9F)},
        {"later fraction past half", lap_facts(100.0, 3, 0.98F, 10.0F), lap_facts(100.1, 4, 0.51F, 9.9F)},
        {"fraction went back", lap_facts(100.0, 3, 0.40F, 10.0F), lap_facts(100.1, 3, 0.39F, 9.9F)},
        {"fraction missing", lap_facts(100.0, 3, 0.98F, 10.0F), no_fraction},
        {"fraction NaN", lap_facts(100.0, 3, std::numeric_limits<float>::quiet_NaN(), 10.0F),
         lap_facts(100.1, 4, 0.02F, 9.9F)},
    };
    for (const Case& c : cases) {
        auto record = anchored_record(12.0);
        fuel_pair(record, c.e, c.l);
        EXPECT_FALSE(record.anchor_present) << c.name;
        EXPECT_EQ(record.anchor_loss_count, 1U) << c.name;
        EXPECT_EQ(record.limitations.codes(), std::vector{CompetitionLimitation::CrossingUnseen}) << c.name;
        EXPECT_EQ(record.fuel_laps.size(), 0U) << c.name;
    }
    // The counterpart: the fraction grows within one lap, so there is no crossing to judge and the
    // anchor is left alone.
    auto record = anchored_record(12.0);
    fuel_pair(record, lap_facts(100.0, 3, 0.40F, 10.0F), lap_facts(100.1, 3, 0.41F, 9.99F));
    EXPECT_TRUE(record.anchor_present);  // within the lap the anchor stays
    EXPECT_EQ(record.anchor_fuel_l, 12.0);
}

// With the anchor at 9.0 l and 9.95 l at the line, the lap would have used -0.95 l. No lap is
// stored, but the level at the line is sound, so it becomes the new anchor and no loss is counted.
TEST(CompetitionRecord, HigherFuelAtTheLineMovesTheAnchorWithoutAnObservation) {
    auto record = anchored_record(9.0);
    fuel_pair(record, lap_facts(100.0, 3, 0.98F, 10.0F), lap_facts(100.1, 4, 0.02F, 9.9F));
    EXPECT_EQ(record.fuel_laps.size(), 0U);
    EXPECT_TRUE(record.anchor_present);
    EXPECT_NEAR(record.anchor_fuel_l, 9.95, 1e-5);
    EXPECT_EQ(record.anchor_loss_count, 0U);
}

TEST(CompetitionRecord, MissingOrImpossibleFuelEmptiesTheBuffer) {
    // A level too high, one below zero, one that was derived and not measured, and one not
    // published. The derived 9.0 is plausible as a number and is still refused because of where it
    // comes from.
    for (const ChannelCheck fuel : {ChannelCheck::valid_f32(2000.5F), ChannelCheck::valid_f32(-0.5F),
                                    ChannelCheck::derived_f32(9.0F),
                                    ChannelCheck::invalid(live::ChannelIssue::not_published)}) {
        auto record = anchored_record(12.0);
        // Stored beforehand so that emptying the buffer shows; an empty buffer would pass the
        // check below without proving anything.
        record.fuel_laps.push(CompetitionFuelLap{.status = kCompetitionFuelLapStored});
        record.refuel_state = kRefuelFalling;
        auto l = lap_facts(100.1, 3, 0.41F, 9.9F);
        l.fuel_level = fuel;
        fuel_pair(record, lap_facts(100.0, 3, 0.40F, 10.0F), l);
        EXPECT_EQ(record.limitations.codes(), std::vector{CompetitionLimitation::ChannelUnavailable});
        EXPECT_EQ(record.fuel_laps.size(), 0U);
        EXPECT_FALSE(record.anchor_present);
        EXPECT_EQ(record.last_reset_reason, 7);
        EXPECT_EQ(record.reset_count, 2U);  // the refuel state was set
        EXPECT_EQ(record.refuel_state, 0);
    }
}

TEST(CompetitionRecord, RisingFuelIsARefuel) {
    auto record = anchored_record(12.0);
    record.fuel_laps.push(CompetitionFuelLap{.status = kCompetitionFuelLapStored});
    // The lap fraction is the same in both frames, as for a car standing still. That does not
    // count as going back, so the refuel is the single code reported.
    fuel_pair(record, lap_facts(100.0, 3, 0.40F, 10.0F), lap_facts(100.1, 3, 0.40F, 10.5F));
    EXPECT_EQ(record.limitations.codes(), std::vector{CompetitionLimitation::FuelIncreased});
    EXPECT_EQ(record.refuel_count, 1U);
    EXPECT_EQ(record.fuel_laps.size(), 0U);
    EXPECT_FALSE(record.anchor_present);
    EXPECT_EQ(record.refuel_state, kRefuelSeen);
    EXPECT_EQ(record.reset_count, 2U);
    // The change is the earlier level less the later one, so 10.0 - 10.5 = -0.5: adding fuel gives
    // a negative number.
    EXPECT_NEAR(record.fuel_change.litres, -0.5, 1e-6);
    EXPECT_TRUE(record.fuel_change.finite);
    // A steady level keeps the refuel seen; a falling one goes back to fuel falling.
    fuel_pair(record, lap_facts(100.1, 3, 0.40F, 10.5F), lap_facts(100.2, 3, 0.41F, 10.5F));
    EXPECT_EQ(record.refuel_state, kRefuelSeen);
    fuel_pair(record, lap_facts(100.2, 3, 0.41F, 10.5F), lap_facts(100.3, 3, 0.42F, 10.4F));
    EXPECT_EQ(record.refuel_state, kRefuelFalling);
    // Going from a seen refuel to falling fuel is an ordinary change of state, so no further reset
    // is counted.
    EXPECT_EQ(record.reset_count, 2U);
}

TEST(CompetitionRecord, PairThatCannotBeArmedIsAClockConflict) {
    auto record = anchored_record(12.0);
    record.fuel_laps.push(CompetitionFuelLap{.status = kCompetitionFuelLapStored});
    // Two frames at the same clock have no order in time, so no change can be measured between
    // them.
    fuel_pair(record, lap_facts(100.0, 3, 0.40F, 10.0F), lap_facts(100.0, 3, 0.40F, 10.0F));
    EXPECT_EQ(record.limitations.codes(), std::vector{CompetitionLimitation::ClockConflict});
    EXPECT_FALSE(record.anchor_present);
    EXPECT_EQ(record.fuel_laps.size(), 0U);
    EXPECT_FALSE(record.refuel_armed);

    auto not_continuous = anchored_record(12.0);
    // The frames are in order here; the last argument alone says that they do not follow each
    // other without a gap.
    update_competition_fuel(not_continuous, lap_facts(100.0, 3, 0.4F, 10.0F), lap_facts(100.1, 3, 0.41F, 9.9F), false);
    EXPECT_TRUE(not_continuous.limitations.contains(CompetitionLimitation::ClockConflict));

    // With flag 1 or 2 the tracking is only cleared: the flag says why.
    auto flagged = anchored_record(12.0);
    auto l = lap_facts(100.1, 3, 0.41F, 9.9F);
    l.coherence_unverified = true;
    flagged.refuel_state = kRefuelFalling;
    // Must run before the fuel step. It records the reason, so the fuel step adds no clock
    // conflict on top and leaves the anchor in place.
    note_competition_continuity_flags(flagged, l);
    update_competition_fuel(flagged, lap_facts(100.0, 3, 0.4F, 10.0F), l, true);
    EXPECT_EQ(flagged.limitations.codes(), std::vector{CompetitionLimitation::CoherenceUnverified});
    EXPECT_TRUE(flagged.anchor_present);
    EXPECT_EQ(flagged.reset_count, 2U);
}

TEST(CompetitionRecord, GateFailureNamesWhy) {
    // Builds a good frame and lets the caller alter it in place, so a case differs from a passing
    // frame in one fact.
    const auto with = [](auto change) {
        auto f = lap_facts(100.0, 3, 0.4F, 10.0F);
        change(f);
        return f;
    };
    const auto plain = lap_facts(100.0, 3, 0.4F, 10.0F);
    struct Case {
        const char* name;
        CompetitionFrameFacts e, l;
        CompetitionLimitation code;
    };
    // Both frames of a pair have to pass, so faults are placed in the earlier as well as the later
    // one. A state known to be bad, such as being in the pit lane, gives another code than a state
    // that is not known.
    const Case cases[] = {
        {"later in the pit lane", plain, with([](auto& f) { f.in_pit_lane = true; }),
         CompetitionLimitation::PitOrOffTrack},
        {"later off track", plain, with([](auto& f) { f.on_track = false; }), CompetitionLimitation::PitOrOffTrack},
        {"later under caution", plain, with([](auto& f) { f.gate_status = 6; }),
         CompetitionLimitation::FullCourseCaution},
        {"earlier under caution", with([](auto& f) { f.gate_status = 6; }), plain,
         CompetitionLimitation::FullCourseCaution},
        {"earlier pit unknown", with([](auto& f) { f.pit_state_unknown = true; }), plain,
         CompetitionLimitation::TrackOrPitUnknown},
        {"earlier not reviewed", with([](auto& f) { f.gate_status = 3; }), plain,
         CompetitionLimitation::FuelFlagsUnknown},
        {"later without timing record", plain, with([](auto& f) { f.gate_status = 0; }),
         CompetitionLimitation::FuelFlagsUnknown},
        {"later track unknown", plain, with([](auto& f) { f.track_state_unknown = true; }),
         CompetitionLimitation::TrackOrPitUnknown},
    };
    for (const Case& c : cases) {
        auto record = anchored_record(12.0);
        // The line step is called alone, so the single code expected comes from its gate and not
        // from the fuel step.
        update_competition_line(record, c.e, c.l, 1);
        EXPECT_EQ(record.limitations.codes(), std::vector{c.code}) << c.name;
        EXPECT_FALSE(record.anchor_present) << c.name;
        EXPECT_EQ(record.anchor_loss_count, 1U) << c.name;
    }
}

TEST(CompetitionRecord, BuffersKeepTheNewestAndCodesOnce) {
    CompetitionFuelLapBuffer buffer;
    // Nine laps go into eight places, so serial 1 is pushed out and 2 to 9 remain, oldest first.
    for (std::uint64_t serial = 1; serial <= 9; ++serial) {
        buffer.push(CompetitionFuelLap{.status = kCompetitionFuelLapStored, .serial = serial});
    }
    const auto laps = buffer.laps();
    ASSERT_EQ(laps.size(), 8U);
    EXPECT_EQ(laps.front().serial, 2U);
    EXPECT_EQ(laps.back().serial, 9U);

    CompetitionLimitationList list;
    list.add(CompetitionLimitation::FuelIncreased);
    list.add(CompetitionLimitation::NativeGap);
    // Added a second time; the list must keep it once.
    list.add(CompetitionLimitation::FuelIncreased);
    EXPECT_EQ(list.codes(), (std::vector{CompetitionLimitation::FuelIncreased, CompetitionLimitation::NativeGap}));
    EXPECT_EQ(competition_limitation_text(CompetitionLimitation::ApplicabilityUnverified), "applicabilityUnverified");
    EXPECT_EQ(competition_limitation_text(CompetitionLimitation::TrackOrPitUnknown), "trackOrPitUnknown");
    // A number without a text of its own gives an empty one instead of failing.
    EXPECT_EQ(competition_limitation_text(static_cast<CompetitionLimitation>(19)), "");
}

// Sets everything that carries over from one frame to the next, so that anything the reset forgets
// would show. After a gap none of it can be trusted to describe the same stint.
TEST(CompetitionRecord, InternalResetClearsWhatSpansTheGap) {
    auto record = anchored_record(12.0);
    record.refuel_state = kRefuelFalling;
    record.refuel_armed = true;
    record.pit_entry = CompetitionPitEntry{.serial = 3};
    record.tyres.active = true;
    record.pit_exit.tracking = true;
    record.pit_exit.result = PitExitResult{};
    record.fuel_laps.push(CompetitionFuelLap{.status = kCompetitionFuelLapStored});
    competition_internal_reset(record, CompetitionLimitation::TransportGap);
    EXPECT_EQ(record.reset_count, 2U);
    EXPECT_EQ(record.anchor_loss_count, 1U);  // one loss for the anchor and the pending entry together
    EXPECT_FALSE(record.anchor_present || record.pit_entry || record.tyres.active || record.pit_exit.tracking ||
                 record.pit_exit.result || record.refuel_armed);
    EXPECT_EQ(record.fuel_laps.size(), 0U);
    EXPECT_EQ(record.last_reset_reason, 5);
    EXPECT_EQ(record.limitations.codes(), std::vector{CompetitionLimitation::TransportGap});

    const auto next = next_competition_record(record);
    // The next record goes on counting from the old one, 2 to 3, but starts with an empty list of
    // codes.
    EXPECT_EQ(next.reset_count, 3U);
    EXPECT_TRUE(next.limitations.codes().empty());
    LiveCompetitionRecord saturated;
    saturated.reset_count = std::numeric_limits<std::uint64_t>::max();
    // At the largest value the count stays put. Wrapping round to 0 would make the record look
    // like one that was never reset.
    EXPECT_EQ(next_competition_record(saturated).reset_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(CompetitionRecord, CleanPairNeedsEveryFact) {
    auto e = lap_facts(100.0, 3, 0.4F, 10.0F);
    auto l = lap_facts(100.1, 3, 0.41F, 9.9F);
    EXPECT_FALSE(clean_continuous_pair(e, l));  // no source publishes the status facts yet
    for (auto* f : {&e, &l}) {
        // Both facts may be absent, and false is a known value here. Setting them turns unknown
        // into known, which is what the pair was lacking.
        f->clean_pair_status_flag = false;
        f->clean_pair_magnitude = 1.0F;
    }
    EXPECT_TRUE(clean_continuous_pair(e, l));
    // Swapped, the pair runs backwards in time.
    EXPECT_FALSE(clean_continuous_pair(l, e));
    // Each copy below spoils one fact of the later frame and leaves the rest good, so every
    // refusal has a single cause.
    auto stall = l;
    stall.surface_code = 2;
    EXPECT_FALSE(clean_continuous_pair(e, stall));
    auto excluded = l;
    excluded.excluded = true;
    EXPECT_FALSE(clean_continuous_pair(e, excluded));
    auto bad_clock = l;
    // The second clock says 100.2 while the session clock says 100.1; two clocks that disagree
    // make the frame's time unusable.
    bad_clock.second_clock = 100.2;
    EXPECT_FALSE(clean_continuous_pair(e, bad_clock));
}

// A frame for the tyre tracker: lap, fraction and fuel stay fixed, and all zones get the same
// tread reading, so a test sets just the zones it wants to differ.
CompetitionFrameFacts pit_facts(double clock, bool in_pit, std::uint8_t surface, float tread) {
    auto f = lap_facts(clock, 3, 0.1F, 20.0F);
    f.in_pit_lane = in_pit;
    f.surface_code = surface;
    f.tyre_tread.fill(tread);
    return f;
}

TEST(CompetitionRecord, TyreTrackerMarksZonesChangedInTheStall) {
    TyreChangeTracker tracker;
    // The step from outside into the pit lane starts the tracking. The readings at that moment
    // become the baselines against which a change in the stall is judged.
    update_tyre_change_tracker(tracker, pit_facts(10.0, false, 4, 0.6F), pit_facts(10.1, true, 3, 0.6F), 5, true);
    ASSERT_TRUE(tracker.active);
    EXPECT_EQ(tracker.entry_serial, 5U);
    EXPECT_TRUE(tracker.baselines[0].valid);
    EXPECT_EQ(tracker.baselines[0].reading, 0.6F);

    auto stall = pit_facts(10.2, true, 2, 0.6F);
    // A reading that rises from 0.6 to 1.0 cannot come from wear, so it counts as a changed tyre.
    stall.tyre_tread[0] = 1.0F;                 // new tyre on zone 0
    stall.tyre_tread[11] = 1.5F;                // out of range: the zone is no longer followed
    update_tyre_change_tracker(tracker, pit_facts(10.1, true, 3, 0.6F), stall, 5, true);
    EXPECT_TRUE(tracker.changes[0].changed);
    EXPECT_EQ(tracker.changes[0].reading, 1.0F);
    // The change carries the time of the frame where it was first seen.
    EXPECT_EQ(tracker.changes[0].stamp_us, stall.acquisition_stamp_us);
    EXPECT_FALSE(tracker.changes[1].changed);
    EXPECT_FALSE(tracker.baselines[11].valid);

    // Leaving the pit lane with the entry consumed: the zones are held, then kept while outside.
    update_tyre_change_tracker(tracker, stall, pit_facts(10.3, false, 4, 1.0F), 5, false);
    // The hold is what keeps the marks for later reading once the car is outside and no entry is
    // pending any more.
    EXPECT_TRUE(tracker.hold);
    update_tyre_change_tracker(tracker, pit_facts(10.3, false, 4, 1.0F), pit_facts(10.4, false, 4, 1.0F), 5, false);
    EXPECT_TRUE(tracker.changes[0].changed);

    // Works on a copy, so the held tracker stays as it is for the check after this one. Without
    // the hold, the same frames end the tracking.
    TyreChangeTracker unheld = tracker;
    unheld.hold = false;
    update_tyre_change_tracker(unheld, pit_facts(10.3, false, 4, 1.0F), pit_facts(10.4, false, 4, 1.0F), 5, false);
    EXPECT_FALSE(unheld.active);

    TyreChangeTracker unordered = tracker;
    // Both frames have the same clock. Frames without an order end the tracking even though the
    // hold is set.
    update_tyre_change_tracker(unordered, pit_facts(10.4, false, 4, 1.0F), pit_facts(10.4, false, 4, 1.0F), 5, false);
    EXPECT_FALSE(unordered.active);
}

TEST(CompetitionRecord, FactsOfAFrameAreWhatItCarries) {
    live::LiveFrame frame = live::testing::clean_iracing_frame();
    frame.fuel_amount = ChannelCheck::valid_f32(31.5F);
    frame.track_surface_missing = false;
    frame.track_surface = 4;
    auto detail = std::make_shared<live::iracing::FrameDetail>();
    // Wheels and their zones are laid out one after another, three zones to a wheel, so wheel 3
    // with wear 2 lands in zone 3 * 3 + 2 = 11.
    detail->core.wheels[3].wear[2] = ChannelCheck::valid_f32(0.75F);
    live::iracing::attach_detail(frame, detail);
    const auto facts = competition_facts_of(frame);
    EXPECT_FALSE(facts.continuity_unknown || facts.coherence_unverified || facts.track_state_unknown ||
                 facts.pit_state_unknown || facts.in_pit_lane || facts.excluded || facts.off_world);
    EXPECT_TRUE(facts.on_track && facts.reviewed_iracing);
    EXPECT_EQ(facts.surface_code, 4);
    EXPECT_EQ(facts.gate_status, 5);
    // Both 31.5 and 0.75 can be held exactly as floats, so they are compared without a tolerance.
    EXPECT_EQ(valid_fuel_litres(facts.fuel_level), 31.5);
    EXPECT_EQ(facts.acquisition_stamp_us, frame.published_stamp_us);
    EXPECT_EQ(facts.tyre_tread[11], 0.75F);
    // A zone without a published value stays empty. A zero would read as a fully worn tyre.
    EXPECT_FALSE(facts.tyre_tread[0]);
    EXPECT_FALSE(facts.clean_pair_status_flag);  // not published by any source
    EXPECT_TRUE(competition_clock_valid(facts));

    // Four facts are spoiled together, and each shows up separately below; the missing session
    // time is what makes the clock invalid.
    frame.track_surface = 0;
    frame.replay_playing = true;
    frame.coherence = live::GuardState::limited;
    frame.session_time.reset();
    const auto away = competition_facts_of(frame);
    EXPECT_TRUE(away.off_world && away.excluded && away.coherence_unverified);
    EXPECT_FALSE(competition_clock_valid(away));

    // A frame from another simulator carries no iRacing detail. Its track state is reported as
    // unknown and its treads as absent, not filled with defaults.
    const auto lmu = competition_facts_of(live::new_lmu_frame());
    EXPECT_TRUE(lmu.track_state_unknown);
    EXPECT_FALSE(lmu.reviewed_iracing);
    EXPECT_FALSE(lmu.tyre_tread[0]);
}

}  // namespace
}  // namespace zv::kernel
