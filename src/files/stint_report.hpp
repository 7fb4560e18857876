#pragma once

// The engineer report text that both simulators' jobs store for each stint,
// and the one writer of a stored session's derived rows (template corners and
// stint reports).

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "telemetry/stint_records.hpp"
#include "telemetry/stints.hpp"
#include "telemetry/track_template.hpp"

namespace zv::files {

// "1:23.456": minutes, then seconds padded to six characters.
std::string lap_time_text(double milliseconds);

// The engineer report of one stint.
std::string stint_report_text(const telemetry::Stint& stint, const telemetry::StintSummary& summary);

// Which stints get a report: iRacing files report every stint, Le Mans
// Ultimate files only the stints with a timed lap (a best lap above zero).
enum class StintReports { every_stint, timed_stints };

// The derived rows of one stored session: the template corners when there are
// any, then a report for each stint (up to the shorter of the two lists) that
// `which` admits, unless the automatic report of that stint already holds the
// same metrics. The first failure ends it with the database error's text.
std::expected<void, std::string> store_derived_rows(storage::Connection& connection, std::string_view session_id,
                                                    std::span<const telemetry::TemplateCorner> session_corners,
                                                    std::span<const telemetry::Stint> stints,
                                                    std::span<const telemetry::StintSummary> summaries,
                                                    StintReports which, const core::Clock& clock);

}  // namespace zv::files
