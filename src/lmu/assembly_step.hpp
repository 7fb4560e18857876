#pragma once

// The assembly half of storing a parsed Le Mans Ultimate file: the analysed
// laps become the one session to store, with the file's facts, car setup and
// link to its file row, and the derived rows that follow it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lmu/analysis_step.hpp"
#include "lmu/internal/laps.hpp"
#include "lmu/internal/parser.hpp"
#include "telemetry/processed.hpp"
#include "telemetry/stints.hpp"
#include "telemetry/track_template.hpp"

namespace zv::lmu {

struct LmuSessionAssembly {
    telemetry::ProcessedSession session;
    std::vector<LapDetail> lap_details;  // of the session's laps, in lap order
    // Stored after the session, in a step of their own.
    std::vector<telemetry::TemplateCorner> session_corners;
    std::vector<telemetry::Stint> stints;
    std::vector<telemetry::StintSummary> stint_summaries;
};

// One lap for each kept index, with its analysis, pit context, chronology,
// official time and samples (moved out of `parsed`). The car setup is kept
// under the file row's id, else under the session start of a file that has
// no row; with a row, the session names it and `file_session`, the session
// the row held before.
LmuSessionAssembly assemble_lmu_session(LmuParsedFile parsed, std::span<const std::size_t> kept,
                                        LmuLapAnalysis analysis, const std::optional<std::string>& file_id,
                                        const std::optional<std::string>& file_session);

}  // namespace zv::lmu
