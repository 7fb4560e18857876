/*
 * Derives a tone and a list of named numbers from a call-out payload, and gives the fixed strings
 * and units these are written with. Both derivations visit the payload variant with one handler
 * per type of interest and a generic handler for the rest. A payload type added to the variant
 * therefore still compiles, but gets a neutral tone and no metrics until it has its own handler.
 * Nothing is kept between calls, so the same payload gives the same result.
 */
#include "callouts/metrics.hpp"

#include <cmath>

#include "callouts/texts.hpp"
#include "core/overloaded.hpp"

namespace zv::callouts {

namespace {

// A slower lap by more than half a thousandth reads as a loss.
constexpr double kSlowerLapDelta = 0.0005;

// Collects metrics in the order they are added and enforces the size limit in one place.
class MetricList {
public:
    // Does not test the value, so it suits integers; a floating-point figure that may be NaN or
    // infinite belongs in add_finite.
    void add(std::string_view name, double value, MetricUnit unit) {
        // At the limit further entries are dropped silently and the earlier ones stay, so what
        // matters most should be added first.
        if (metrics_.size() < kMaxCalloutMetrics) metrics_.push_back({std::string(name), value, unit});
    }
    // Only a finite number is a metric.
    void add_finite(std::string_view name, double value, MetricUnit unit) {
        // A value that is not finite leaves no entry, so a reader sees the name missing rather
        // than a misleading zero.
        if (std::isfinite(value)) add(name, value, unit);
    }
    // Moves the entries out, so call it once, after the last add.
    std::vector<CalloutMetric> take() { return std::move(metrics_); }

private:
    std::vector<CalloutMetric> metrics_;
};

// Shared by the lap payloads, which differ in what they call the delta. When delta_present is
// false neither the name nor the delta is read.
void lap_time_metrics(MetricList& out, std::uint32_t lap_ms, std::string_view delta_name, bool delta_present,
                      double delta) {
    out.add("lap_time_ms", lap_ms, MetricUnit::milliseconds);
    if (delta_present) out.add_finite(delta_name, delta, MetricUnit::seconds);
}

// The worst zone comes first and is always named; a distance that is not finite is left out while
// its zone number stays. The best zone follows only if there is one, giving two to four entries.
void brake_zone_metrics(MetricList& out, const BrakeVerdict& verdict) {
    out.add("worst_zone", verdict.zone.zone, MetricUnit::count);
    out.add_finite("worst_delta_m", verdict.zone.offset_m, MetricUnit::metres);
    if (verdict.best) {
        out.add("best_zone", verdict.best->zone, MetricUnit::count);
        out.add_finite("best_delta_m", verdict.best->offset_m, MetricUnit::metres);
    }
}

// Short names for the tone table below. Being constants at namespace scope, they can be used in
// lambdas that capture nothing.
constexpr CalloutTone kNeutral = CalloutTone::neutral;
constexpr CalloutTone kGain = CalloutTone::gain;
constexpr CalloutTone kLoss = CalloutTone::loss;
constexpr CalloutTone kWarn = CalloutTone::warn;

}  // namespace

// The views point at string literals and so stay valid for the whole run.
std::string_view callout_tone_name(CalloutTone tone) {
    switch (tone) {
        case CalloutTone::neutral: return "neutral";
        case CalloutTone::gain: return "gain";
        case CalloutTone::loss: return "loss";
        case CalloutTone::warn: return "warn";
    }
    // Serves values outside the enumeration. With no default in the switch, a compiler can still
    // warn when a new tone lacks its case.
    return "neutral";
}

// Unit names are camelCase, unlike the snake_case metric names, and readers of the record match on
// them, so changing one changes the recorded form.
std::string_view metric_unit_name(MetricUnit unit) {
    switch (unit) {
        case MetricUnit::seconds: return "seconds";
        case MetricUnit::milliseconds: return "milliseconds";
        case MetricUnit::metres: return "metres";
        case MetricUnit::litres: return "litres";
        case MetricUnit::laps: return "laps";
        case MetricUnit::percentage_points: return "percentagePoints";
        case MetricUnit::ratio: return "ratio";
        case MetricUnit::kilometres_per_hour: return "kilometresPerHour";
        case MetricUnit::seconds_per_lap: return "secondsPerLap";
        case MetricUnit::count: return "count";
    }
    // An out-of-range value falls back to seconds, the same unit a default-made metric has.
    return "seconds";
}

// Takes the raw byte of the payload, so an unknown number must be expected and lands in the
// default. Litres per lap are reported as plain litres, since the unit list has no rate for them.
MetricUnit objective_value_unit(std::uint8_t value_kind) {
    switch (static_cast<ObjectiveValueKind>(value_kind)) {
        case ObjectiveValueKind::laps: return MetricUnit::laps;
        case ObjectiveValueKind::litres_per_lap: return MetricUnit::litres;
        case ObjectiveValueKind::seconds_per_lap: return MetricUnit::seconds_per_lap;
        case ObjectiveValueKind::metres: return MetricUnit::metres;
        default: return MetricUnit::seconds;  // lap time, seconds, none and unknown kinds
    }
}

// The thresholds are strict: 5 minutes remaining warns and 6 does not, 2 laps warn and 3 do not,
// and a fuel margin of exactly 0 litres stays neutral. A lap delta of 0.0005 s is neutral and
// 0.001 s a loss. For braking the sign does not matter: 0.4 m early or late is a gain, 0.5 m
// either way a loss.
CalloutTone callout_tone(const CalloutPayload& payload) {
    // For a type with its own handler the generic one matches equally well, but overload
    // resolution prefers the non-template, so the catch-all takes only the remaining types
    // whatever its place in the list.
    return std::visit(
        core::Overloaded{
            [](const Spotter& p) { return p.reading.side != 0 ? kWarn : kNeutral; },
            [](const StartReady&) { return kWarn; },
            [](const StartGo&) { return kWarn; },
            [](const GreenHeld&) { return kWarn; },
            [](const OneLapToGreen&) { return kWarn; },
            [](const PitPositionRepeat&) { return kWarn; },
            [](const PitServiceStatus& p) { return p.status >= 100 && p.status <= 105 ? kWarn : kNeutral; },
            [](const FlagSignal&) { return kWarn; },
            [](const FlagDebris&) { return kWarn; },
            [](const FlagFurled&) { return kWarn; },
            [](const FlagBlack&) { return kWarn; },
            [](const FlagMeatball&) { return kWarn; },
            [](const FlagDisqualified&) { return kWarn; },
            [](const FlagRed&) { return kWarn; },
            [](const FlagYellow&) { return kWarn; },
            [](const FlagBlue&) { return kWarn; },
            [](const PitLimiter&) { return kWarn; },
            [](const PitSpeeding&) { return kWarn; },
            [](const QualiLastChance&) { return kWarn; },
            [](const FuelLaps&) { return kWarn; },
            [](const BoxThisLap&) { return kWarn; },
            [](const MinutesRemaining& p) { return p.minutes < 6 ? kWarn : kNeutral; },
            [](const LapsRemaining& p) { return p.laps < 3 ? kWarn : kNeutral; },
            [](const FuelMargin& p) { return p.litres < 0 ? kWarn : kNeutral; },
            [](const FlagGreen&) { return kGain; },
            [](const LapPersonalBest&) { return kGain; },
            [](const PaceOnTarget&) { return kGain; },
            [](const ProgramObjectiveMet&) { return kGain; },
            [](const LapTimeReport& p) {
                // A report without a record is neutral; the pointer is tested before the kind is
                // read.
                return p.record && p.record->kind == CalloutKind::LAP_PB ? kGain : kNeutral;
            },
            [](const LapTime& p) { return p.delta_present && p.delta_s > kSlowerLapDelta ? kLoss : kNeutral; },
            [](const PaceDrop&) { return kLoss; },
            [](const PaceDegradation&) { return kLoss; },
            [](const ProgramRunBroken&) { return kLoss; },
            [](const PaceConsistency& p) { return p.steadier ? kGain : kLoss; },
            [](const BrakeVerdict& p) { return std::fabs(p.zone.offset_m) < 0.5 ? kGain : kLoss; },
            [](const ProgramStageComplete& p) {
                // Only 0 and 2 carry a tone, every other verdict reads as neutral.
                switch (p.verdict) {
                    case 0: return kGain;
                    case 2: return kLoss;
                    default: return kNeutral;
                }
            },
            [](const auto&) { return kNeutral; },
        },
        payload);
}

// Handlers add in a fixed order, which becomes the order of the result. An empty list is a normal
// answer, for payloads without numbers as well as for those whose optional parts are absent.
std::vector<CalloutMetric> callout_metrics(const CalloutPayload& payload) {
    MetricList out;
    std::visit(
        core::Overloaded{
            [&](const MinutesRemaining& p) { out.add("remaining_s", p.minutes * 60.0, MetricUnit::seconds); },
            [&](const LapsRemaining& p) { out.add("laps_remaining", p.laps, MetricUnit::laps); },
            [&](const LapTime& p) {
                // The sign is passed on as it stands; a positive delta is a slower lap, in line
                // with the tone above.
                lap_time_metrics(out, p.lap_time_ms, "off_reference_s", p.delta_present, p.delta_s);
            },
            [&](const LapPersonalBest& p) { lap_time_metrics(out, p.lap_time_ms, "gain_s", p.gain_present, p.gain_s); },
            [&](const LapTimeReport& p) {
                // Only the lap time is reported here. A missing record gives no metrics at all.
                if (p.record) lap_time_metrics(out, p.record->lap.lap_time_ms, {}, false, 0.0);
            },
            [&](const PositionChange& p) {
                // Without a current position there is nothing to report, so the list stays empty.
                if (p.current) out.add("class_position", p.current->class_position, MetricUnit::count);
            },
            [&](const FuelLaps& p) { out.add_finite("laps_left", p.laps_left, MetricUnit::laps); },
            [&](const OpponentPit& p) {
                out.add("opponent_count", static_cast<double>(p.cars.size()), MetricUnit::count);
            },
            [&](const FuelMargin& p) { out.add_finite("margin_litres", p.litres, MetricUnit::litres); },
            [&](const ClassGaps& p) {
                // Must come before the reading below, which dereferences the alert.
                if (!p.alert) return;
                const ClassGapValues gaps = class_gap_reading(*p.alert);
                // Each side is judged by itself, so a car with nobody ahead can still report the
                // gap behind.
                if (gaps.ahead_s) out.add_finite("gap_ahead_s", *gaps.ahead_s, MetricUnit::seconds);
                if (gaps.behind_s) out.add_finite("gap_behind_s", *gaps.behind_s, MetricUnit::seconds);
            },
            [&](const PaceDrop& p) {
                // Here laps says how many laps the finding rests on, so its unit is a count; the
                // run and progress payloads further down give distances in laps.
                out.add("laps", p.laps, MetricUnit::count);
                out.add_finite("loss_s", p.loss_s, MetricUnit::seconds);
                out.add_finite("baseline_s", p.baseline_s, MetricUnit::seconds);
                if (p.average_present) out.add_finite("ema_s", p.average_s, MetricUnit::seconds);
            },
            [&](const PaceConsistency& p) {
                if (p.sigma_present) out.add_finite("sigma_s", p.sigma_s, MetricUnit::seconds);
            },
            [&](const PaceDegradation& p) {
                // If the slope is not finite, the lap count stands alone.
                out.add_finite("slope", p.slope_s_per_lap, MetricUnit::seconds_per_lap);
                out.add("laps", p.laps, MetricUnit::count);
            },
            [&](const PaceOnTarget& p) { out.add_finite("vs_target_s", p.vs_target_s, MetricUnit::seconds); },
            [&](const BrakeVerdict& p) { brake_zone_metrics(out, p); },
            [&](const ProgramStageStart& p) {
                out.add("stage", p.stint, MetricUnit::count);
                out.add("attempt", p.attempt, MetricUnit::count);
                const MetricUnit unit = objective_value_unit(p.target.value_kind);
                // Form 2 gives no target, form 1 a range and any other form a single value. A form
                // 1 target with value 3 and upper 5 yields target 3 and target_high 5, both in the
                // unit of its value kind.
                if (p.target.form != 2) out.add_finite("target", p.target.value, unit);
                if (p.target.form == 1) out.add_finite("target_high", p.target.upper, unit);
            },
            [&](const ProgramObjectiveMet& p) {
                // The test for none matters because objective_value_unit answers seconds for that
                // kind, which would turn a value without meaning into a time.
                if (p.detail_present && p.value_kind != static_cast<std::uint8_t>(ObjectiveValueKind::none)) {
                    out.add_finite("value", p.value, objective_value_unit(p.value_kind));
                }
            },
            [&](const ProgramStageComplete& p) {
                out.add("met", p.perfect, MetricUnit::count);
                out.add("total", p.total, MetricUnit::count);
            },
            [&](const ProgramRunBroken& p) {
                // Unlike the met and total counts of a stage, both numbers are in laps, so they
                // can be compared directly.
                out.add("laps", p.laps, MetricUnit::laps);
                out.add("required", p.required, MetricUnit::laps);
            },
            [&](const ProgramProgress& p) {
                out.add("done", p.done, MetricUnit::laps);
                out.add("required", p.required, MetricUnit::laps);
            },
            [](const auto&) {},
        },
        payload);
    // No handler above adds more than four entries, so the limit of eight is not reached today; a
    // handler that grows past it would lose its last entries.
    return out.take();
}

}  // namespace zv::callouts
