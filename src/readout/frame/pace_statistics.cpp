/*
 * Turns the recorded laps into one PaceSnapshot. A single pass picks the eligible laps, keeps the
 * session's best and count over all stints, and gathers the current stint's times and regression
 * points in the scratch lists. The averages, spreads, trend and degradation fit are then worked
 * out from those lists, and the target gap and projection build on the moving average, so it has
 * to be set before them. A figure that cannot be formed is stored as absent with a reason, never
 * as a zero.
 */
#include "readout/frame/pace_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_pace.hpp"

namespace zv::readout {

namespace {

// A change in spread has to pass both limits, the relative one and the one in seconds, before it
// earns a verdict other than steady.
constexpr double kVerdictRelativeChange = 0.3;
constexpr double kVerdictMinimumChangeS = 0.1;
constexpr std::size_t kStintStartLaps = 3;

MeasuredNumber derived_or_insufficient(std::optional<double> value) {
    // A value that is not finite is reported the same way as a missing one, as too few laps.
    if (!value || !std::isfinite(*value)) return MeasuredNumber::absent(AbsentReason::insufficient_laps);
    return MeasuredNumber::derived(*value);
}

std::optional<double> mean_of(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// The smallest value under the total order of floating-point values.
std::optional<double> least(std::span<const double> values) {
    // With a plain less-than, a NaN in first place would never be replaced; strong_order ranks
    // every value, so the result does not depend on the order of the laps.
    std::optional<double> best;
    for (const double v : values) {
        if (!best || std::strong_order(v, *best) < 0) best = v;
    }
    return best;
}

void consistency(PaceSnapshot& out, std::span<const double> laps, std::size_t window) {
    const std::size_t n = laps.size();
    // Two full windows are needed, and six laps at least: a window of 5 needs 10 laps, a window of
    // 2 needs 6. This also keeps the unsigned subtractions below from wrapping.
    if (n < std::max<std::size_t>(6, 2 * window)) {
        out.consistency_trend = MeasuredNumber::absent(AbsentReason::insufficient_laps);
        out.consistency_verdict = ConsistencyVerdict::unknown;
        return;
    }
    // The two windows adjoin without overlapping. With 12 laps and a window of 5, the current one
    // covers indexes 7 to 11 and the earlier one 2 to 6.
    const auto current = kernel::sample_sd(laps.subspan(n - window, window));
    const auto earlier = kernel::sample_sd(laps.subspan(n - 2 * window, window));
    // The earlier spread is the divisor below, so zero is turned away here; the negated comparison
    // also catches NaN.
    if (!current || !earlier || !(*earlier > 0.0)) {
        out.consistency_trend = MeasuredNumber::absent(AbsentReason::unavailable);
        out.consistency_verdict = ConsistencyVerdict::unknown;
        return;
    }
    const double diff = *current - *earlier;
    const double rel = diff / *earlier;
    out.consistency_trend = derived_or_insufficient(rel);
    // A spread going from 0.50 to 0.30 s changes by -0.20 s and -40%, which is improving. From
    // 0.20 to 0.12 s is also -40%, but just 0.08 s, so it stays steady.
    const bool large = std::fabs(diff) > kVerdictMinimumChangeS;
    if (rel < -kVerdictRelativeChange && large) {
        out.consistency_verdict = ConsistencyVerdict::improving;
    } else if (rel > kVerdictRelativeChange && large) {
        out.consistency_verdict = ConsistencyVerdict::worsening;
    } else {
        out.consistency_verdict = ConsistencyVerdict::steady;
    }
}

void target(PaceSnapshot& out, const PaceStatisticsInput& input) {
    // Manual comes before objective, and objective before reference. A manual or objective target
    // that is not finite is passed over, and the next source gets its turn.
    if (input.manual_target_s && std::isfinite(*input.manual_target_s)) {
        out.target_s = MeasuredNumber::measured(*input.manual_target_s);
        out.target_source = TargetSource::manual;
    } else if (input.objective_target_s && std::isfinite(*input.objective_target_s)) {
        out.target_s = MeasuredNumber::measured(*input.objective_target_s);
        out.target_source = TargetSource::objective;
    } else if (input.reference_percent && input.reference_lap_s) {
        // The percentage is added to the reference lap: 2 percent on 90.0 s gives a target of 91.8
        // s.
        out.target_s = MeasuredNumber::derived(*input.reference_lap_s * (1.0 + *input.reference_percent / 100.0));
        out.target_source = TargetSource::reference;
    } else {
        out.target_s = MeasuredNumber::absent(AbsentReason::not_published);
        return;
    }
    if (!out.ema_s.present()) {
        out.vs_target_s = MeasuredNumber::absent(AbsentReason::insufficient_laps);
        return;
    }
    // Positive when the moving average is slower than the target.
    const double gap = out.ema_s.value - out.target_s.value;
    out.vs_target_s = std::isfinite(gap) ? MeasuredNumber::derived(gap) : MeasuredNumber::absent(AbsentReason::unavailable);
}

void projection(PaceSnapshot& out, const PaceStatisticsInput& input, const std::optional<kernel::SlopeFit>& fit) {
    if (!input.laps_horizon) {
        out.projected_race_pace_s = MeasuredNumber::absent(AbsentReason::not_published);
        return;
    }
    if (!out.ema_s.present()) {
        out.projected_race_pace_s = MeasuredNumber::absent(AbsentReason::insufficient_laps);
        return;
    }
    // Under linear degradation the mean lap over the next laps sits half way along them.
    if (fit && std::fabs(fit->slope) > fit->standard_error) {
        const double horizon = static_cast<double>(*input.laps_horizon);
        // With an average of 90.0 s, a slope of 0.1 s per lap and 10 laps to go, this gives 90.0 +
        // 0.1 * 11 * 0.5 = 90.55 s. A slope no larger than its standard error takes the flat
        // branch instead.
        out.projected_race_pace_s = MeasuredNumber::estimated(out.ema_s.value + fit->slope * (horizon + 1.0) * 0.5);
        out.projection_kind = ProjectionKind::slope;
    } else {
        out.projected_race_pace_s = MeasuredNumber::estimated(out.ema_s.value);
        out.projection_kind = ProjectionKind::flat;
    }
}

void listed_laps(PaceSnapshot& out, std::span<const PaceLapRecord> records, std::uint64_t wanted) {
    // Walks back from the newest record so that the limit drops the oldest laps, then the list is
    // reversed to run oldest first. Neither stint nor status is filtered, so outliers, excluded
    // laps and earlier stints can appear.
    for (auto it = records.rbegin(); it != records.rend() && out.laps.size() < wanted; ++it) {
        if (it->kind != kListedPaceRecord) continue;
        out.laps.push_back(PaceLap{it->lap_number, kernel::clamp_milliseconds(it->lap_time_s), it->status, it->exclusion});
    }
    std::reverse(out.laps.begin(), out.laps.end());
}

}  // namespace

PaceSnapshot compute_pace_statistics(const PaceStatisticsInput& input, PaceScratch& scratch) {
    PaceSnapshot out;
    // A window of 0 is raised to 1, so the figures below always cover at least one lap when there
    // is one.
    const std::size_t window = std::max<std::uint8_t>(input.window, 1);
    scratch.times.clear();
    scratch.points.clear();
    std::uint32_t session_eligible = 0;
    std::optional<double> best_session;
    for (const PaceLapRecord& record : input.records) {
        if (record.status != PaceLapStatus::eligible) continue;
        ++session_eligible;
        if (!best_session || record.lap_time_s < *best_session) best_session = record.lap_time_s;
        // Comes after the session count and best are updated, so those two span all stints while
        // the lists hold just the current one.
        if (record.stint_id != input.current_stint) continue;
        scratch.times.push_back(record.lap_time_s);
        scratch.points.emplace_back(static_cast<double>(record.regression_lap), record.lap_time_s);
    }
    // A view into the scratch list, which must not grow or be cleared while the figures below
    // still read it.
    const std::span<const double> laps = scratch.times;
    const std::size_t n = laps.size();

    out.session_eligible_laps = session_eligible;
    out.best_session_s = best_session ? MeasuredNumber::measured(*best_session)
                                      : MeasuredNumber::absent(AbsentReason::insufficient_laps);
    out.ema_s = derived_or_insufficient(kernel::pace_ema(laps, static_cast<std::uint8_t>(window)));

    // The last `window` laps, or all of them if there are fewer: 8 laps with a window of 5 start
    // at index 3.
    const std::size_t start = n > window ? n - window : 0;
    out.mean_s = n > 1 ? derived_or_insufficient(mean_of(laps.subspan(start)))
                       : MeasuredNumber::absent(AbsentReason::insufficient_laps);
    const auto sigma = n - start >= 3 ? kernel::sample_sd(laps.subspan(start)) : std::nullopt;
    out.sigma_s = derived_or_insufficient(sigma);
    // The same spread one lap earlier.
    std::optional<double> sigma_before;
    if (n >= 1) {
        // The window as it stood before the newest lap. With 8 laps and a window of 5 it covers
        // indexes 2 to 6, against 3 to 7 for the current spread. The check on n keeps n - 1 from
        // wrapping.
        const std::size_t before_start = n - 1 > window ? n - 1 - window : 0;
        if (n - 1 - before_start >= 3) sigma_before = kernel::sample_sd(laps.subspan(before_start, n - 1 - before_start));
    }
    out.sigma_change_s = sigma && sigma_before ? derived_or_insufficient(*sigma - *sigma_before)
                                               : MeasuredNumber::absent(AbsentReason::insufficient_laps);
    consistency(out, laps, window);

    out.stint_start_s = n >= kStintStartLaps ? derived_or_insufficient(mean_of(laps.first(kStintStartLaps)))
                                             : MeasuredNumber::absent(AbsentReason::insufficient_laps);
    // A fourth lap is required because the start figure already takes up the first three.
    out.trend_vs_start_s = n >= 4 && out.ema_s.present() && out.stint_start_s.present()
                               ? derived_or_insufficient(out.ema_s.value - out.stint_start_s.value)
                               : MeasuredNumber::absent(AbsentReason::insufficient_laps);
    if (n == 0) {
        out.last_s = MeasuredNumber::absent(AbsentReason::insufficient_laps);
        out.best_stint_s = MeasuredNumber::absent(AbsentReason::insufficient_laps);
    } else {
        out.last_s = MeasuredNumber::measured(laps.back());
        out.best_stint_s = MeasuredNumber::measured(*least(laps));
    }

    std::optional<kernel::SlopeFit> fit = kernel::slope_fit(scratch.points);
    // The fit is dropped whole if either number is not finite, so slope and error go absent
    // together and the projection falls back to flat.
    if (fit && !(std::isfinite(fit->slope) && std::isfinite(fit->standard_error))) fit.reset();
    out.deg_slope_s_per_lap = derived_or_insufficient(fit ? std::optional(fit->slope) : std::nullopt);
    out.deg_slope_se_s_per_lap = derived_or_insufficient(fit ? std::optional(fit->standard_error) : std::nullopt);

    target(out, input);
    projection(out, input, fit);

    if (n == 0) {
        // Three closed laps without an eligible one change the state from measuring to no clean
        // laps.
        out.state = input.stint_closed_laps >= 3 ? PaceState::no_clean_laps_since_stint : PaceState::measuring;
    } else {
        out.state = n == 1 ? PaceState::measuring : PaceState::ready;
    }
    out.stint = input.current_stint;
    out.stint_eligible_laps = static_cast<std::uint32_t>(n);
    out.stint_closed_laps = input.stint_closed_laps;
    out.window_n = input.window;
    listed_laps(out, input.records, input.listed_laps);
    out.previous_stints.assign(input.previous_stints.begin(), input.previous_stints.end());
    return out;
}

}  // namespace zv::readout
