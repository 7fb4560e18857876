/*
 * Writes the rows derived from a stored session: its template corners and one text report per
 * admitted stint. Stints and summaries are paired by position, and the summary's serialized
 * metrics decide whether a report has to be written again. The report text is built only for
 * stints that need writing. Database errors are passed back as text.
 */
#include "files/stint_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "storage/programmes/engineer_reports.hpp"
#include "storage/sessions/session_corners.hpp"

namespace zv::files {

std::string lap_time_text(double milliseconds) {
    const double seconds = milliseconds / 1000.0;
    // For 83456 ms, seconds is 83.456 and minutes 1, leaving 23.456 and the text "1:23.456". The
    // clamp keeps negative or huge values within what the integer cast can represent.
    const double minutes = std::clamp(std::floor(seconds / 60.0), 0.0, 4'294'967'295.0);
    return fmt::format("{}:{:06.3f}", static_cast<std::uint64_t>(minutes), seconds - 60.0 * minutes);
}

std::string stint_report_text(const telemetry::Stint& stint, const telemetry::StintSummary& summary) {
    // A stint without laps prints "Laps 0-0". Otherwise just the ends are shown, so laps 3, 4 and
    // 7 read "3-7".
    const std::uint32_t first = stint.lap_numbers.empty() ? 0 : stint.lap_numbers.front();
    const std::uint32_t last = stint.lap_numbers.empty() ? 0 : stint.lap_numbers.back();
    const float trend = summary.improvement_trend;
    // The word carries the sign, so the number is printed without it: a trend of -0.25 gives
    // "Improving (0.25s/lap)".
    return fmt::format("Stint {}: Laps {}-{} | Best: {} | Avg: {} | Consistency: {:.1f}%\nTrend: {} ({:.2f}s/lap)",
                       stint.stint_number, first, last, lap_time_text(summary.best_lap_ms),
                       lap_time_text(summary.avg_lap_ms), summary.consistency_score,
                       trend < 0.0F ? "Improving" : "Declining", std::fabs(trend));
}

std::expected<void, std::string> store_derived_rows(storage::Connection& connection, std::string_view session_id,
                                                    std::span<const telemetry::TemplateCorner> session_corners,
                                                    std::span<const telemetry::Stint> stints,
                                                    std::span<const telemetry::StintSummary> summaries,
                                                    StintReports which, const core::Clock& clock) {
    if (!session_corners.empty()) {
        if (auto stored = storage::store_session_corners(connection, session_id, session_corners, clock); !stored) {
            return std::unexpected(stored.error().text());
        }
    }
    // Read once before the loop, so the stints are compared with the reports as they stood before
    // this call wrote its own.
    auto existing = storage::engineer_reports_for_session(connection, session_id);
    if (!existing) return std::unexpected(existing.error().text());
    // Entries beyond the shorter list have no partner and are left out: 5 stints with 4 summaries
    // give at most 4 reports.
    const std::size_t count = std::min(stints.size(), summaries.size());
    for (std::size_t i = 0; i < count; ++i) {
        const telemetry::StintSummary& summary = summaries[i];
        if (which == StintReports::timed_stints && summary.best_lap_ms == 0) continue;
        const telemetry::Stint& stint = stints[i];
        const std::string metrics = telemetry::serialize_stint_summary(summary);
        // Metrics are compared as text, so a change in their serialized form causes a rewrite. A
        // row with a model or another personality does not count as the automatic report.
        const bool unchanged = std::any_of(existing->begin(), existing->end(), [&](const auto& row) {
            return row.stint_number == stint.stint_number && row.metrics_json == metrics && !row.model_used &&
                   row.personality == "balanced";
        });
        if (unchanged) continue;
        const std::string text = stint_report_text(stint, summary);
        if (auto upserted =
                storage::upsert_engineer_report(connection, session_id, stint.stint_number, text, metrics, clock);
            !upserted) {
            return std::unexpected(upserted.error().text());
        }
    }
    return {};
}

}  // namespace zv::files
