#pragma once

// Small numeric rules shared by the lap algorithms: the sample-rate default,
// sample counts from durations, millisecond rounding, lap positions on the
// circle, threshold runs, and NaN-tolerant folds. Header-only so the inner
// loops stay inlined.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::telemetry {

// Inclusive sample-index range of one run.
struct SampleRange {
    std::size_t first = 0;
    std::size_t last = 0;

    bool operator==(const SampleRange&) const = default;
};

namespace lap_math {

inline constexpr double kGravity = 9.81;
inline constexpr double kDefaultSampleRate = 60.0;
// Yaw rate (rad/s) from which a car counts as rotating into a corner.
inline constexpr float kRotationYawRate = 0.05F;

inline double effective_rate(double rate) { return std::isfinite(rate) && rate > 0.0 ? rate : kDefaultSampleRate; }

// round(count), at least 1. Counts from absurd sample rates are capped far above
// any lap's sample count instead of overflowing the conversion.
inline std::size_t count_at_least_one(double count) {
    const double n = std::round(count);
    if (!(n >= 1.0)) return 1;
    if (n >= 1e15) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(n);
}

// round(seconds × rate) samples, at least 1.
inline std::size_t samples_for(double seconds, double rate) {
    return count_at_least_one(seconds * effective_rate(rate));
}

// round(max(seconds × 1000, 0)), halves away from zero, clamped to 32 bits.
// NaN counts as 0, +inf as the maximum.
inline std::uint32_t to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0)) return 0;
    const double r = std::round(ms);
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

template <class T>
T saturating_count(std::size_t n) {
    return n > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(n);
}

// `part` of `whole` samples in percent (0..100); `whole` is never 0 here.
inline float percent_of(std::size_t part, std::size_t whole) {
    return static_cast<float>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// Distance of two lap fractions with the start/finish line taken into account.
inline double circular_distance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::min(d, 1.0 - d);
}

// `x` moved by whole laps to the side of `ref` nearest it; unchanged when it
// already lies within half a lap of `ref`.
inline double unwrap_near(double x, double ref) {
    const double laps = std::round(x - ref);
    return laps == 0.0 ? x : x - laps;
}

// Mean and sample standard deviation of lap positions taken on the circle: every
// value is unwrapped next to the first one, so a group on both sides of the
// start/finish line averages next to the line and not mid-lap. A group that does
// not straddle the line gets exactly its plain arithmetic mean.
struct PositionStats {
    double mean = 0.0;
    double std_dev = 0.0;
};

template <class Range, class Proj>
PositionStats lap_position_stats(const Range& items, Proj position) {
    PositionStats out;
    std::size_t n = 0;
    double ref = 0.0;
    double sum = 0.0;
    bool shifted = false;
    for (const auto& item : items) {
        const double x = position(item);
        if (n == 0) ref = x;
        const double u = unwrap_near(x, ref);
        shifted = shifted || u != x;
        sum += u;
        ++n;
    }
    if (n == 0) return out;
    const double mean = sum / static_cast<double>(n);
    if (n >= 2) {
        double sq = 0.0;
        for (const auto& item : items) {
            const double d = unwrap_near(position(item), ref) - mean;
            sq += d * d;
        }
        out.std_dev = std::sqrt(sq / static_cast<double>(n - 1));
    }
    out.mean = shifted ? mean - std::floor(mean) : mean;
    return out;
}

// Arithmetic mean over the items, 0 when there are none.
template <class Range, class Proj>
double mean_of(const Range& items, Proj value) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& item : items) {
        sum += value(item);
        ++n;
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

// Sample standard deviation (n − 1), 0 for fewer than two items.
template <class Range, class Proj>
double sample_std_dev(const Range& items, Proj value) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& item : items) ++n;
    if (n < 2) return 0.0;
    const double mean = mean_of(items, value);
    double sq = 0.0;
    for (const auto& item : items) {
        const double d = value(item) - mean;
        sq += d * d;
    }
    return std::sqrt(sq / static_cast<double>(n - 1));
}

// Folds that let a NaN lose against any number, so one bad sample does not
// swallow the extreme of a whole lap. `take_ties` keeps the later of equals.
inline bool beats_max(float candidate, float held, bool take_ties) {
    if (std::isnan(held)) return !std::isnan(candidate);
    return take_ties ? candidate >= held : candidate > held;
}
inline bool beats_min(float candidate, float held) {
    if (std::isnan(held)) return !std::isnan(candidate);
    return candidate < held;
}

// Runs of consecutive indices in [0, n) for which `inside(i)` holds, a run still
// open at the end closing there; a run whose first index lies at most
// `max_gap` after the previous run's last index extends that run.
template <class Pred>
std::vector<SampleRange> joined_runs(std::size_t n, Pred inside, std::size_t max_gap) {
    std::vector<SampleRange> runs;
    std::size_t i = 0;
    while (i < n) {
        if (!inside(i)) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i + 1 < n && inside(i + 1)) ++i;
        if (!runs.empty() && first - runs.back().last <= max_gap) {
            runs.back().last = i;
        } else {
            runs.push_back({first, i});
        }
        ++i;
    }
    return runs;
}

}  // namespace lap_math
}  // namespace zv::telemetry
