#pragma once

// The history metadata command: the catalogue document of one stored
// session, or of one lap of it, from this computer's database or from the
// cloud. The command checks its request, holds the single lap reader for
// the whole read and races the read against an account change, its cancel
// flag and its deadline; once the request is valid and the reader held,
// every outcome is a reply with a reason.

#include "history/history_metadata.hpp"
#include "commands/command_reply.hpp"
#include "commands/history/lap_host.hpp"
#include "core/async.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <expected>
#include <string>

namespace zv::commands {

// The read itself, for a request whose live scope the caller will watch:
// the scope at the start, the first local step (removed in the cloud; a
// local request's document), for a cloud request the backend exchange
// raced against the account, the cancel flag and the deadline, the last
// local step (still not removed; a local document unchanged) and the scope
// and the budget at the end. The document, or the reason word.
core::async::Task<std::expected<telemetry::HistoricalMetadataEnvelope, std::string>> read_cloud_analysis_metadata(
    LapReadServices services, core::Uuid workspace, telemetry::ReadBudget budget,
    telemetry::HistoryMetadataRequest request);

// The command: "permissionDenied" for any window but "main", then
// "invalidSelection", "workspaceUnavailable" or "busy" (the reader not had
// within the budget); otherwise the reply's JSON.
core::async::Task<CommandReply> get_divuved_history_metadata_body(std::string window_label,
                                                                  history::HistoryMetadataInput input,
                                                                  LapReadServices services);

}  // namespace zv::commands
