#pragma once

// The frame every history-browser command that reaches the backend runs in
// (the page, asset, calendar and share commands and the two reference-lap
// reads): the main window only; the request's own checks; the account scope
// the front end believes current and its request id, both strict; the id
// admitted into the scoped operation registry until a deadline 8 s after the
// command started; the workspace; then the work raced against a cancel of
// the id, that deadline and an account change. Whatever ends it, the id is
// released. Also the cancel by id that three cancel commands share, and the
// error object of the action commands.

#include "commands/history/index_host.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/scoped_operations.hpp"
#include "workspace/workspace_identity.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

using telemetry::HostFailureKind;

inline constexpr std::chrono::seconds kHistoricalCommandTime{8};

// What a historical command reaches: the account and the cloud, the analysis
// index host (its workspace) and the registry that admits it.
struct HistoricalServices {
    std::shared_ptr<sync::SyncService> sync;
    std::shared_ptr<IndexHostState> index;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry;
};

// What the work of an admitted command is given: the request's scope (the
// live one, confirmed), the admitted request id, the workspace, and the
// budget (the id's cancel flag and the command's deadline), and the flag
// the race raises once it is decided (an exchange in flight stops on it).
struct HistoricalWork {
    std::shared_ptr<sync::SyncService> sync;
    core::OwnerScope scope;
    core::Uuid request_id;
    core::Uuid workspace;
    telemetry::ReadBudget budget;
    sync::RaceOver over;
};

using HistoricalAnswer = std::expected<core::Json, HostFailureKind>;

// One command as the gate runs it.
struct HistoricalCommand {
    std::string window_label;
    workspace::PageScopeInput scope;
    std::string request_id;
    // Further ids of the request, each a strict RFC 4122 text, checked in
    // this order after the request id.
    std::vector<std::string> further_ids;
    // The request's own checks, before the scope is read; invalidData.
    std::function<std::expected<void, HostFailureKind>()> checks;
    // Runs once the live scope is confirmed equal to the request's.
    std::function<core::async::Task<HistoricalAnswer>(HistoricalWork)> work;
    // Taken once the id is admitted, before the workspace is looked at, and
    // held until the command ends (a lock the command runs under); its
    // refusal ends the command.
    std::function<std::expected<std::shared_ptr<void>, HostFailureKind>()> hold = {};
};

// Runs `command` through the frame. When several ends meet in one wake-up
// the first of cancel, deadline and account change wins over the work's
// answer, so a reply that arrived as the id was cancelled is dropped.
core::async::Task<HistoricalAnswer> run_historical_command(HistoricalServices services, HistoricalCommand command);

// The cancel of a request id by the front end (historical pages, setups and
// imported saves share it): main window, strict id then scope, the
// workspace, the live scope read within 8 s (else deadline) and equal to
// the given one, then the registry's cancel (which remembers an id not yet
// admitted for 60 s).
core::async::Task<std::expected<void, HostFailureKind>> admit_scoped_request(
    std::shared_ptr<sync::SyncService> sync, workspace::WorkspaceIdentity identity,
    std::shared_ptr<workspace::ScopedOperationRegistry> registry, std::string window_label, std::string request_id,
    workspace::PageScopeInput scope_input);

// The error of the action commands: the failure's code and whether the
// action may have reached the backend.
struct HistoricalCommandError {
    std::string code;
    bool uncertain = false;

    friend bool operator==(const HistoricalCommandError&, const HistoricalCommandError&) = default;
};

HistoricalCommandError new_historical_command_error(HostFailureKind kind, bool uncertain);

// {"error": code, "outcome": "uncertain" | "notApplied"}.
core::Json historical_command_error_json(const HistoricalCommandError& error);

// The twelve codes a backend action reply may carry as its error.
bool is_known_action_error_code(std::string_view code);

}  // namespace zv::commands
