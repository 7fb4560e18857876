#include "files/stint_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace zv::files {

std::string lap_time_text(double milliseconds) {
    const double seconds = milliseconds / 1000.0;
    const double minutes = std::clamp(std::floor(seconds / 60.0), 0.0, 4'294'967'295.0);
    return fmt::format("{}:{:06.3f}", static_cast<std::uint64_t>(minutes), seconds - 60.0 * minutes);
}

std::string stint_report_text(const telemetry::Stint& stint, const telemetry::StintSummary& summary) {
    const std::uint32_t first = stint.lap_numbers.empty() ? 0 : stint.lap_numbers.front();
    const std::uint32_t last = stint.lap_numbers.empty() ? 0 : stint.lap_numbers.back();
    const float trend = summary.improvement_trend;
    return fmt::format("Stint {}: Laps {}-{} | Best: {} | Avg: {} | Consistency: {:.1f}%\nTrend: {} ({:.2f}s/lap)",
                       stint.stint_number, first, last, lap_time_text(summary.best_lap_ms),
                       lap_time_text(summary.avg_lap_ms), summary.consistency_score,
                       trend < 0.0F ? "Improving" : "Declining", std::fabs(trend));
}

}  // namespace zv::files
