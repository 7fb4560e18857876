#pragma once

// The assembly half of storing an analysed .ibt file: its sessions, in
// storing order, tied to the file they came from.

#include <optional>
#include <string>
#include <vector>

#include "ibt/analysis_step.hpp"
#include "telemetry/processed.hpp"

namespace zv::ibt {

// Takes the session out of each group (the groups keep their session numbers
// and derived rows). Each session names the file row, and the first the
// session that row held before this run.
std::vector<telemetry::ProcessedSession> assemble_ibt_sessions(std::vector<IbtSessionGroup>& groups,
                                                               const std::optional<std::string>& file_id,
                                                               const std::optional<std::string>& previous_session);

}  // namespace zv::ibt
