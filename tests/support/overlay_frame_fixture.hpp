/*
 * Fills one OverlayFrame from literals and simple index formulas, without reading a clock or a
 * random source. full_scene_frame walks the widget kinds by index, asks has_live_data whether a
 * kind carries a payload, and only then calls live_data to build it. Small helpers supply the
 * reference, delta, sector and zone values that several payloads share, so those widgets agree
 * with each other. The two switches have to list the same kinds: one missing from has_live_data is
 * marked unavailable, and one missing from live_data alone gets reference line data. The literals
 * are tied together across payloads and channels, so changing one often means changing its
 * partners.
 */
#pragma once

// An overlay frame for a full scene: every widget kind placed once with its
// default settings, the live widgets carrying data of realistic size for a
// field of `cars` cars (the track map's rivals, a stint of pace laps, a long
// fuel history, a full session programme), the native widgets without their
// payloads. Header only: the overlays tests and the overlay frame bench
// share it.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "readout/frame/frame_document.hpp"

namespace zv::test_support {

namespace overlay_fixture {

using namespace zv::readout;

// The reference that five payloads embed. Three of its values are repeated by hand elsewhere:
// revision 42 in the live compare payload, the lap time of 92'345 ms in the delta bar, and the 14
// zones in zone_deltas and the braking cue.
inline readout::ReferenceState ready_reference() {
    readout::ReferenceDescriptor d;
    d.revision = 42;
    d.source = readout::ReferenceSource::session_best;
    d.quality = readout::ReferenceQuality::clean;
    d.lap = 7;
    d.lap_time_ms = 92'345;
    d.track_length_m = 5'891.2;
    d.grid_unit = readout::GridUnit::metres;
    d.grid_step = 2.0;
    d.digest = "c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    d.zone_count = 14;
    return {d, readout::ReferenceUnavailable::no_eligible_lap};
}

inline readout::DeltaStatus running_delta() {
    readout::DeltaStatus s;
    s.phase = readout::DeltaPhase::running;
    s.current_s = readout::MeasuredNumber::measured(-0.234);
    s.trend = readout::DeltaTrend::gaining;
    s.lap_validity = readout::LapValidity::valid;
    s.predicted_lap_s = readout::MeasuredNumber::derived(92.111);
    return s;
}

// The formula gives one sector of each sign: -0.05 for the first, 0 for the second and +0.05 for
// the third. Only the second has its last flag set.
inline std::vector<readout::SectorDelta> sectors() {
    std::vector<readout::SectorDelta> out;
    for (std::uint8_t n = 1; n <= 3; ++n) {
        out.push_back({readout::SectorSource::split_points, n, readout::MeasuredNumber::measured(0.05 * n - 0.1), n == 2});
    }
    return out;
}

// Runs from -0.06 for zone 1, through about zero at zone 7, to +0.07 for zone 14, so both signs
// occur. The count has to stay equal to zone_count in ready_reference.
inline std::vector<readout::ZoneDelta> zone_deltas() {
    std::vector<ZoneDelta> out;
    for (std::uint32_t z = 1; z <= 14; ++z) {
        out.push_back({{z, "Turn " + std::to_string(z)}, 0.01 * z - 0.07, 1'000 * z});
    }
    return out;
}

// Builds the payload for one kind. `cars` changes the track map alone; every other payload has a
// fixed size whatever the field.
inline LiveWidgetData live_data(WidgetKind kind, int cars) {
    switch (kind) {
        case WidgetKind::DeltaBar: {
            // The last lap agrees with the reference: 92'811 ms - 92'345 ms = 466 ms, given as
            // 0.466 s.
            DeltaBarData d{ready_reference(), running_delta(), sectors(), MeasuredValue<std::uint32_t>::measured(92'345),
                           LastLap{11, 92'811, MeasuredNumber::derived(0.466)}};
            return d;
        }
        case WidgetKind::LiveCompare: {
            LiveCompareData d;
            d.reference = ready_reference();
            // Has to equal the revision inside ready_reference, or the payload would describe two
            // different references.
            d.reference_revision = 42;
            d.status = running_delta();
            d.zone_deltas = zone_deltas();
            d.sectors = sectors();
            return d;
        }
        // Takes the last zone, number 14 with +0.07 s. back() needs a list that is not empty,
        // which the fixed loop in zone_deltas guarantees.
        case WidgetKind::CornerDelta: return CornerDeltaData{ready_reference(), zone_deltas().back()};
        case WidgetKind::Inputs: return InputsData{true, true, true, MeasuredNumber::measured(7.85)};
        case WidgetKind::BrakingCue: {
            BrakingCue cue;
            cue.phase = CuePhase::verdict;
            cue.zone = ZoneRef{3, "Turn 3"};
            cue.onset = OnsetVerdict::slightly_late;
            cue.onset_delta_m = 4.5;
            cue.peak_delta_pp = MeasuredNumber::measured(-3.0);
            cue.release_delta_s = MeasuredNumber::measured(0.12);
            cue.trail_ratio = MeasuredNumber::derived(0.4);
            cue.min_speed_delta_kph = MeasuredNumber::measured(-2.5);
            cue.remaining_ms = 1'500;
            return BrakingCueData{ready_reference(), cue, 14};
        }
        case WidgetKind::Pace: {
            PaceData d;
            d.pace.state = PaceState::ready;
            d.pace.window_n = 5;
            // One less than the 15 closed laps, because the loop below excludes lap 1 as the out
            // lap.
            d.pace.stint_eligible_laps = 14;
            d.pace.session_eligible_laps = 31;
            d.pace.stint_closed_laps = 15;
            // Goes through pointers so that the assignment reaches the fields of `d` and not
            // copies of them. All seven get the same 92.5 s.
            for (MeasuredNumber* m : {&d.pace.ema_s, &d.pace.mean_s, &d.pace.last_s, &d.pace.best_stint_s,
                                      &d.pace.best_session_s, &d.pace.stint_start_s, &d.pace.projected_race_pace_s}) {
                *m = MeasuredNumber::derived(92.5);
            }
            d.pace.sigma_s = MeasuredNumber::derived(0.31);
            // The one pace figure without a value, so a reader of this payload also meets the
            // absent case.
            d.pace.target_s = MeasuredNumber::absent(AbsentReason::not_published);
            d.pace.projection_kind = ProjectionKind::slope;
            for (std::uint32_t lap = 1; lap <= 15; ++lap) {
                // Times rise by 37 ms a lap, from 92'037 for lap 1 to 92'555 for lap 15. An
                // exclusion reason is present exactly when the status is excluded.
                d.pace.laps.push_back({lap, 92'000 + 37 * lap, lap == 1 ? PaceLapStatus::excluded : PaceLapStatus::eligible,
                                       lap == 1 ? std::optional(LapExclusionReason::out_lap) : std::nullopt});
            }
            for (std::uint32_t stint = 1; stint <= 3; ++stint) {
                d.pace.previous_stints.push_back(
                    {18, 92.7, 92.1, MeasuredNumber::derived(0.3), MeasuredNumber::derived(0.04)});
            }
            d.current = CurrentLap{0.42f, false, std::nullopt};
            return d;
        }
        case WidgetKind::EngineerCard: {
            EngineerMessage m;
            m.message_id = "msg-000123";
            m.event_key = "gap.ahead.closing";
            m.callout_kind = 0;
            // The inner quotes make a writer that puts strings in quotes escape them. The text has
            // 12 words, within the budget of 14, and its 0.8 matches the first evidence entry.
            m.text = "Gap to the car ahead is down to 0.8 \"seconds\", keep pushing.";
            m.word_budget = 14;
            m.evidence = {{"gapS", 0.8, EvidenceUnit::seconds}, {"closingSPerLap", 0.21, EvidenceUnit::seconds_per_lap}};
            m.generation = 3;
            m.context_revision = 9;
            // Younger than the 6'000 ms lifetime below, so the delivered message has not run out.
            m.age_ms = 700;
            m.ttl_ms = 6'000;
            m.state = MessageState::delivered;
            return EngineerCardData{CardState::message, m, 12'000};
        }
        case WidgetKind::Fuel: {
            FuelData d;
            // The fuel figures follow from one another: 41.3 / 2.71 is 15.2, so 15 whole laps are
            // left, and from lap 12 that gives box lap 27. The margin is 41.3 - 67.8 = -26.5, and
            // the same 26.5 is the amount to add. Fuel and capacity also appear in the frame's
            // channels.
            d.current_l = MeasuredNumber::measured(41.3);
            d.capacity_l = MeasuredNumber::measured(110.0);
            d.consumption_per_lap_l = MeasuredNumber::derived(2.71);
            d.eligible_laps = 12;
            d.laps_left_fuel = MeasuredValue<std::uint32_t>::derived(15);
            d.box_lap = MeasuredValue<std::uint32_t>::derived(27);
            d.time_left_s = MeasuredNumber::derived(1'390.0);
            d.horizon_laps = MeasuredValue<std::uint32_t>::estimated(40);
            d.fuel_to_finish_l = MeasuredNumber::estimated(67.8);
            d.margin_l = MeasuredNumber::estimated(-26.5);
            d.to_add_l = MeasuredNumber::estimated(26.5);
            d.virtual_energy_ratio = MeasuredNumber::absent(AbsentReason::not_published);
            for (std::uint32_t lap = 1; lap <= 40; ++lap) {
                d.history.push_back({lap, 2.7 + 0.001 * lap, lap == 1 ? std::optional(FuelLapExclusion::out_lap) : std::nullopt});
            }
            return d;
        }
        case WidgetKind::Tyres: {
            TyresData t;
            t.compound = "Medium";
            t.live_cadence = LiveCadence::verified;
            // All four corners get the same readings, written through pointers into `t`.
            for (TyreCorner* c : {&t.lf, &t.rf, &t.lr, &t.rr}) {
                c->temp_c = {MeasuredNumber::measured(85.1), MeasuredNumber::measured(88.4), MeasuredNumber::measured(86.0)};
                c->pressure_kpa = MeasuredNumber::measured(172.3);
                c->cold_pressure_kpa = MeasuredNumber::measured(160.0);
                c->wear_ratio = {MeasuredNumber::measured(0.93), MeasuredNumber::measured(0.91), MeasuredNumber::measured(0.92)};
                c->observed_laps_ago = 0;
            }
            return Boxed<TyresData>(std::move(t));
        }
        case WidgetKind::SessionInfo: {
            SessionInfoData s;
            s.session_type = InfoSessionType::race;
            // The two limits cover both forms: time is bounded and carries a number, laps are
            // unlimited with 0 in the number's place.
            s.remaining_time_s = {RemainingForm::bounded, 2'712.5};
            s.remaining_laps = {RemainingForm::unlimited, 0};
            s.flag = MeasuredValue<FlagState>::measured(FlagState::green);
            s.position = MeasuredValue<std::uint32_t>::measured(12);
            s.class_position = MeasuredValue<std::uint32_t>::measured(4);
            s.track_temp_c = MeasuredNumber::measured(31.5);
            s.air_temp_c = MeasuredNumber::measured(22.0);
            s.track_wetness = MeasuredValue<std::uint8_t>::measured(0);
            return s;
        }
        case WidgetKind::TrackMap: {
            TrackMapData m{MeasuredNumber::measured(0.4242), {}};
            // `cars` includes the player, so the loop starts at 1 and adds cars - 1 rivals, at
            // most 64: 60 cars give 59 rivals, 100 give 64, and 1 or fewer give none.
            for (int car = 1; car < cars && car <= 64; ++car) {
                // fmod keeps the lap fraction below 1: car 57 sits at 0.9861 and car 58 wraps to
                // 0.0034. Every 17th car has the flag set and every third takes the first colour.
                m.rivals.push_back({std::fmod(0.0173 * car, 1.0), car % 17 == 0,
                                    car % 3 == 0 ? std::optional<std::string>("#FF8800") : std::optional<std::string>("#33CCFF")});
            }
            return m;
        }
        case WidgetKind::Flags: return FlagsData{MeasuredValue<FlagState>::measured(FlagState::blue), false, false};
        case WidgetKind::SessionProgram: {
            SessionProgramData p;
            p.program.title = "Race preparation";
            p.program.session_type = PracticeType::fp2;
            p.program.plan.offline_fetched_at_ms = 1'766'000'000'000;
            // Has to point at the stage the loop marks active: stage 0 is done, stage 1 active and
            // the rest pending.
            p.program.stage_index = 1;
            for (int stage = 0; stage < 6; ++stage) {
                ProgrammeStage s;
                s.id = "stage-" + std::to_string(stage);
                s.label = "Long run on mediums, stage " + std::to_string(stage + 1);
                s.state = stage == 0 ? StageState::done : stage == 1 ? StageState::active : StageState::pending;
                s.attempt = 1;
                for (int objective = 0; objective < 8; ++objective) {
                    StageObjective o;
                    // Built from the stage id, so the 48 objectives (six stages of eight) have
                    // distinct ids. The stage may be moved into the list only after this loop.
                    o.id = s.id + "-objective-" + std::to_string(objective);
                    o.kind = ObjectiveKind::consistency;
                    o.label = "Lap times within three tenths";
                    o.state = ObjectiveState::in_progress;
                    o.on_target = true;
                    // The measured 0.27 is under the 0.3 limit, hence on_target, while the count
                    // of 4 out of 10 leaves the objective in progress.
                    o.measure = ObjectiveMeasure{MeasureUnit::seconds, MeasureComparator::at_most, 0.3, std::nullopt, 0.27,
                                                 ObjectiveCount{4, 10}};
                    s.objectives.push_back(std::move(o));
                }
                p.program.stages.push_back(std::move(s));
            }
            p.program.run = ProgrammeRun{2, 6, std::nullopt};
            RunLaps laps;
            laps.open = true;
            laps.driven = 6;
            laps.window_mean_s = 92.61;
            for (std::uint32_t lap = 0; lap < 20; ++lap) laps.laps.push_back({92'000 + lap, RunLapMark::clean, true, true, false});
            laps.current = RunCurrentLap{RunPhase::flying, std::nullopt};
            p.program.run_laps = std::move(laps);
            p.current = CurrentLap{0.42f, false, std::nullopt};
            return Boxed<SessionProgramData>(std::move(p));
        }
        case WidgetKind::Pedals: return PedalsData{{true, true, true, true, false, true, false, true, true}};
        case WidgetKind::Trailing: {
            TrailingData t;
            t.has_throttle = t.has_brake = t.has_clutch = t.has_steering = t.has_speed = t.has_abs = true;
            t.pedals = {true, true, true, true, false, true, false, true, true};
            return t;
        }
        // Takes the reference line and any kind without a case above. full_scene_frame does not
        // get here, since has_live_data is false for those kinds.
        default: return Boxed<ReferenceLineData>(ReferenceLineData{{7, NoReferenceLine::reading}, true, DistanceUnits::metric});
    }
}

// Lists the same fifteen kinds as the cases of live_data. With a default label in both switches,
// the compiler is unlikely to point out a new kind that was forgotten here.
inline bool has_live_data(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::DeltaBar:
        case WidgetKind::LiveCompare:
        case WidgetKind::CornerDelta:
        case WidgetKind::Inputs:
        case WidgetKind::BrakingCue:
        case WidgetKind::Pace:
        case WidgetKind::EngineerCard:
        case WidgetKind::Fuel:
        case WidgetKind::Tyres:
        case WidgetKind::SessionInfo:
        case WidgetKind::TrackMap:
        case WidgetKind::Flags:
        case WidgetKind::SessionProgram:
        case WidgetKind::Pedals:
        case WidgetKind::Trailing: return true;
        default: return false;
    }
}

// T comes from the argument, so the literal's suffix picks the channel type: 61.25f gives float
// and 1'834.52 gives double. The lap names std::uint32_t because a plain 12 would give int.
template <class T>
ChannelObservation<T> measured_channel(T value) {
    // The issue is not_published even for a measured value, the same as in the absent energy
    // channel below, so the issue alone does not tell the two apart; the status does.
    return {ObservationStatus::measured, value, ValueOrigin::measured, live::ChannelIssue::not_published};
}

}  // namespace overlay_fixture

inline readout::OverlayFrame full_scene_frame(int cars) {
    using namespace overlay_fixture;
    OverlayFrame frame;
    // The revisions and the generation all differ, so one written in place of another shows up in
    // the output.
    frame.delivery_revision = 90'210;
    frame.generation = 4;
    frame.context_revision = 17;
    frame.snapshot_revision = 88'001;
    frame.settings_revision = 12;
    frame.scene_revision = 5;
    frame.viewport = {2'560, 1'440};
    for (std::size_t i = 0; i < widget_kind_count; ++i) {
        // Relies on the kinds being numbered from 0 without gaps up to widget_kind_count. A
        // widget's place in the list is then also its kind.
        const auto kind = static_cast<WidgetKind>(i);
        FrameWidget w;
        w.kind = kind;
        w.size = WidgetSize::M;
        w.opacity = 0.85;
        // Six to a row: index 7 lands at x 140, y 280. Columns are 100 apart and widgets 320 wide,
        // so neighbours in a row overlap, while rows 220 apart leave 40 between them. The casts
        // are needed because narrowing from std::size_t is not allowed inside braces.
        w.rect = {static_cast<std::int32_t>(40 + 100 * (i % 6)), static_cast<std::int32_t>(60 + 220 * (i / 6)), 320, 180};
        if (has_live_data(kind)) {
            w.availability = LiveAvailability(live_data(kind, cars));
        } else if (kind == WidgetKind::ReferenceLine) {
            // The reference line uses the live alternative holding an error, unlike the native
            // kinds below, which store a native reason directly.
            w.availability = LiveAvailability(std::unexpected(LiveUnavailableReason::not_provided));
        } else {
            w.availability = NativeUnavailableReason::scoring_not_provided;
        }
        w.settings = default_widget_settings(kind);
        frame.widgets.push_back(std::move(w));
    }
    frame.text = {110, SceneTheme::Apex, SceneLook::Cockpit, false};
    FrameObservation& o = frame.observation;
    o.is_current = true;
    o.session_kind = FrameSessionKind::race;
    o.car = "GT3 \"Evo\" 2025";
    o.track = "Northfield Ring";
    o.channels.speed_mps = measured_channel(61.25f);
    o.channels.gear = measured_channel(Gear{GearKind::forward, 4});
    o.channels.brake_ratio = measured_channel(0.0f);
    o.channels.throttle_ratio = measured_channel(0.97f);
    o.channels.lap = measured_channel<std::uint32_t>(12);
    // The same fraction as the player's position in the track map payload.
    o.channels.lap_dist_fraction = measured_channel(0.4242f);
    o.channels.session_time_s = measured_channel(1'834.52);
    o.channels.fuel_litres = measured_channel(41.3f);
    o.channels.fuel_capacity_litres = measured_channel(110.0f);
    // Absent here as in the fuel payload; the 0.0f only fills the value's place and is no reading.
    o.channels.virtual_energy_ratio = {ObservationStatus::absent, 0.0f, ValueOrigin::measured,
                                       live::ChannelIssue::not_published};
    // Shared by the first two sources; the third has its own, larger figures.
    const SourceFreshness fresh{true, 16, 250, false, FrameBudget::measured, NativeContinuity::known};
    o.freshness = {fresh, fresh, {true, 900, 5'000, false, FrameBudget::measured, NativeContinuity::known}};
    o.quality.frames_accepted = 110'000;
    o.quality.missed_ticks = 3;
    o.quality.native_continuity = NativeContinuity::known;
    o.quality.coherence = live::GuardState::guard_verified;
    o.adapter_qualification = live::AdapterQualification::qualified;
    return frame;
}

}  // namespace zv::test_support
