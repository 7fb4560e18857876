/*
 * Checks by table how a call-out payload turns into a tone and into a list of named values with
 * units. Each row pairs a payload with its expected result, and a loop after the table compares
 * them and reports the row's index, so a row put in the middle shifts the indices after it. Many
 * rows come in pairs, on either side of a threshold or with a presence flag on and off. The last
 * test pins how a raw kind byte picks the unit of an objective's value.
 */
#include "callouts/metrics.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::callouts {
namespace {

using T = CalloutTone;
using U = MetricUnit;

TEST(CalloutTone, ByPayload) {
    // Varies the offset alone. The rows at 0.49 and -0.5 show that half a metre is already a loss,
    // also when the offset is negative, while just under it is a gain.
    const auto brake = [](double offset) { return BrakeVerdict{.zone = {.zone = 1, .offset_m = offset}}; };
    auto pb_report = std::make_shared<LapTimeReportRecord>();
    // A lap report takes its tone from the record's kind: LAP_PB is a gain, the default kind of
    // the second record is neutral, and so is a report with no record.
    pb_report->kind = CalloutKind::LAP_PB;
    auto lap_report = std::make_shared<LapTimeReportRecord>();
    struct Case {
        CalloutPayload payload;
        CalloutTone tone;
    };
    // Neighbouring rows fix the thresholds. Five minutes warn and six do not; two laps warn and
    // three do not; a fuel margin warns below zero but not at 0.0; service status 105 warns and
    // 106 does not. A lap is a loss when its delta is above 0.0005 s, so 0.0006 counts and 0.0005
    // does not, and a delta of 1.0 is ignored while delta_present is false.
    const std::vector<Case> cases{
        {Spotter{SpotterReading{.side = 2}}, T::warn},
        {Spotter{SpotterReading{.side = 0}}, T::neutral},
        {StartGo{}, T::warn},
        {PitPositionRepeat{}, T::warn},
        {PitServiceStatus{.status = 100}, T::warn},
        {PitServiceStatus{.status = 105}, T::warn},
        {PitServiceStatus{.status = 2}, T::neutral},
        {PitServiceStatus{.status = 106}, T::neutral},
        {FlagFurled{}, T::warn},
        {FlagFurledCleared{}, T::neutral},
        {FlagYellow{}, T::warn},
        {FlagBlue{}, T::warn},
        {FlagWhite{}, T::neutral},
        {PitLimiter{}, T::warn},
        {FuelLaps{}, T::warn},
        {BoxThisLap{}, T::warn},
        {PitWindowOpen{}, T::neutral},
        {MinutesRemaining{5}, T::warn},
        {MinutesRemaining{6}, T::neutral},
        {LapsRemaining{2}, T::warn},
        {LapsRemaining{3}, T::neutral},
        {FuelMargin{-0.1}, T::warn},
        {FuelMargin{0.0}, T::neutral},
        {FlagGreen{}, T::gain},
        {LapPersonalBest{}, T::gain},
        {PaceOnTarget{}, T::gain},
        {ProgramObjectiveMet{}, T::gain},
        {LapTimeReport{pb_report}, T::gain},
        {LapTimeReport{lap_report}, T::neutral},
        {LapTimeReport{}, T::neutral},
        {LapTime{.delta_present = true, .delta_s = 0.0006}, T::loss},
        {LapTime{.delta_present = true, .delta_s = 0.0005}, T::neutral},
        {LapTime{.delta_present = false, .delta_s = 1.0}, T::neutral},
        {LapTime{.delta_present = true, .delta_s = -0.5}, T::neutral},
        {PaceDrop{}, T::loss},
        {PaceDegradation{}, T::loss},
        {ProgramRunBroken{}, T::loss},
        {PaceConsistency{.steadier = true}, T::gain},
        {PaceConsistency{.steadier = false}, T::loss},
        {brake(0.49), T::gain},
        {brake(-0.5), T::loss},
        {ProgramStageComplete{.verdict = 0}, T::gain},
        {ProgramStageComplete{.verdict = 1}, T::neutral},
        {ProgramStageComplete{.verdict = 2}, T::loss},
        {ProgramStageComplete{.verdict = 3}, T::neutral},
        {TelemetryReceived{}, T::neutral},
        {ClassGaps{}, T::neutral},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // EXPECT, not ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_EQ(callout_tone(cases[i].payload), cases[i].tone) << "case " << i;
    }
    EXPECT_EQ(callout_tone_name(T::warn), "warn");
    // The unit names are camel case, unlike the enumerators, so they cannot be made by copying the
    // enumerator's spelling.
    EXPECT_EQ(metric_unit_name(U::percentage_points), "percentagePoints");
    EXPECT_EQ(metric_unit_name(U::seconds_per_lap), "secondsPerLap");
}

TEST(CalloutMetrics, ByPayload) {
    // Readings that are not finite must vanish from the list, not appear as values: a NaN delta
    // leaves just the lap time, and the infinite gap behind leaves just gap_ahead_s.
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    auto position = std::make_shared<PositionReading>();
    position->class_position = 4;
    auto pb_report = std::make_shared<LapTimeReportRecord>();
    pb_report->kind = CalloutKind::LAP_PB;
    pb_report->lap.lap_time_ms = 90000;
    auto gaps = std::make_shared<GapAlertEvent>();
    gaps->snapshot.ahead = ClassGapReading{.gap_s = 1.5};
    gaps->snapshot.behind = ClassGapReading{.gap_s = inf};
    auto no_gaps = std::make_shared<GapAlertEvent>();
    // A measured range gives two entries, 83.0 as target and 84.0 as target_high, in the unit of
    // its value kind. The target below has form 2 and gives none, although its value is 5.0.
    const ObjectiveTarget range{.form = 1, .upper = 84.0, .value = 83.0, .comparison = 2,
                                .value_kind = static_cast<std::uint8_t>(ObjectiveValueKind::lap_time)};
    const ObjectiveTarget unmeasured{.form = 2, .value = 5.0};
    struct Case {
        CalloutPayload payload;
        std::vector<CalloutMetric> metrics;
    };
    // The lists are compared whole, so names, units, order and exact doubles all count. Five
    // minutes become 5 * 60 = 300 seconds. Fuel laps report the fraction 1.7, not the whole 2. In
    // the second PaceDrop row the NaN loss and the absent average drop out, and laps and
    // baseline_s keep their order. An empty list is a valid result, as for a report without a
    // record.
    const std::vector<Case> cases{
        {MinutesRemaining{5}, {{"remaining_s", 300, U::seconds}}},
        {LapsRemaining{3}, {{"laps_remaining", 3, U::laps}}},
        {LapTime{.delta_present = true, .delta_s = 0.2, .lap_time_ms = 83456},
         {{"lap_time_ms", 83456, U::milliseconds}, {"off_reference_s", 0.2, U::seconds}}},
        {LapTime{.delta_present = true, .delta_s = nan, .lap_time_ms = 83456}, {{"lap_time_ms", 83456, U::milliseconds}}},
        {LapTime{.delta_present = false, .delta_s = 0.2, .lap_time_ms = 1}, {{"lap_time_ms", 1, U::milliseconds}}},
        {LapPersonalBest{.gain_present = true, .gain_s = 0.1, .lap_time_ms = 80000},
         {{"lap_time_ms", 80000, U::milliseconds}, {"gain_s", 0.1, U::seconds}}},
        {LapTimeReport{pb_report}, {{"lap_time_ms", 90000, U::milliseconds}}},
        {LapTimeReport{}, {}},
        {PositionChange{.current = position}, {{"class_position", 4, U::count}}},
        {FuelLaps{.laps_left = 1.7, .whole_laps = 2}, {{"laps_left", 1.7, U::laps}}},
        {FuelLaps{.laps_left = nan}, {}},
        {OpponentPit{.cars = {OpponentPitCar{}, OpponentPitCar{}, OpponentPitCar{}}, .who = 2},
         {{"opponent_count", 3, U::count}}},
        {FuelMargin{-1.5}, {{"margin_litres", -1.5, U::litres}}},
        {ClassGaps{gaps, 1}, {{"gap_ahead_s", 1.5, U::seconds}}},
        {ClassGaps{no_gaps, 1}, {}},
        {PaceDrop{.average_present = true, .average_s = 91.2, .loss_s = 0.8, .baseline_s = 90.4, .laps = 3},
         {{"laps", 3, U::count}, {"loss_s", 0.8, U::seconds}, {"baseline_s", 90.4, U::seconds}, {"ema_s", 91.2, U::seconds}}},
        {PaceDrop{.average_present = false, .average_s = 91.2, .loss_s = nan, .baseline_s = 90.4, .laps = 3},
         {{"laps", 3, U::count}, {"baseline_s", 90.4, U::seconds}}},
        {PaceConsistency{.sigma_present = true, .sigma_s = 0.3}, {{"sigma_s", 0.3, U::seconds}}},
        {PaceConsistency{.sigma_present = false, .sigma_s = 0.3}, {}},
        {PaceDegradation{.slope_s_per_lap = 0.12, .laps = 9},
         {{"slope", 0.12, U::seconds_per_lap}, {"laps", 9, U::count}}},
        {PaceOnTarget{-0.05}, {{"vs_target_s", -0.05, U::seconds}}},
        {BrakeVerdict{.zone = {.zone = 3, .offset_m = 2.0}, .best = BrakeZoneVerdict{.zone = 5, .offset_m = 0.1}},
         {{"worst_zone", 3, U::count}, {"worst_delta_m", 2.0, U::metres}, {"best_zone", 5, U::count},
          {"best_delta_m", 0.1, U::metres}}},
        {ProgramStageStart{.stint = 2, .attempt = 1, .target = range},
         {{"stage", 2, U::count}, {"attempt", 1, U::count}, {"target", 83.0, U::seconds}, {"target_high", 84.0, U::seconds}}},
        {ProgramStageStart{.stint = 2, .attempt = 1, .target = unmeasured}, {{"stage", 2, U::count}, {"attempt", 1, U::count}}},
        {ProgramObjectiveMet{.detail_present = true, .value = 2.7,
                             .value_kind = static_cast<std::uint8_t>(ObjectiveValueKind::litres_per_lap)},
         {{"value", 2.7, U::litres}}},
        {ProgramObjectiveMet{.detail_present = true, .value = 2.7,
                             .value_kind = static_cast<std::uint8_t>(ObjectiveValueKind::none)},
         {}},
        {ProgramStageComplete{.perfect = 2, .total = 5}, {{"met", 2, U::count}, {"total", 5, U::count}}},
        {ProgramRunBroken{.laps = 3, .required = 5}, {{"laps", 3, U::laps}, {"required", 5, U::laps}}},
        {ProgramProgress{.done = 1, .required = 4}, {{"done", 1, U::laps}, {"required", 4, U::laps}}},
        {FlagBlack{}, {}},
        {TelemetryReceived{}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(callout_metrics(cases[i].payload), cases[i].metrics) << "case " << i;
    }
}

TEST(CalloutMetrics, ObjectiveValueKindsMapToUnits) {
    // Goes through the byte because payloads carry the kind as a plain number, which need not
    // match an enumerator.
    const auto unit = [](ObjectiveValueKind kind) { return objective_value_unit(static_cast<std::uint8_t>(kind)); };
    EXPECT_EQ(unit(ObjectiveValueKind::laps), U::laps);
    EXPECT_EQ(unit(ObjectiveValueKind::lap_time), U::seconds);
    EXPECT_EQ(unit(ObjectiveValueKind::seconds), U::seconds);
    EXPECT_EQ(unit(ObjectiveValueKind::litres_per_lap), U::litres);
    EXPECT_EQ(unit(ObjectiveValueKind::seconds_per_lap), U::seconds_per_lap);
    EXPECT_EQ(unit(ObjectiveValueKind::metres), U::metres);
    // Kind none and the unlisted byte 200 both fall back to seconds. This function therefore
    // cannot tell that a value has no unit: callout_metrics has to drop kind none itself, as the
    // ProgramObjectiveMet row with an empty list expects.
    EXPECT_EQ(unit(ObjectiveValueKind::none), U::seconds);
    EXPECT_EQ(objective_value_unit(200), U::seconds);
}

}  // namespace
}  // namespace zv::callouts
