/*
 * Keeps the engineer host bound to one account scope at a time and runs commands inside it.
 * run_engineer_command resolves the current scope, has it admitted under the state lock, races the
 * body against an account change and resolves the scope again before it gives the answer out.
 * Adopting a different scope resets the host, which raises the old adoption flag so that work
 * still holding it can stop. A scope is adopted only when its account epoch equals the live one.
 */
#include "engineer/engineer_host.hpp"

#include "core/try.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/read_race.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engineer {

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::array<std::string_view, 2> kFinishKeys{"scope", "operationId"};

// Resets the host and adopts `scope` (none: leaves no scope adopted).
void reset_and_adopt(EngineerHostState& host, std::optional<EngineerScope> scope) {
    reset_engineer_host_state(host);
    // Must follow the reset, which clears `bound_scope`.
    host.bound_scope = std::move(scope);
}

std::uint64_t live_account_epoch(const sync::SyncService& sync) { return sync.backend.account_epoch.load(); }

// What the race of a body against an account change gives: the body's
// answer, or that the account moved first.
struct RaceOutcome {
    bool account_moved = false;
    // Stays at this value in the account branch, where it goes unread: run_engineer_command looks
    // at `account_moved` first.
    EngineerCommandAnswer answer = std::unexpected(EngineerErrorCode::scope_changed);
};

// An error from the body is an answer too, so the outcome is filled either way. account_branch, in
// contrast, returns an empty optional when its polling ends without a change.
core::async::Task<std::optional<RaceOutcome>> body_branch(EngineerCommandBody body, AdmittedEngineerScope admitted) {
    RaceOutcome outcome;
    outcome.answer = co_await body(std::move(admitted));
    co_return outcome;
}

core::async::Task<std::optional<RaceOutcome>> account_branch(std::function<bool()> moved, sync::RaceOver over) {
    const bool changed = co_await sync::poll_until(std::move(moved), std::move(over));
    std::optional<RaceOutcome> outcome;
    if (changed) outcome = RaceOutcome{.account_moved = true};
    co_return outcome;
}

// The scope-change path: the host reset for the live epoch when it served an
// older one; scope_changed, or that admission's refusal.
EngineerErrorCode scope_change_answer(const EngineerHostHandle& handle, const sync::SyncService& sync) {
    const auto* host = std::get_if<EngineerHost>(&handle);
    if (host == nullptr) return std::get<EngineerErrorCode>(handle);
    const std::uint64_t live = live_account_epoch(sync);
    // Passing the live epoch twice gets past the first check of adopt_engineer_scope, and no scope
    // means nothing new is adopted. With a host adopted at epoch 4 and a live epoch of 5, the host
    // is reset, its cached vault retired, and scope_changed returned.
    auto admitted = admit_command_scope(*host, std::nullopt, live, live);
    return admitted ? EngineerErrorCode::scope_changed : admitted.error();
}

}  // namespace

// Takes no lock itself, so the caller must hold the one on the host's state.
void reset_engineer_host_state(EngineerHostState& host) {
    cancel_pending_turn_work(host);
    if (auto active = host.active_turn_cancel.lock()) active->store(true);
    host.active_turn_cancel.reset();
    // The old flag is raised before it is replaced. Replaced first, the operations that hold it
    // would never hear of the reset; kept, it would cancel the next scope's work from the start.
    host.adoption.cancel();
    host.adoption = core::async::CancelFlag();
    host.bound_scope.reset();
}

EngineerErrorCode adopt_engineer_scope(EngineerHostState& host, std::optional<EngineerScope> scope,
                                       std::uint64_t command_epoch, std::uint64_t live_epoch) {
    if (command_epoch != live_epoch) return EngineerErrorCode::scope_changed;
    const std::optional<EngineerScope>& adopted = host.bound_scope;
    if (!scope) {
        if (!adopted || adopted->account_epoch == live_epoch) return EngineerErrorCode::proceed;
        // The live epoch was read before the state lock was taken, so another command may have
        // adopted a newer scope since. With 6 adopted and 5 passed in, this command is the late
        // one and must not reset the host.
        if (adopted->account_epoch > live_epoch) return EngineerErrorCode::scope_changed;
        reset_and_adopt(host, std::nullopt);
        return EngineerErrorCode::proceed;
    }
    if (scope->account_epoch != live_epoch) return EngineerErrorCode::scope_changed;
    if (adopted && adopted->account_epoch > live_epoch) return EngineerErrorCode::scope_changed;
    // Adopting the same scope again changes nothing, so its running turn and adoption flag survive
    // each further command.
    if (adopted && *adopted == *scope) return EngineerErrorCode::proceed;
    reset_and_adopt(host, std::move(scope));
    return EngineerErrorCode::proceed;
}

void retire_vault_on_scope_change(McpVaultHost& vaults, const std::optional<EngineerScope>& adopted) {
    McpGrantVaultHandle cached;
    {
        // The handle is copied and the slot's lock released at the end of this block, so the vault
        // is closed without that lock held. A vault of the adopted scope is kept; with no scope
        // adopted, whatever is cached gets closed.
        auto slot = vaults.vault_slot.lock();
        if (slot.poisoned() || !*slot) return;
        cached = *slot;
    }
    if (adopted && !engineer_scopes_differ(cached->scope, *adopted)) return;
    close_mcp_grant_vault(vaults, cached);
}

AdmissionResult admit_command_scope(const EngineerHost& host, std::optional<EngineerScope> scope,
                                    std::uint64_t command_epoch, std::uint64_t live_epoch) {
    if (scope && !is_valid_engineer_scope(*scope)) return std::unexpected(EngineerErrorCode::invalid_request);
    // This lock is held until the return, and the vault slot's lock is taken inside it. Code that
    // needs both must take them in that order or risk a deadlock.
    auto state = host.state->lock();
    if (state.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
    const EngineerErrorCode adopted = adopt_engineer_scope(*state, std::move(scope), command_epoch, live_epoch);
    if (adopted != EngineerErrorCode::proceed) return std::unexpected(adopted);
    // Under the lock, so that a later adoption's retirement cannot be overtaken by this one's.
    if (host.vaults) retire_vault_on_scope_change(*host.vaults, state->bound_scope);
    // Copied under the same lock as the adoption, so the flag belongs to the scope just admitted
    // and not to a later one.
    return state->adoption;
}

core::async::Task<std::expected<EngineerScope, EngineerErrorCode>> resolve_engineer_scope(
    std::shared_ptr<const sync::SyncService> sync, workspace::WorkspaceIdentity identity,
    core::MonotonicTime deadline, const core::Clock* clock) {
    if (!identity.workspace) co_return std::unexpected(EngineerErrorCode::storage_unavailable);
    // The read gets the caller's deadline or its own limit, whichever ends first.
    const auto bound = std::min(deadline, remote_clock(clock).monotonic_now() + kEngineerScopeReadLimit);
    const auto read = co_await sync::current_owner_scope_within(sync, *identity.workspace, bound);
    if (!read) co_return std::unexpected(EngineerErrorCode::deadline);
    // The account may have changed while the read was suspended, which would make the scope it
    // returned out of date.
    if (live_account_epoch(*sync) != read->account_epoch) co_return std::unexpected(EngineerErrorCode::scope_changed);
    auto scope = new_engineer_scope(read->owner_id, read->environment, read->workspace_id, read->account_epoch);
    if (!scope) co_return std::unexpected(EngineerErrorCode::permission_denied);
    co_return std::move(*scope);
}

core::async::Task<EngineerCommandAnswer> run_engineer_command(EngineerCommandServices services,
                                                              std::string window_label, EngineerScope request_scope,
                                                              std::chrono::seconds admission_time,
                                                              EngineerCommandBody body) {
    if (window_label != kMainWindow) co_return std::unexpected(EngineerErrorCode::permission_denied);
    const core::Clock& clock = remote_clock(services.clock);
    const core::MonotonicTime deadline = clock.monotonic_now() + admission_time;
    // Checked before the scope is read, so a host that did not start answers with its own code at
    // once.
    if (const auto* code = std::get_if<EngineerErrorCode>(&services.host)) co_return std::unexpected(*code);

    ZV_CO_TRY(const EngineerScope resolved,
              co_await resolve_engineer_scope(services.sync, services.identity, deadline, services.clock));
    if (engineer_scopes_differ(resolved, request_scope)) co_return std::unexpected(EngineerErrorCode::scope_changed);
    const auto* host = std::get_if<EngineerHost>(&services.host);
    if (host == nullptr) co_return std::unexpected(std::get<EngineerErrorCode>(services.host));
    const std::uint64_t epoch = resolved.account_epoch;
    // The resolved epoch is set against a fresh live one, so a change of account since the read is
    // refused here.
    ZV_CO_TRY(const core::async::CancelFlag adoption,
              admit_command_scope(*host, resolved, epoch, live_account_epoch(*services.sync)));

    std::vector<sync::RaceBranch<RaceOutcome>> branches;
    // The body ignores the race's own end signal; what it gets for stopping early is the adoption
    // flag.
    branches.emplace_back([body = std::move(body),
                           admitted = AdmittedEngineerScope{.scope = resolved, .adoption = adoption, .host = *host}](
                              sync::RaceOver) { return body_branch(body, admitted); });
    std::function<bool()> moved = [account = services.sync, epoch] { return live_account_epoch(*account) != epoch; };
    branches.emplace_back(
        [moved = std::move(moved)](sync::RaceOver over) { return account_branch(moved, std::move(over)); });
    RaceOutcome outcome = co_await sync::first_answer(std::move(branches));
    if (outcome.account_moved) co_return std::unexpected(scope_change_answer(services.host, *services.sync));

    // The body may have outlasted the admission deadline (a connection's own
    // budget is longer): the second read has its own second.
    ZV_CO_TRY(const EngineerScope after,
              co_await resolve_engineer_scope(services.sync, services.identity,
                                              clock.monotonic_now() + kEngineerScopeReadLimit, services.clock));
    // A body that succeeded still loses its answer if the scope has changed by now, so a result
    // made for one account or workspace is not handed to another.
    if (engineer_scopes_differ(after, request_scope)) {
        co_return std::unexpected(scope_change_answer(services.host, *services.sync));
    }
    co_return std::move(outcome.answer);
}

std::expected<McpAuthorizationFinish, core::JsonError> read_mcp_authorization_finish(const core::Json& value) {
    const auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "McpAuthorizationFinish", .fields = kFinishKeys}));
    McpAuthorizationFinish finish;
    finish.scope = ZV_TRY(read_engineer_scope(*ZV_TRY(record.require("scope"))));
    finish.operation_id = ZV_TRY(record.get<std::string>("operationId"));
    return finish;
}

std::expected<EngineerConnection, EngineerErrorCode> current_engineer_connection(const EngineerHostHandle& handle,
                                                                                 RemoteGrantSettings settings) {
    const auto* host = std::get_if<EngineerHost>(&handle);
    if (host == nullptr) return std::unexpected(std::get<EngineerErrorCode>(handle));
    auto state = host->state->lock();
    if (state.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
    // Reads whatever flag is current without admitting a scope, so the caller is tied to the
    // adoption of this moment, and a later reset raises that flag.
    return EngineerConnection{.vaults = host->vaults, .settings = std::move(settings), .adoption = state->adoption};
}

}  // namespace zv::engineer
