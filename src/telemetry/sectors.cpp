/*
 * Splits the time of a lap over the track's sectors by walking neighbouring samples and finding
 * which sector starts lie between them. Each crossing closes the current sector and opens the next
 * at the same session time, so no time falls between two sectors. The total is then matched to the
 * given lap time when the two are close, and sectors without a time are left out of the result.
 */
#include "telemetry/sectors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "telemetry/lap_math.hpp"

namespace zv::telemetry {

namespace {

constexpr double kWrapFrom = 0.9;
constexpr double kWrapTo = 0.1;
constexpr std::int64_t kReconcileToleranceMs = 200;

struct SectorClock {
    std::optional<double> started;
    std::optional<std::uint32_t> time_ms;

    // Adds to the time already held, because the walk can return to a sector, as when it passes
    // into sector 0 again before the samples end. A sector never entered stays without a time.
    void close_at(double t) {
        if (!started) return;
        time_ms = lap_math::saturating_add(time_ms.value_or(0), lap_math::to_ms(t - *started));
    }
};

}  // namespace

std::vector<SectorTime> compute_sector_times(std::span<const LapSample> samples,
                                             std::span<const SectorBoundary> boundaries, std::uint32_t lap_time_ms) {
    if (samples.empty() || boundaries.empty()) return {};

    // Session information is outside input: a start that is not a number sorts
    // last instead of breaking the ordering.
    std::vector<double> starts;
    starts.reserve(boundaries.size());
    for (const auto& b : boundaries) starts.push_back(b.start_pct);
    std::stable_sort(starts.begin(), starts.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });

    const std::size_t count = starts.size();
    std::vector<SectorClock> sectors(count);
    std::size_t current = 0;
    sectors[0].started = samples.front().session_time;

    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double p = samples[i - 1].lap_dist_pct;
        const double u = samples[i].lap_dist_pct;
        const double t = samples[i].session_time;
        // One step may pass several boundaries, but never more than a lap's worth.
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t next = current + 1 == count ? 0 : current + 1;
            const double b = starts[next];
            const bool wraps = p > kWrapFrom && b < kWrapTo && u < kWrapTo;
            // Outside the wrap case a start must lie after p and at or before u, so a sample
            // exactly on it counts once: with b = 0.5 the step 0.49 to 0.5 crosses, and 0.5 to
            // 0.51 does not. A NaN start fails both tests and ends the walk there.
            if (!wraps && !(p < b && b <= u)) break;
            sectors[current].close_at(t);
            sectors[next].started = t;
            current = next;
        }
    }
    sectors[current].close_at(samples.back().session_time);

    const bool all_timed =
        std::all_of(sectors.begin(), sectors.end(), [](const SectorClock& s) { return s.time_ms.has_value(); });
    if (all_timed) {
        std::int64_t sum = 0;
        for (const auto& s : sectors) sum += *s.time_ms;
        // With a lap time of 90000 ms and a sum of 89950, the last sector visited gains 50 ms. The
        // subtraction is signed 64-bit, so a sum above the lap time gives a negative difference.
        const std::int64_t diff = std::int64_t{lap_time_ms} - sum;
        const std::int64_t adjusted = std::int64_t{*sectors[current].time_ms} + diff;
        if (std::llabs(diff) <= kReconcileToleranceMs && adjusted > 0) {
            sectors[current].time_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(adjusted, 4294967295));
        }
    }

    std::vector<SectorTime> out;
    for (std::size_t k = 0; k < count; ++k) {
        if (sectors[k].time_ms) out.push_back({static_cast<std::uint32_t>(k), *sectors[k].time_ms});
    }
    return out;
}

}  // namespace zv::telemetry
