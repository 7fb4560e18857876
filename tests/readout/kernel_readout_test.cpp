// The kernel readout on hand-built lap machine states: the delta phase by the
// machine's lap state, a held finished lap, sectors and zone ages, the
// reference descriptor and the braking cue's phases.

#include "readout/frame/kernel_readout.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace zv::readout {
namespace {

// The tests pass this time in and set expiries and stamps relative to it, in seconds. The readout
// gives ages and remaining times in milliseconds.
constexpr double kNow = 500.0;

// Only the lap time is filled in, which is what the predicted lap needs: the reference time plus
// the current delta.
kernel::SharedReferenceGrid reference_grid(std::uint32_t lap_time_ms) {
    auto grid = std::make_shared<kernel::ReferenceGrid>();
    grid->lap.lap_time_ms = lap_time_ms;
    return grid;
}

// A lap in progress, 0.25 s up on a 90 s reference. The reason is set although a delta exists, so
// it must stay unseen until a case takes the delta away.
kernel::LiveLapMachine running_machine() {
    kernel::LiveLapMachine machine;
    machine.delta.grid = reference_grid(90'000);
    machine.delta.availability = kernel::DeltaAvailability::continuous;
    machine.delta.reason = kernel::DeltaReason::unavailable;
    machine.delta.delta = -0.25;
    machine.delta.trend = kernel::DeltaTrend::gaining;
    machine.delta.lap_validity = kernel::LapValidity::clean;
    return machine;
}

TEST(KernelReadout, DeltaPhaseByTheLapMachinesState) {
    using Edit = std::function<void(kernel::LiveLapMachine&)>;
    // The three numbers are listed apart because they need not share a reason: in the pit lane the
    // predicted lap gives a different one from the other two.
    struct Case {
        const char* name;
        Edit edit;
        DeltaPhase phase;
        MeasuredNumber current;
        MeasuredNumber predicted;
        MeasuredNumber compare;
    };
    const auto absent = [](AbsentReason why) { return MeasuredNumber::absent(why); };
    // The running case predicts 90 - 0.25 = 89.75 s. Removing the delta alone leaves the phase at
    // running and turns all three numbers absent, with the machine's own reason.
    const std::vector<Case> cases = {
        {"running", {}, DeltaPhase::running, MeasuredNumber::derived(-0.25), MeasuredNumber::derived(89.75),
         MeasuredNumber::derived(-0.25)},
        {"running without a delta yet", [](auto& m) { m.delta.delta.reset(); }, DeltaPhase::running,
         absent(AbsentReason::unavailable), absent(AbsentReason::unavailable), absent(AbsentReason::unavailable)},
        {"no reference", [](auto& m) {
             // The grid and the reason are changed together, since the phase, the delta and the
             // predicted lap must all report the lack of a reference.
             m.delta.grid.reset();
             m.delta.reason = kernel::DeltaReason::no_reference;
         },
         DeltaPhase::no_reference, absent(AbsentReason::no_reference), absent(AbsentReason::no_reference),
         absent(AbsentReason::no_reference)},
        {"out lap", [](auto& m) {
             // A machine that has just the lap but no delta is read as an out lap, whatever delta
             // value is still stored: the -0.25 from the base machine must not show through.
             m.delta.availability = kernel::DeltaAvailability::lap_only;
             m.delta.reason = kernel::DeltaReason::out_lap;
         },
         DeltaPhase::out_lap, absent(AbsentReason::out_lap), absent(AbsentReason::out_lap),
         absent(AbsentReason::out_lap)},
        {"out lap in the pit lane", [](auto& m) {
             // Being in the pit lane does not change the phase, which stays out_lap. The current
             // delta and the compare say in_pit, but the predicted lap keeps out_lap as its
             // reason.
             m.delta.availability = kernel::DeltaAvailability::lap_only;
             m.delta.reason = kernel::DeltaReason::in_pit;
             m.delta.in_pit = true;
         },
         DeltaPhase::out_lap, absent(AbsentReason::in_pit), absent(AbsentReason::out_lap), absent(AbsentReason::in_pit)},
        {"awaiting a lap, presence unknown", [](auto& m) {
             // With no availability at all the phase is awaiting_lap, and the reason passes
             // through to all three numbers. The next two cases differ from this one in the reason
             // alone.
             m.delta.availability = kernel::DeltaAvailability::none;
             m.delta.reason = kernel::DeltaReason::not_published;
         },
         DeltaPhase::awaiting_lap, absent(AbsentReason::not_published), absent(AbsentReason::not_published),
         absent(AbsentReason::not_published)},
        {"awaiting a lap in the pits", [](auto& m) {
             m.delta.availability = kernel::DeltaAvailability::none;
             m.delta.reason = kernel::DeltaReason::in_pit;
         },
         DeltaPhase::awaiting_lap, absent(AbsentReason::in_pit), absent(AbsentReason::in_pit),
         absent(AbsentReason::in_pit)},
        {"awaiting a lap after a break", [](auto& m) {
             m.delta.availability = kernel::DeltaAvailability::none;
             m.delta.reason = kernel::DeltaReason::discontinuity;
         },
         DeltaPhase::awaiting_lap, absent(AbsentReason::discontinuity), absent(AbsentReason::discontinuity),
         absent(AbsentReason::discontinuity)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel::LiveLapMachine machine = running_machine();
        // The first case has no edit, and calling an empty std::function throws
        // std::bad_function_call.
        if (c.edit) c.edit(machine);
        const KernelReadout readout = read_kernel_readout(machine, kNow, {});
        EXPECT_EQ(readout.delta.phase, c.phase);
        EXPECT_EQ(readout.delta.current_s, c.current);
        EXPECT_EQ(readout.delta.predicted_lap_s, c.predicted);
        EXPECT_EQ(readout.compare_delta_s, c.compare);
        // The kernel's clean becomes valid in the readout, in each of the phases, so the lap's
        // validity does not depend on there being a delta.
        EXPECT_EQ(readout.delta.lap_validity, LapValidity::valid);
        EXPECT_FALSE(readout.delta.frozen);
    }
    EXPECT_EQ(read_kernel_readout(running_machine(), kNow, {}).delta.trend, DeltaTrend::gaining);
}

TEST(KernelReadout, AFinishedLapIsHeldWithItsSectorsAndZones) {
    // The running lap is kept underneath with values of its own, -0.25 and gaining, so a readout
    // that mixed it with the held lap would show the wrong numbers.
    kernel::LiveLapMachine machine = running_machine();
    kernel::FrozenLapDelta held;
    held.lap_number = 7;
    held.final_delta = -0.4;
    held.lap_time_ms = 89'600;
    held.expiry = kNow + 2.6;  // finished 0.4 s ago with a 3 s hold
    // The second segment's stored 0.0 is not a delta of zero: it has to read back as absent, not
    // yet. The flag at the end of each snapshot is carried over to the sector.
    held.segments = {kernel::SegmentSnapshot{1, 7, -0.3, 1, false, true}, kernel::SegmentSnapshot{4, 6, 0.0, 2, false, false}};
    // The entry is stamped 1.25 s before now and reads back as 1'250 ms old.
    held.zone_deltas = {kernel::SegmentLogEntry{"Hairpin", 3, 0.12, kNow - 1.25}};
    machine.frozen = held;

    const KernelReadout readout = read_kernel_readout(machine, kNow, {});
    EXPECT_EQ(readout.delta.phase, DeltaPhase::frozen);
    // The last member is the time left on the hold, 2.6 s given as 2'600 ms, and not the time
    // since the lap finished.
    EXPECT_EQ(readout.delta.frozen, (FrozenDelta{7, -0.4, 89'600, 2'600}));
    EXPECT_EQ(readout.delta.current_s, MeasuredNumber::derived(-0.4));
    // The held lap's own time, 89'600 ms, and the reference plus the final delta, 90 - 0.4, both
    // give 89.6 s here.
    EXPECT_EQ(readout.delta.predicted_lap_s, MeasuredNumber::derived(89.6));
    // A finished lap has no trend. The gaining of the lap running underneath must not be shown
    // with it.
    EXPECT_EQ(readout.delta.trend, DeltaTrend::unknown);
    EXPECT_EQ(readout.sectors, (std::vector<SectorDelta>{
                                   {SectorSource::split_points, 1, MeasuredNumber::derived(-0.3), true},
                                   {SectorSource::split_points, 2, MeasuredNumber::absent(AbsentReason::not_yet), false},
                               }));
    EXPECT_EQ(readout.zone_deltas, (std::vector<ZoneDelta>{{ZoneRef{3, "Hairpin"}, 0.12, 1'250}}));
    // The running lap underneath still feeds the live compare.
    EXPECT_EQ(readout.compare_delta_s, MeasuredNumber::derived(-0.25));

    // Once the hold is over the current lap shows again.
    machine.frozen->expiry = kNow;
    // The hold ends at its expiry and not after it: with the expiry equal to now the lap already
    // counts as over, though the held record is still in the machine.
    EXPECT_EQ(read_kernel_readout(machine, kNow, {}).delta.phase, DeltaPhase::running);
}

TEST(KernelReadout, CurrentLapSectorsAndZoneAges) {
    kernel::LiveLapMachine machine = running_machine();
    // This flag decides how the sectors are labelled: thirds here, split points in the held lap
    // above, where it was not set.
    machine.delta.default_thirds = true;
    machine.delta.segments.resize(3);
    machine.delta.segments[0].delta = kernel::MachineValue{1, 6, -0.1};
    machine.delta.segments[1].delta = kernel::MachineValue{1, 6, -0.2};
    // The third segment has no delta because of a break, so its 0.0 must turn into an absent
    // number with that reason.
    machine.delta.segments[2].delta = kernel::MachineValue{4, 4, 0.0};
    // A zone without a label keeps its number and gets no made-up name. Its stamp, 0.25 s back,
    // gives an age of 250 ms.
    machine.delta.log.push(kernel::SegmentLogEntry{std::nullopt, 1, -0.05, kNow - 0.25});
    machine.delta.log.push(kernel::SegmentLogEntry{"Chicane", 2, 0.08, kNow + 1.0});  // a stamp ahead reads age 0

    const KernelReadout readout = read_kernel_readout(machine, kNow, {});
    // The sectors keep their place and are numbered from 1. The flag is set on the second, which
    // is the last one with a delta.
    EXPECT_EQ(readout.sectors, (std::vector<SectorDelta>{
                                   {SectorSource::thirds, 1, MeasuredNumber::derived(-0.1), false},
                                   {SectorSource::thirds, 2, MeasuredNumber::derived(-0.2), true},
                                   {SectorSource::thirds, 3, MeasuredNumber::absent(AbsentReason::discontinuity), false},
                               }));
    // The zones stay in the order they were logged. The stamp a second ahead of now is held at age
    // 0, where a negative age would not fit an unsigned count of milliseconds.
    EXPECT_EQ(readout.zone_deltas, (std::vector<ZoneDelta>{{ZoneRef{1, std::nullopt}, -0.05, 250},
                                                            {ZoneRef{2, "Chicane"}, 0.08, 0}}));
}

TEST(KernelReadout, ReferenceInUse) {
    kernel::LiveLapMachine machine;
    // With no reference present, the reason depends on the kind that was asked for. Session and
    // stint best share one, while the historical and the objective kind each have their own. The
    // machine is reused because nothing but the kind changes between rounds.
    for (const auto& [kind, reason] : {std::pair{kernel::ReferenceKind::session_best, ReferenceUnavailable::no_eligible_lap},
                                       std::pair{kernel::ReferenceKind::stint_best, ReferenceUnavailable::no_eligible_lap},
                                       std::pair{kernel::ReferenceKind::historical_best,
                                                 ReferenceUnavailable::historical_unresolved},
                                       std::pair{kernel::ReferenceKind::objective,
                                                 ReferenceUnavailable::objective_unavailable}}) {
        machine.summary.kind = kind;
        const ReferenceState state = read_kernel_readout(machine, kNow, {}).reference;
        EXPECT_FALSE(state.reference);
        EXPECT_EQ(state.reason, reason);
    }

    // A reference into the machine, so the edits below are what the next readout sees.
    kernel::ReferenceSummary& summary = machine.summary;
    summary.kind = kernel::ReferenceKind::stint_best;
    summary.present = true;
    // This flag, and not the length itself, decides the unit of the grid. While it is set, the
    // spacing of 5.0 is in metres.
    summary.length_known = true;
    summary.track_length = 5'000.0;
    summary.spacing = 5.0;
    summary.digest = std::string(64, 'a');
    summary.lap_number = 4;
    summary.lap_time_ms = 90'000;
    summary.revision = 12;
    summary.braking_zones = 9;
    summary.quality = kernel::ReferenceQuality::strict;
    ReferenceDescriptor expected;
    expected.revision = 12;
    expected.source = ReferenceSource::stint_best;
    expected.quality = ReferenceQuality::clean;
    expected.lap = 4;
    expected.lap_time_ms = 90'000;
    expected.track_length_m = 5'000.0;
    expected.grid_unit = GridUnit::metres;
    expected.grid_step = 5.0;
    expected.digest = summary.digest;
    expected.zone_count = 9;
    // The whole descriptor is compared, so the expected one is filled field by field and strict
    // quality has to arrive as clean.
    EXPECT_EQ(read_kernel_readout(machine, kNow, {}).reference.reference, expected);

    // Without a track length the grid steps in lap fractions; a relaxed lap is not verified clean.
    summary.length_known = false;
    // The old length of 5'000 is still stored in the summary, but with its flag cleared it must
    // not reach the descriptor.
    summary.spacing = 0.002;
    summary.quality = kernel::ReferenceQuality::relaxed;
    const ReferenceDescriptor fractional = *read_kernel_readout(machine, kNow, {}).reference.reference;
    EXPECT_EQ(fractional.grid_unit, GridUnit::lap_fraction);
    EXPECT_FALSE(fractional.track_length_m);
    EXPECT_EQ(fractional.quality, ReferenceQuality::not_clean_verified);
}

// The entry is a fraction of the lap, not a distance: 0.02 on the 5'000 m track used below is 100
// m past the line.
kernel::BrakingZoneDescriptor zone_at(double entry, std::uint32_t number, const char* name, double peak) {
    kernel::BrakingZoneDescriptor zone;
    zone.entry = entry;
    zone.zone_number = number;
    zone.label = name;
    zone.peak_brake = peak;
    return zone;
}

// The car is on track at the given lap fraction, with no braking and no verdict set. In this state
// the approach search has its say; tests for the other phases change the cue afterwards.
kernel::BrakingCueState open_cue(std::vector<kernel::BrakingZoneDescriptor> zones, double fraction) {
    auto set = std::make_shared<kernel::ReferenceBrakingSet>();
    set->metric = true;
    set->track_length = 5'000.0;
    set->descriptors = std::move(zones);
    kernel::BrakingCueState cue;
    cue.published = kernel::CueStatus::on_track;
    cue.set = set;
    cue.last_fraction = fraction;
    return cue;
}

TEST(KernelReadout, BrakingCueApproachSearch) {
    const CueApproachSearch search{true, 150.0};
    const auto one_zone = std::vector{zone_at(0.02, 1, "Turn 1", 0.9)};
    // 200 m to the zone across the line: too far.
    EXPECT_EQ(read_braking_cue(open_cue(one_zone, 0.98), kNow, search).phase, CuePhase::idle);
    // From 0.995 it is 25 m to the line and 100 m beyond it, 125 m in all and within the 150 m of
    // the search. A plain subtraction would give a negative distance, so the search has to wrap at
    // the line.
    const BrakingCue near = read_braking_cue(open_cue(one_zone, 0.995), kNow, search);
    EXPECT_EQ(near.phase, CuePhase::approach);
    EXPECT_EQ(near.zone, (ZoneRef{1, "Turn 1"}));
    // The fractions have no exact binary form, so the distance is compared with a tolerance.
    EXPECT_NEAR(near.distance_to_start_m, 125.0, 1e-6);
    EXPECT_EQ(near.ref_peak_ratio, 0.9);
    // Two zones as near: the first listed wins; a nearer later one wins over both.
    const auto twins = std::vector{zone_at(0.52, 4, "A", 0.5), zone_at(0.52, 5, "B", 0.6)};
    // Both zones are 100 m ahead. A later zone must be strictly nearer to take over, which keeps
    // the choice from depending on anything but the list order.
    EXPECT_EQ(read_braking_cue(open_cue(twins, 0.5), kNow, search).zone, (ZoneRef{4, "A"}));
    const auto nearer = std::vector{zone_at(0.52, 4, "A", 0.5), zone_at(0.51, 5, "B", 0.6)};
    // Zone B is 0.01 of a lap ahead, 50 m against 100 m for A, and wins although it is listed
    // second.
    EXPECT_EQ(read_braking_cue(open_cue(nearer, 0.5), kNow, search).zone, (ZoneRef{5, "B"}));
    // The search switched off, or no lap fraction yet.
    EXPECT_EQ(read_braking_cue(open_cue(one_zone, 0.995), kNow, CueApproachSearch{false, 150.0}).phase, CuePhase::idle);
    kernel::BrakingCueState unplaced = open_cue(one_zone, 0.995);
    // Without a position there is no distance to measure. The cue goes idle and is not treated as
    // if the car stood at the line.
    unplaced.last_fraction.reset();
    EXPECT_EQ(read_braking_cue(unplaced, kNow, search).phase, CuePhase::idle);
}

TEST(KernelReadout, BrakingCuePhases) {
    const CueApproachSearch search{true, 150.0};
    const auto zones = std::vector{zone_at(0.02, 1, "Turn 1", 0.9)};

    kernel::BrakingCueState gated = open_cue(zones, 0.5);
    gated.published = kernel::CueStatus::out_lap;
    BrakingCue unavailable;
    unavailable.phase = CuePhase::unavailable;
    unavailable.reason = CueUnavailable::out_lap;
    // The whole cue is compared, so apart from the phase and the reason nothing may be filled in,
    // not even a zone the search could have found.
    EXPECT_EQ(read_braking_cue(gated, kNow, search), unavailable);
    gated.published = kernel::CueStatus::in_pits;
    EXPECT_EQ(read_braking_cue(gated, kNow, search).reason, CueUnavailable::in_pit);
    kernel::BrakingCueState no_zones = open_cue(zones, 0.5);
    // No set at all means that there is no reference, and the cue is unavailable. The next check
    // has a set with an empty list, which is a valid reference with nothing to approach, and so
    // just idle.
    no_zones.set.reset();
    EXPECT_EQ(read_braking_cue(no_zones, kNow, search).reason, CueUnavailable::no_reference);
    EXPECT_EQ(read_braking_cue(open_cue({}, 0.5), kNow, search).phase, CuePhase::idle);

    // Braking in a matched zone, then without one.
    kernel::BrakingCueState braking = open_cue(zones, 0.03);
    braking.phase = kernel::CuePhase::tracking_zone;
    // This is an index into the set's list and not a zone number: 0 picks the first entry, whose
    // number is 1.
    braking.event.zone = 0;
    // 0.75 is exact both as a float and as a double, so the peak can be compared without a
    // tolerance once it has been widened.
    braking.event.peak = 0.75F;
    BrakingCue cue = read_braking_cue(braking, kNow, search);
    EXPECT_EQ(cue.phase, CuePhase::braking);
    EXPECT_EQ(cue.zone, (ZoneRef{1, "Turn 1"}));
    EXPECT_EQ(cue.live_peak_ratio, 0.75);
    EXPECT_EQ(cue.ref_peak_ratio, 0.9);
    // The event still holds index 0 from before. The phase decides whether it counts, so a
    // leftover index must not bring the zone or its reference peak back.
    braking.phase = kernel::CuePhase::tracking;
    cue = read_braking_cue(braking, kNow, search);
    EXPECT_FALSE(cue.zone);
    EXPECT_FALSE(cue.ref_peak_ratio);

    // A verdict while it is shown; once its end passed the approach search runs in the same frame.
    kernel::BrakingCueState shown = open_cue(zones, 0.995);
    shown.phase = kernel::CuePhase::showing;
    kernel::BrakingResult result;
    // The result has a name and number that are not in the set, which shows that the verdict takes
    // its zone from the result and not from the list.
    result.label = "Turn 9";
    result.zone_number = 9;
    result.verdict = kernel::BrakingVerdict::slightly_late;
    result.onset_delta_m = 8.0;
    // The peak difference is given but no release difference, so the release has to read as
    // absent, not yet, and not as zero.
    result.peak_delta = kernel::MachineValue{1, 6, -3.0};
    // The verdict has 1.2 s left to show, which the cue reports as 1'200 ms.
    result.expiry = kNow + 1.2;
    shown.result = result;
    cue = read_braking_cue(shown, kNow, search);
    EXPECT_EQ(cue.phase, CuePhase::verdict);
    EXPECT_EQ(cue.zone, (ZoneRef{9, "Turn 9"}));
    EXPECT_EQ(cue.onset, OnsetVerdict::slightly_late);
    EXPECT_EQ(cue.onset_delta_m, 8.0);
    EXPECT_EQ(cue.peak_delta_pp, MeasuredNumber::derived(-3.0));
    EXPECT_EQ(cue.release_delta_s, MeasuredNumber::absent(AbsentReason::not_yet));
    EXPECT_EQ(cue.remaining_ms, 1'200u);
    // As with the held lap, an expiry equal to now is over. The car is at 0.995, 125 m from the
    // zone, so the cue goes straight to approach with no idle frame between.
    shown.result->expiry = kNow;
    EXPECT_EQ(read_braking_cue(shown, kNow, search).phase, CuePhase::approach);

    // The readout carries the same cue.
    kernel::LiveLapMachine machine;
    machine.cue = shown;
    EXPECT_EQ(read_kernel_readout(machine, kNow, search).cue.phase, CuePhase::approach);
}

// Each kernel record keeps its status and says why it does not count; the
// stint's figures take only the current stint's counting laps.
TEST(KernelPace, TheLapMachinesRecordsBecomeTheStintsFigures) {
    // The current stint is number 2. The first record belongs to stint 1, and counts for the
    // session but not for the stint.
    kernel::LiveLapMachine machine;
    machine.stint_number = 2;
    machine.laps_in_stint = 4;
    machine.overlay.pace_window = 3;
    // Times are given in seconds and the lap number may be missing, as it is for the outlier
    // below.
    const auto record = [](std::uint32_t stint, double time, kernel::PaceStatus status, kernel::LapClass lap_class,
                           std::optional<std::uint32_t> lap) {
        kernel::PaceLapRecord r;
        r.stint_number = stint;
        r.lap_time_s = time;
        r.status = status;
        r.lap_class = lap_class;
        r.lap_number = lap;
        return r;
    };
    using kernel::LapClass;
    using kernel::PaceStatus;
    // Stint 2 has four records, of which the 90.0 and 92.0 count: the out lap is excluded and the
    // 99.0 is an outlier. With the 88.0 from stint 1, three laps count for the session.
    machine.pace.records = {
        record(1, 88.0, PaceStatus::counts, LapClass::clean, 1),
        record(2, 95.0, PaceStatus::excluded, LapClass::out_lap, 2),
        record(2, 90.0, PaceStatus::counts, LapClass::clean, 3),
        record(2, 99.0, PaceStatus::outlier, LapClass::clean, std::nullopt),
        record(2, 92.0, PaceStatus::counts, LapClass::clean, 5),
    };
    // The summary of an earlier stint. Its pace comes back as the average at the stint's end and
    // its spread as sigma.
    kernel::StintPaceSummary summary;
    summary.laps = 6;
    summary.pace_s = 88.5;
    summary.best_s = 88.0;
    summary.spread = kernel::MachineValue{1, 0, 0.4};
    machine.pace.summaries = {summary};

    // One scratch serves all the calls in this test, so what an earlier call left in it must not
    // affect the next result.
    KernelPaceScratch scratch;
    const PaceSnapshot pace = kernel_pace_statistics(machine, scratch);
    EXPECT_EQ(pace.stint_eligible_laps, 2u);
    EXPECT_EQ(pace.session_eligible_laps, 3u);
    EXPECT_EQ(pace.stint_closed_laps, 4u);
    EXPECT_EQ(pace.window_n, 3);
    // The session's best comes from stint 1, and is measured because it is a lap that was driven.
    // The averages are derived.
    EXPECT_EQ(pace.best_session_s, MeasuredNumber::measured(88.0));
    // The average lies between the two counting laps, 90.0 and 92.0. The 88.0 of the other stint,
    // the 95.0 and the 99.0 would each pull it away from 91.0.
    EXPECT_EQ(pace.ema_s, MeasuredNumber::derived(91.0));
    // No target, offset or horizon is set yet, so target and projection are both absent.
    EXPECT_EQ(pace.target_s, MeasuredNumber::absent(AbsentReason::not_published));
    EXPECT_EQ(pace.projected_race_pace_s, MeasuredNumber::absent(AbsentReason::not_published));
    // The list keeps all the records, of both stints and whether they count or not, with times in
    // whole milliseconds. A missing lap number becomes 0, and a lap that counts has no exclusion
    // reason.
    const std::vector<PaceLap> laps = {
        {1, 88'000, PaceLapStatus::eligible, std::nullopt},
        {2, 95'000, PaceLapStatus::excluded, LapExclusionReason::out_lap},
        {3, 90'000, PaceLapStatus::eligible, std::nullopt},
        {0, 99'000, PaceLapStatus::outlier, LapExclusionReason::hampel},
        {5, 92'000, PaceLapStatus::eligible, std::nullopt},
    };
    EXPECT_EQ(pace.laps, laps);
    ASSERT_EQ(pace.previous_stints.size(), 1u);
    EXPECT_EQ(pace.previous_stints[0].sigma_s, MeasuredNumber::derived(0.4));
    EXPECT_EQ(pace.previous_stints[0].ema_at_end_s, 88.5);

    // The horizon the frame step wrote is what the projection runs over.
    machine.pace.laps_horizon = 9;
    // The projection has the same value as the average, 91.0, but is marked as estimated because
    // it speaks of laps not yet driven.
    EXPECT_EQ(kernel_pace_statistics(machine, scratch).projected_race_pace_s, MeasuredNumber::estimated(91.0));

    // The pace widget's target and strip, as the bridge pushed them.
    machine.overlay.pace_offset_pct = 1.0;
    // With no manual target the target is the reference time plus the offset, 90.0 * 1.01 = 90.9
    // s.
    machine.pace.reference_lap_time_s = 90.0;
    machine.overlay.pace_strip_laps = 2;
    PaceSnapshot targeted = kernel_pace_statistics(machine, scratch);
    EXPECT_EQ(targeted.target_source, TargetSource::reference);
    EXPECT_NEAR(targeted.target_s.value, 90.9, 1e-9);
    // The strip keeps the last two records of the list, not the last two that count, so the
    // outlier stays in it.
    EXPECT_EQ(targeted.laps, (std::vector<PaceLap>{laps[3], laps[4]}));
    // A manual target wins over the reference, though the offset and the reference time are still
    // set. The difference is the average less the target, 91.0 - 89.5 = 1.5, so a positive value
    // means slower than the target.
    machine.overlay.pace_target_s = 89.5;
    targeted = kernel_pace_statistics(machine, scratch);
    EXPECT_EQ(targeted.target_source, TargetSource::manual);
    EXPECT_EQ(targeted.target_s, MeasuredNumber::measured(89.5));
    EXPECT_EQ(targeted.vs_target_s, MeasuredNumber::derived(1.5));
}

}  // namespace
}  // namespace zv::readout
