#pragma once

// The blocking work of the live analysis reads (`get_live_analysis_blocks`,
// `get_live_observed_population`, `get_live_scoring_spatial_window`): the
// kernel's computation over the live status that the live service publishes,
// its failures as live command errors.

#include <cstdint>
#include <expected>

#include "kernel/live_reads.hpp"
#include "core/json.hpp"
#include "observation/live_command_error.hpp"
#include "observation/live_service.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::observation {

using LiveJsonResult = std::expected<core::Json, LiveCommandError>;

// The read's source: the live service's status and its analysis kernel.
kernel::LiveReadSource live_read_source(LiveService& service);

LiveJsonResult read_live_analysis_blocks(LiveService& service, const telemetry::ReadBudget& budget);

// `captured` is the host state's revision read before the work began.
LiveJsonResult read_live_observed_population(LiveService& service, const kernel::AnalysisHostState& host,
                                             std::uint64_t captured, const telemetry::ReadBudget& budget);

// `captured` as above.
LiveJsonResult read_live_scoring_spatial_window(LiveService& service, const kernel::AnalysisHostState& host,
                                                std::uint64_t captured, const telemetry::ReadBudget& budget);

}  // namespace zv::observation
