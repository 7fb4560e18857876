/*
 * Times the sectors of a lap by noting when samples of lap fraction and session time pass each
 * boundary, then measuring between those crossings at the line. Boundaries have to be set first; a
 * restart opens a lap, samples advance it and the line call closes it. Once `broken` is set,
 * further samples are ignored and the lap yields invalid sectors until the next restart.
 */
#include "kernel/lap/sector_timer.hpp"

#include <cmath>
#include <limits>

namespace zv::kernel {

namespace {

constexpr double kSectorGapSeconds = 0.5;
constexpr double kSectorFractionJitter = 0.02;
// A first split point this close to 0 is the line itself.
constexpr double kSplitAtLine = 1e-9;

std::optional<std::uint32_t> sector_ms_between(const std::optional<double>& start, const std::optional<double>& end) {
    if (!start || !end) return std::nullopt;
    // Rounds to whole milliseconds: 12.3456 s to 45.6789 s gives 33333. The range checks precede
    // the cast because converting NaN, infinity or a value beyond 32 bits would be undefined.
    const double ms = std::round((*end - *start) * 1000.0);
    if (!std::isnormal(ms) || ms <= 0.0 || ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::optional<std::vector<double>> sector_boundaries(std::span<const double> split_points,
                                                     std::size_t max_boundaries) {
    std::vector<double> boundaries;
    boundaries.reserve(split_points.size() + 1);
    // {0.3, 0.7} becomes {0, 0.3, 0.7}. A NaN in front fails the comparison as well, gets a 0
    // before it and is then refused by the finite check.
    if (split_points.empty() || !(split_points.front() <= kSplitAtLine)) boundaries.push_back(0.0);
    boundaries.insert(boundaries.end(), split_points.begin(), split_points.end());
    if (boundaries.size() < 2 || boundaries.size() > max_boundaries) return std::nullopt;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        const double value = boundaries[i];
        if (!std::isfinite(value) || value < 0.0 || value >= 1.0) return std::nullopt;
        if (i > 0 && !(value > boundaries[i - 1])) return std::nullopt;
    }
    return boundaries;
}

std::optional<std::vector<double>> sector_start_fractions(const std::optional<std::vector<double>>& split_points) {
    if (!split_points) return std::nullopt;
    return sector_boundaries(*split_points, kMaxSectorBoundaries);
}

bool set_sector_boundaries(SectorTimer& timer, const std::optional<std::vector<double>>& boundaries) {
    const std::vector<double> next = boundaries.value_or(std::vector<double>{});
    // Equal boundaries leave the lap untouched, so repeated calls with the same list do not void
    // it.
    if (next == timer.boundaries) return false;
    timer.boundaries = next;
    timer.crossings.assign(next.size(), std::nullopt);
    timer.previous.reset();
    timer.broken = true;
    return true;
}

void void_sector_timing(SectorTimer& timer) {
    timer.broken = true;
    timer.previous.reset();
}

void restart_sector_timer(SectorTimer& timer, std::optional<double> line_time) {
    timer.crossings.assign(timer.boundaries.size(), std::nullopt);
    timer.broken = false;
    timer.previous.reset();
    if (line_time && !timer.crossings.empty()) {
        timer.crossings.front() = *line_time;
        // Starting from fraction 0 at the line lets a boundary that lies before the first sample
        // still be interpolated.
        timer.previous = std::pair(0.0, *line_time);
    }
}

void advance_sector_timer(SectorTimer& timer, double fraction, double session_time, bool in_pit, bool stale) {
    if (timer.boundaries.empty() || timer.broken) return;
    if (in_pit || stale) {
        timer.broken = true;
        return;
    }
    if (!timer.previous) {
        timer.previous = std::pair(fraction, session_time);
        return;
    }
    const auto [before_fraction, before_time] = *timer.previous;
    if (session_time < before_time || session_time - before_time > kSectorGapSeconds) {
        timer.broken = true;
        return;
    }
    // A step back of up to 0.02 is skipped without moving `previous`: after 0.400, a sample at
    // 0.395 is ignored and one at 0.370 voids the lap.
    if (fraction < before_fraction) {
        if (before_fraction - fraction > kSectorFractionJitter) timer.broken = true;
        return;
    }
    for (std::size_t i = 1; i < timer.boundaries.size(); ++i) {
        const double boundary = timer.boundaries[i];
        // A boundary counts when it lies after the earlier fraction and at or before this one, so
        // equal fractions match none and the division below cannot be by zero. Boundary 0.5
        // between 0.498 at 40.0 s and 0.502 at 40.1 s gives 40.05 s.
        if (timer.crossings[i] || !(boundary > before_fraction) || boundary > fraction) continue;
        timer.crossings[i] =
            before_time + (boundary - before_fraction) / (fraction - before_fraction) * (session_time - before_time);
    }
    timer.previous = std::pair(fraction, session_time);
}

std::optional<std::vector<SectorTime>> sector_times_at_line(SectorTimer& timer, double line_time) {
    if (timer.boundaries.empty()) return std::nullopt;
    std::vector<SectorTime> times(timer.boundaries.size());
    if (timer.broken) return times;
    // Boundaries the last frames did not reach are passed at the line.
    if (timer.previous && timer.previous->first < 1.0 && line_time - timer.previous->second <= kSectorGapSeconds) {
        // Boundaries filled here share the line's time, so a sector starting at one of them lasts
        // 0 ms and stays invalid.
        for (std::size_t i = 1; i < timer.crossings.size(); ++i) {
            if (!timer.crossings[i]) timer.crossings[i] = line_time;
        }
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::optional<double> end = i + 1 < timer.crossings.size() ? timer.crossings[i + 1] : line_time;
        if (const auto ms = sector_ms_between(timer.crossings[i], end)) times[i] = SectorTime{true, *ms};
    }
    return times;
}

std::optional<std::vector<std::uint32_t>> valid_sector_ms(const std::optional<std::vector<SectorTime>>& times) {
    if (!times || times->empty()) return std::nullopt;
    std::vector<std::uint32_t> out;
    out.reserve(times->size());
    for (const SectorTime& time : *times) {
        if (!time.valid) return std::nullopt;
        out.push_back(time.ms);
    }
    return out;
}

}  // namespace zv::kernel
