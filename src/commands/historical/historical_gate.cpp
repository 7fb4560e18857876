/*
 * Runs one admitted command as a race between its work and the watchers for cancel, deadline and
 * account change, then settles on a single answer. Refusals come in a fixed order, and nothing is
 * registered until window, checks, scope and ids have passed. The work itself starts by confirming
 * the live account scope. Once the race has a winner, the end conditions are tested again, so the
 * first answer is not automatically the final one. The cancel path repeats the window, id and
 * scope tests, compares the live scope itself and then acts on the registry by id.
 */
#include "commands/historical/historical_gate.hpp"

#include "core/async_impl.hpp"
#include "core/main_window.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/read_transport.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace zv::commands {

namespace {

constexpr std::array<std::string_view, 12> kActionErrorCodes = {
    "busy",        "denied",      "conflict",     "tooLarge",     "deadline",       "cancelled",
    "invalidData", "unavailable", "authRequired", "resetPending", "contentChanged", "resourceMissing"};

// The work branch: the live scope first, then the command's own work.
core::async::Task<std::optional<HistoricalAnswer>> confirmed_work(
    std::function<core::async::Task<HistoricalAnswer>(HistoricalWork)> work, HistoricalWork inputs) {
    // The live scope is read inside the raced branch, so the watchers can also end the command
    // while this read is still waiting.
    const core::OwnerScope live = co_await sync::current_owner_scope(*inputs.sync, inputs.workspace);
    if (live != inputs.scope) co_return HistoricalAnswer(std::unexpected(HostFailureKind::scope_changed));
    // `inputs` may be moved only here: the lines above still read its sync, workspace and scope.
    co_return co_await work(std::move(inputs));
}

// What ends the command when several ends meet: a raised flag, then the
// deadline, then a moved account epoch, then the answer that came first.
HistoricalAnswer settle(HistoricalAnswer first, const telemetry::ReadBudget& budget, const sync::SyncService& sync,
                        std::uint64_t epoch) {
    if (budget.cancel.cancelled()) return std::unexpected(HostFailureKind::cancelled);
    // The deadline instant itself counts as late: an answer settled exactly 8 s after the start is
    // replaced by `deadline`.
    if (telemetry::read_budget_now(budget) >= budget.deadline) return std::unexpected(HostFailureKind::deadline);
    if (sync.backend.account_epoch.load() != epoch) return std::unexpected(HostFailureKind::scope_changed);
    return first;
}

}  // namespace

core::async::Task<HistoricalAnswer> run_historical_command(HistoricalServices services, HistoricalCommand command) {
    // The clock is read before the first check, so time spent on the checks and on `hold` counts
    // against the command's time.
    const auto deadline = services.registry->clock().monotonic_now() + kHistoricalCommandTime;
    if (command.window_label != core::kMainWindowLabel) co_return std::unexpected(HostFailureKind::permission_denied);
    // `checks` and `hold` may be left empty and are tested before the call. `work` has no such
    // test and must be set.
    if (command.checks) {
        ZV_CO_TRY_VOID(command.checks());
    }
    ZV_CO_TRY(auto scope, workspace::owner_scope_from_input(command.scope));
    const auto request_id = core::parse_rfc4122_uuid(command.request_id);
    if (!request_id) co_return std::unexpected(HostFailureKind::invalid_data);
    for (const auto& id : command.further_ids) {
        if (!core::parse_rfc4122_uuid(id)) co_return std::unexpected(HostFailureKind::invalid_data);
    }
    ZV_CO_TRY(auto guard, workspace::register_scoped_operation(services.registry, *request_id, scope, deadline));
    // Declared after the guard, so on leaving it is destroyed first: whatever it owns is given up
    // before the guard goes.
    std::shared_ptr<void> held;
    if (command.hold) {
        ZV_CO_TRY(auto taken, command.hold());
        held = std::move(taken);
    }
    if (!services.index || !services.index->identity.available()) {
        co_return std::unexpected(HostFailureKind::workspace_unavailable);
    }
    const telemetry::ReadBudget budget = guard.budget();
    // `over` stays empty here because the race hands its flag to the branch only when it starts
    // it.
    HistoricalWork inputs{.sync = services.sync,
                          .scope = scope,
                          .request_id = *request_id,
                          .workspace = *services.index->identity.workspace,
                          .budget = budget,
                          .over = {}};
    auto branches = sync::budget_and_account_watchers<HistoricalAnswer>(
        services.sync, scope.account_epoch, budget,
        sync::WatcherAnswers<HistoricalAnswer>{.cancelled = std::unexpected(HostFailureKind::cancelled),
                                               .deadline = std::unexpected(HostFailureKind::deadline),
                                               .scope_changed = std::unexpected(HostFailureKind::scope_changed)});
    // The closure is not mutable, so its captured inputs are copied before the flag is filled in.
    // `confirmed_work` takes its parameters by value, which keeps them in its own coroutine frame
    // instead of tying them to this closure.
    branches.emplace_back([work = std::move(command.work), inputs = std::move(inputs)](sync::RaceOver over) {
        auto given = inputs;
        given.over = std::move(over);
        return confirmed_work(work, std::move(given));
    });
    auto first = co_await sync::first_answer<HistoricalAnswer>(std::move(branches));
    co_return settle(std::move(first), budget, *services.sync, scope.account_epoch);
}

core::async::Task<std::expected<void, HostFailureKind>> admit_scoped_request(
    std::shared_ptr<sync::SyncService> sync, workspace::WorkspaceIdentity identity,
    std::shared_ptr<workspace::ScopedOperationRegistry> registry, std::string window_label, std::string request_id,
    workspace::PageScopeInput scope_input) {
    // This deadline limits the live scope read alone; no scoped operation is registered on this
    // path.
    const auto deadline = registry->clock().monotonic_now() + kHistoricalCommandTime;
    if (window_label != core::kMainWindowLabel) co_return std::unexpected(HostFailureKind::permission_denied);
    const auto id = core::parse_rfc4122_uuid(request_id);
    if (!id) co_return std::unexpected(HostFailureKind::invalid_data);
    ZV_CO_TRY(auto scope, workspace::owner_scope_from_input(scope_input));
    if (!identity.available()) co_return std::unexpected(HostFailureKind::workspace_unavailable);
    auto live = co_await sync::current_owner_scope_within(sync, *identity.workspace, deadline);
    if (!live) co_return std::unexpected(HostFailureKind::deadline);
    if (*live != scope) co_return std::unexpected(HostFailureKind::scope_changed);
    co_return workspace::cancel_scoped_operation(*registry, *id, scope);
}

HistoricalCommandError new_historical_command_error(HostFailureKind kind, bool uncertain) {
    return HistoricalCommandError{.code = std::string(telemetry::host_failure_text(kind)), .uncertain = uncertain};
}

core::Json historical_command_error_json(const HistoricalCommandError& error) {
    return core::Json{{"error", error.code}, {"outcome", error.uncertain ? "uncertain" : "notApplied"}};
}

bool is_known_action_error_code(std::string_view code) {
    // The match is exact and case-sensitive, so "Busy" is not a known code.
    return std::ranges::find(kActionErrorCodes, code) != kActionErrorCodes.end();
}

}  // namespace zv::commands
