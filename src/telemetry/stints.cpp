/*
 * Groups a session's laps into stints by the pause between them and computes lap time and corner
 * statistics for each stint. Building a stint records only lap numbers and times; the summary step
 * finds the full laps again through indexes from lap number to lap. There are two indexes, because
 * lap time figures and corner figures accept different laps. The indexes and the lists picked from
 * them hold pointers into the caller's laps, which must stay in place until the summaries are
 * done.
 */
#include "telemetry/stints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/log_fmt.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::telemetry {

namespace {

using namespace lap_math;

constexpr double kStintGap = 45.0;  // seconds

using core::log::logger;

using LapIndex = std::unordered_map<std::uint32_t, const LapIntelligenceInput*>;

// The first lap of each number that satisfies `fits`.
template <class Fits>
LapIndex first_laps(std::span<const LapIntelligenceInput> laps, Fits fits) {
    LapIndex index;
    for (const auto& lap : laps) {
        // try_emplace leaves an existing entry alone, which is what makes the first fitting lap of
        // a number win.
        if (fits(lap)) index.try_emplace(lap.lap_number, &lap);
    }
    return index;
}

// Keeps the stint's lap order, which the trend relies on, and skips numbers whose lap did not pass
// the index's test.
std::vector<const LapIntelligenceInput*> pick(const LapIndex& index, const Stint& stint) {
    std::vector<const LapIntelligenceInput*> out;
    for (const auto number : stint.lap_numbers) {
        if (const auto it = index.find(number); it != index.end()) out.push_back(it->second);
    }
    return out;
}

// Share of the braking distance spent trail braking, in percent: 0.03 initial and 0.01 trailing
// give 25. The two distances must not add up to zero, so callers filter such zones out first.
double trail_score(const BrakingZone& z) {
    return z.trail_brake_dist_pct / (double{z.initial_brake_dist_pct} + z.trail_brake_dist_pct) * 100.0;
}

// Averages corner `k` over the laps, matching corners by their position in each lap's list. A lap
// with fewer corners is left out of this corner's figures but still counts for earlier ones.
StintCornerAverages corner_averages(const std::vector<const LapIntelligenceInput*>& corner_laps, std::size_t k) {
    struct Taken {
        const LapCorner* corner;
        // Kept beside the corner because its braking zone index refers to the zones of that same
        // lap.
        const LapIntelligenceInput* lap;
    };
    std::vector<Taken> taken;
    for (const auto* lap : corner_laps) {
        if (k < lap->analysis.corners.size()) taken.push_back({&lap->analysis.corners[k], lap});
    }
    const auto corner_mean = [&](auto field) {
        return static_cast<float>(mean_of(taken, [&](const Taken& t) { return double(t.corner->*field); }));
    };

    StintCornerAverages out;
    out.corner_index = saturating_count<std::uint16_t>(k);
    out.avg_entry_speed = corner_mean(&LapCorner::entry_speed);
    out.avg_apex_speed = corner_mean(&LapCorner::apex_speed);
    out.avg_exit_speed = corner_mean(&LapCorner::exit_speed);
    out.avg_max_lat_g = corner_mean(&LapCorner::max_lateral_g);
    out.avg_steering_corrections = corner_mean(&LapCorner::steering_corrections);
    out.avg_abs_pct = corner_mean(&LapCorner::abs_activation_pct);

    double tc_sum = 0.0;
    std::size_t tc_count = 0;
    std::vector<const BrakingZone*> zones;
    for (const auto& t : taken) {
        // Laps without a value are left out of the divisor too: 10, absent and 20 average to 15.
        // If no lap has one, the average stays absent instead of becoming 0.
        if (t.corner->tc_activation_pct) {
            tc_sum += *t.corner->tc_activation_pct;
            ++tc_count;
        }
        if (!t.corner->braking_zone_index) continue;
        const auto& lap_zones = t.lap->analysis.zones;
        // The corner's index is compared with zone numbers, not used as a position in the list. A
        // corner whose zone is not found adds nothing to the brake figures.
        const auto z = std::find_if(lap_zones.begin(), lap_zones.end(), [&](const BrakingZone& x) {
            return x.zone_number == *t.corner->braking_zone_index;
        });
        if (z != lap_zones.end()) zones.push_back(&*z);
    }
    if (tc_count > 0) out.avg_tc_pct = static_cast<float>(tc_sum / static_cast<double>(tc_count));

    // Brake points of a corner on the start/finish line spread over both sides
    // of it; their spread is taken on the circle.
    out.brake_point_std_dev = static_cast<float>(
        lap_position_stats(zones, [](const BrakingZone* z) { return double{z->start_dist_pct}; }).std_dev);
    out.avg_peak_brake = static_cast<float>(mean_of(zones, [](const BrakingZone* z) { return double{z->max_brake}; }));
    std::vector<const BrakingZone*> scored;
    // Keeps the divisor in trail_score above zero; a NaN sum fails the comparison and is dropped
    // as well.
    std::copy_if(zones.begin(), zones.end(), std::back_inserter(scored), [](const BrakingZone* z) {
        return double{z->initial_brake_dist_pct} + z->trail_brake_dist_pct > 0.0;
    });
    out.avg_trail_brake_score =
        static_cast<float>(mean_of(scored, [](const BrakingZone* z) { return trail_score(*z); }));
    return out;
}

// Least-squares slope of lap time over lap position, in seconds per lap.
float improvement_trend(const std::vector<const LapIntelligenceInput*>& timed) {
    // x is the position among the timed laps, not the lap number, so a skipped lap leaves no gap.
    // Times of 91000, 90500 and 90000 ms give (3 * 270500 - 3 * 271500) / 6 = -500 ms, so -0.5 s
    // per lap. Fewer than three laps count as no trend.
    if (timed.size() < 3) return 0.0F;
    const auto n = static_cast<double>(timed.size());
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < timed.size(); ++i) {
        const auto x = static_cast<double>(i);
        const auto y = static_cast<double>(timed[i]->lap_time_ms);
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
    }
    const double denominator = n * sxx - sx * sx;
    if (std::fabs(denominator) < std::numeric_limits<double>::epsilon()) return 0.0F;
    return static_cast<float>((n * sxy - sx * sy) / denominator / 1000.0);
}

StintSummary summarize(const Stint& stint, const LapIndex& timed_laps, const LapIndex& corner_laps_index) {
    StintSummary out;
    out.stint_number = stint.stint_number;
    const auto timed = pick(timed_laps, stint);
    out.valid_laps_used = saturating_count<std::uint16_t>(timed.size());

    if (!timed.empty()) {
        const auto lap_time = [](const LapIntelligenceInput* l) { return l->lap_time_ms; };
        std::optional<std::uint32_t> best_clean;
        std::uint32_t best = lap_time(timed.front());
        for (const auto* l : timed) {
            best = std::min(best, l->lap_time_ms);
            // Laps passing this test take precedence over faster ones that fail it: 90500 passing
            // and 90000 failing give a best of 90500. The overall best is used only when no lap
            // passes.
            if (l->sim_clean != 0) best_clean = std::min(best_clean.value_or(l->lap_time_ms), l->lap_time_ms);
        }
        out.best_lap_ms = best_clean.value_or(best);
        const double mean = mean_of(timed, [&](const LapIntelligenceInput* l) { return double(lap_time(l)); });
        // Capped at the largest 32-bit value before the cast, since converting a larger double
        // would be undefined.
        out.avg_lap_ms = static_cast<std::uint32_t>(std::min(std::round(mean), 4294967295.0));
        out.lap_time_std_dev_ms = static_cast<float>(
            sample_std_dev(timed, [&](const LapIntelligenceInput* l) { return double(lap_time(l)); }));
        if (mean != 0.0) {
            // Falls from 100 to 0 as the spread grows to a tenth of the mean: 900 ms on a mean of
            // 90000 gives 90. Larger spreads are held at 0.
            out.consistency_score =
                static_cast<float>(std::clamp((1.0 - 10.0 * out.lap_time_std_dev_ms / mean) * 100.0, 0.0, 100.0));
        }
        out.improvement_trend = improvement_trend(timed);
    }

    const auto corner_laps = pick(corner_laps_index, stint);
    if (!corner_laps.empty()) {
        // The first lap with corners sets how many corners are reported; further corners on later
        // laps are not averaged.
        const std::size_t corners = corner_laps.front()->analysis.corners.size();
        for (std::size_t k = 0; k < corners; ++k) out.corner_metrics.push_back(corner_averages(corner_laps, k));
    }
    return out;
}

}  // namespace

std::vector<Stint> build_stints(std::span<const LapIntelligenceInput> laps) {
    std::vector<Stint> stints;
    for (std::size_t i = 0; i < laps.size(); ++i) {
        const auto& lap = laps[i];
        // The first lap opens a stint, which also keeps laps[i - 1] in range and stints.back()
        // valid. The pause must exceed the limit: after an end at 1000 s, a start at 1045 stays in
        // the stint and one at 1046 opens a new one.
        if (i == 0 || lap.start_time - laps[i - 1].end_time > kStintGap) {
            Stint s;
            s.start_time = lap.start_time;
            s.stint_number = saturating_count<std::uint16_t>(stints.size() + 1);
            stints.push_back(std::move(s));
        }
        Stint& s = stints.back();
        s.lap_numbers.push_back(lap.lap_number);
        s.lap_times.push_back(lap.lap_time_ms);
        s.end_time = lap.end_time;
        s.lap_count = saturating_count<std::uint16_t>(s.lap_numbers.size());
        // Widened before adding, so the sum cannot wrap in 16 bits before it is narrowed again.
        if (lap.is_valid) s.valid_count = saturating_count<std::uint16_t>(std::size_t{s.valid_count} + 1);
    }
    return stints;
}

std::vector<StintSummary> summarize_stints(std::span<const LapIntelligenceInput> laps,
                                           const std::vector<Stint>& stints) {
    // Both indexes cover the whole session and are built once for all stints. A lap without a lap
    // time can still supply corner figures.
    const auto timed =
        first_laps(laps, [](const LapIntelligenceInput& l) { return l.counts_as_valid() && l.lap_time_ms != 0; });
    const auto cornered = first_laps(laps, [](const LapIntelligenceInput& l) { return l.is_valid && l.has_corners; });
    std::vector<StintSummary> out;
    out.reserve(stints.size());
    for (const auto& stint : stints) {
        out.push_back(summarize(stint, timed, cornered));
        const auto& s = out.back();
        logger<"telemetry::stints">()->debug("[intelligence] Stint {}: laps {}-{}, best={}ms, consistency={:.1f}%, trend={:.2f}s/lap",
                        s.stint_number, stint.lap_numbers.empty() ? 0 : stint.lap_numbers.front(),
                        stint.lap_numbers.empty() ? 0 : stint.lap_numbers.back(), s.best_lap_ms, s.consistency_score,
                        s.improvement_trend);
    }
    return out;
}

}  // namespace zv::telemetry
