/*
 * Finds the trace points around a fraction by binary search and interpolates linearly between
 * them.
 */
#include "programme_model/trace.hpp"

#include <algorithm>
#include <cmath>

namespace zv::programme_model {

namespace {
constexpr double kSameFraction = 1e-8;
constexpr double kWidestGap = 0.01;
}  // namespace

std::optional<double> value_at_fraction(std::span<const TracePoint> points, double fraction) {
    if (!std::isfinite(fraction) || fraction < 0 || fraction > 1 || points.empty()) return std::nullopt;
    const auto at = std::lower_bound(points.begin(), points.end(), fraction,
                                     [](const TracePoint& p, double f) { return p.fraction < f; });
    if (at == points.end()) return std::nullopt;
    // An exact hit needs no left neighbour, which is how the first point can be read at all.
    if (std::abs(at->fraction - fraction) < kSameFraction) return at->value;
    if (at == points.begin()) return std::nullopt;
    const auto& before = *(at - 1);
    const double gap = at->fraction - before.fraction;
    // Equal fractions would divide by zero below. With 60000 at 0.500 and 60400 at 0.504, fraction
    // 0.501 gives 60100.
    if (!(gap > 0) || gap > kWidestGap) return std::nullopt;
    return before.value + (fraction - before.fraction) * (at->value - before.value) / gap;
}

}  // namespace zv::programme_model
