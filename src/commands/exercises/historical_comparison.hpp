#pragma once

// The save of a lap comparison from the history view: the front end names a
// driver lap and a reference lap of the account, the remote engineer server
// computes and saves their comparison, and the checked reply is answered.
// Nothing is stored on this computer. The command runs in the historical
// command frame (main window, strict ids, the request id admitted for 8 s,
// raced against its cancel, the deadline and an account change) and answers
// the reply or the failure object {"error", "outcome"}: "uncertain" once the
// request was handed to the transport, else "notApplied"; a refusal of the
// server keeps its own.

#include "commands/historical/historical_gate.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/historical_comparison_contract.hpp"
#include "telemetry/track_context.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zv::commands {

// The command's argument as the front end sends it: every key required
// (`note` may be null), unknown keys refused, or the array of the eleven
// values in this order. The values are the command's to check.
struct HistoricalComparisonRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext expected_track_context;
    std::string driver_lap_id;
    std::string reference_lap_id;
    engineer::ReferenceSource reference_source = engineer::ReferenceSource::own;
    std::optional<std::string> note;
};

std::expected<HistoricalComparisonRequest, core::JsonError> read_historical_comparison_request(
    const core::Json& value);

// What the save reaches: the historical frame's services and the program's
// engineer connection.
struct ComparisonServices {
    HistoricalServices historical;
    engineer::EngineerConnection engineer;
};

// The reply or the failure object.
using ComparisonCommandReply = std::expected<core::Json, core::Json>;

core::async::Task<ComparisonCommandReply> save_historical_comparison(HistoricalComparisonRequest request,
                                                                     std::string window_label,
                                                                     ComparisonServices services);

}  // namespace zv::commands
