#pragma once

// The engineer report text that both simulators' jobs store for each stint.

#include <string>

#include "telemetry/stint_records.hpp"
#include "telemetry/stints.hpp"

namespace zv::files {

// "1:23.456": minutes, then seconds padded to six characters.
std::string lap_time_text(double milliseconds);

// The engineer report of one stint.
std::string stint_report_text(const telemetry::Stint& stint, const telemetry::StintSummary& summary);

}  // namespace zv::files
