#include "kernel/lap/live_pace.hpp"

#include <algorithm>
#include <cmath>

namespace zv::kernel {

std::optional<double> pace_ema(std::span<const double> values, std::uint8_t span) {
    if (values.size() < 2) return std::nullopt;
    if (span == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t seed_count = std::min<std::size_t>({span, 3, values.size()});
    double e = 0.0;
    for (std::size_t i = 0; i < seed_count; ++i) e += values[i];
    e /= static_cast<double>(seed_count);
    if (values.size() <= std::min<std::size_t>(span, 3)) return e;
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    for (std::size_t i = seed_count; i < values.size(); ++i) e = alpha * values[i] + (1.0 - alpha) * e;
    return e;
}

double median(std::span<const double> sorted) {
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

std::optional<double> sample_sd(std::span<const double> values) {
    if (values.size() < 2) return std::nullopt;
    double mean = 0.0;
    for (const double x : values) mean += x;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double x : values) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

std::optional<SlopeFit> slope_fit(std::span<const std::pair<double, double>> points) {
    const std::size_t n = points.size();
    if (n < 5) return std::nullopt;
    double mean_x = 0.0;
    double mean_y = 0.0;
    for (const auto& [x, y] : points) {
        mean_x += x;
        mean_y += y;
    }
    mean_x /= static_cast<double>(n);
    mean_y /= static_cast<double>(n);
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& [x, y] : points) {
        sxx += (x - mean_x) * (x - mean_x);
        sxy += (x - mean_x) * (y - mean_y);
    }
    if (!(sxx > 0.0)) return std::nullopt;
    const double slope = sxy / sxx;
    const double intercept = mean_y - slope * mean_x;
    double residuals = 0.0;
    for (const auto& [x, y] : points) {
        const double r = y - (intercept + slope * x);
        residuals += r * r;
    }
    return SlopeFit{slope, std::sqrt(residuals / static_cast<double>(n - 2) / sxx)};
}

}  // namespace zv::kernel
