#pragma once

// The read of one stored lap for the front end and the engineer, local or
// cloud: the request checked, the single lap reader awaited within the
// read's budget, the live account scope compared with the request's, and
// the lap's source read raced against the cancel flag, an account change
// and the deadline. Every outcome but four is a reply with a state and a
// reason; the reader is released only once the source read has ended.

#include "history/history_read.hpp"
#include "history/lap_reader.hpp"
#include "history/lap_reply.hpp"
#include "history/lap_request.hpp"
#include "history/retained_analysis.hpp"
#include "workspace/workspace_identity.hpp"
#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "sync/service.hpp"
#include "telemetry/read_budget.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

// One per process: the reader every lap read takes (also the analysis gate
// the full reset holds while it clears the cache), the clock its budgets are
// measured on (null: the steady clock), and the persistent analysis cache
// that cloud laps are served from and retained in (null: none).
struct LapHostState {
    history::LapReader reader;
    const core::Clock* clock = nullptr;
    std::shared_ptr<history::persistent_cache::AnalysisCacheState> analysis_cache = nullptr;
};

// What a lap read reaches of the application.
struct LapReadServices {
    // The signed-in account (its epoch and scope) and the local database.
    std::shared_ptr<sync::SyncService> account;
    workspace::WorkspaceIdentity workspace;
    std::shared_ptr<LapHostState> host;
    core::async::Executor blocking;
};

// A reply, with the lap's record when the lap was read.
struct LapReadResult {
    history::LapReadReply reply;
    std::optional<history::LapRecord> record;
    // The lap's reference, bound to the live scope.
    std::optional<history::HistoryRef> ref;
    // The read's budget, kept with the reference for the steps that follow.
    std::optional<telemetry::ReadBudget> budget;
    // What the read built for its mode; nothing without a mode.
    history::HistoryOutputs outputs;
};

// The live account scope for `workspace`, read within the budget: the budget
// checked before and after, the read raced against the cancel flag and the
// deadline (which win over a scope read at the same instant); "cancelled"
// or "deadline" otherwise.
core::async::Task<std::expected<core::OwnerScope, std::string_view>> read_live_scope_within_budget(
    telemetry::ReadBudget budget, std::shared_ptr<const sync::SyncService> account, core::Uuid workspace);

// The history commands and the engineer give a read mode, whose outputs the
// read builds from the proved lap; the analysis command gives none. A
// caller may lend its budget (the engineer's reads); otherwise the read
// makes its own and raises its cancel flag when it ends.
core::async::Task<std::expected<LapReadResult, history::LapCommandFailure>> read_divuved_lap(
    LapReadServices services, history::LapReadRequest request, std::optional<history::HistoryReadMode> mode,
    std::optional<telemetry::ReadBudget> caller);

// The analysis lap command: "permissionDenied" for any window but "main",
// before anything is read; then the read without a caller budget. The
// reply's JSON, or the failure's bare JSON string.
core::async::Task<CommandReply> get_divuved_analysis_lap_body(std::string window_label,
                                                              history::LapReadRequest request,
                                                              LapReadServices services);

// The history commands, each answering only the window "main" before
// anything else. Trace: a window outside the rules is "invalidSelection";
// the reply {"descriptor", "model" (the trace block or null), "samples" and
// "viewer" only when the read produced them}.
core::async::Task<CommandReply> get_divuved_history_trace_body(std::string window_label,
                                                               history::LapReadRequest request,
                                                               history::HistoryTraceWindow options,
                                                               LapReadServices services);

// Samples: {"descriptor", "samples" only when the read produced the document}.
core::async::Task<CommandReply> get_divuved_history_samples_body(std::string window_label,
                                                                 history::LapReadRequest request,
                                                                 LapReadServices services);

// Detail: offset 0 without options, 2^53 and above "invalidSelection";
// {"descriptor", "samples" and "viewer", each the object or null}.
core::async::Task<CommandReply> get_divuved_history_detail_body(std::string window_label,
                                                                history::LapReadRequest request,
                                                                std::optional<std::uint64_t> inventory_offset,
                                                                LapReadServices services);

}  // namespace zv::commands
