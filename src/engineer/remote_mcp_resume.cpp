/*
 * Brings a scope's remote connection back from its stored grant and reports the resulting state.
 * The outer call opens the vault and the inner one takes the owner lock, loads the grant and
 * leaves refresh, renewal and session to the health step. A failure after the lock checks ends the
 * session and is published as "failed", whereas earlier exits publish nothing. The outer call then
 * checks the account again and may close the vault.
 */
#include "engineer/remote_mcp_resume.hpp"

#include "core/try.hpp"
#include "engineer/remote_mcp_connection.hpp"
#include "engineer/remote_mcp_health.hpp"

#include <optional>
#include <utility>

namespace zv::engineer {
namespace {

using ResumeAnswer = std::expected<McpConnectionState, EngineerErrorCode>;

// From the stored grant on, under the owner lock: none once connected, the
// "disconnected" state without a grant, the error otherwise. A grant refused
// or left marked by a refresh goes on to the health step, whose renewal is
// the one way to replace it.
core::async::Task<RemoteResult<std::optional<McpConnectionState>>> resume_from_stored_grant(
    const McpOwnerLock& owner, RemoteCallBudget budget, RemoteGrantSettings settings) {
    auto loaded = load_grant_for_health(*owner);
    if (loaded && !*loaded) {
        co_return publish_mcp_connection_state(*owner.vault(), McpConnectionPhase::disconnected, std::nullopt,
                                               std::nullopt);
    }
    // Any other load error stops here, before the health step can make a remote call.
    if (!loaded && loaded.error() != RemoteMcpError::unauthorized &&
        loaded.error() != RemoteMcpError::refresh_uncertain) {
        co_return std::unexpected(loaded.error());
    }
    // The health step loads the grant again itself; its tokens are not kept here.
    loaded = std::optional<McpGrant>{};
    if (auto failed = co_await step_mcp_grant_health(owner, std::move(budget), std::move(settings))) {
        co_return std::unexpected(*failed);
    }
    co_return std::nullopt;
}

}  // namespace

core::async::Task<ResumeAnswer> resume_remote_mcp_connection(std::shared_ptr<McpVaultHost> host,
                                                             McpGrantVaultHandle vault,
                                                             RemoteGrantSettings settings) {
    // One deadline, counted from now on the monotonic clock, covers the whole resume, including
    // any refresh or renewal.
    const auto budget =
        begin_remote_call(*vault, remote_clock(host->clock).monotonic_now() + kMcpConnectionCommandLimit, host->clock);
    if (!budget) co_return std::unexpected(engineer_error_for(budget.error()));
    // The lock is tried, not awaited: an owner busy elsewhere gives conflict at once.
    auto owner = try_lock_mcp_owner(vault);
    if (!owner || vault->cancel.cancelled()) co_return std::unexpected(EngineerErrorCode::conflict);
    if (auto error = check_remote_call_budget(*budget)) co_return std::unexpected(engineer_error_for(*error));
    // An owner with something pending is left as it is, which is why this comes before any step
    // that could end its session.
    if ((*owner)->pending) co_return std::unexpected(EngineerErrorCode::conflict);

    auto resumed = co_await resume_from_stored_grant(*owner, *budget, std::move(settings));
    if (!resumed) {
        // The call's own budget may be what ran out, so the cleanup gets a fresh, detached one.
        // The session ends before "failed" is shown.
        co_await end_owner_session(**owner, new_detached_call_budget(host->clock));
        publish_mcp_connection_state(*vault, McpConnectionPhase::failed, std::nullopt, resumed.error());
        co_return std::unexpected(engineer_error_for(resumed.error()));
    }
    // A value here is the "disconnected" state; an empty one means connected, and the state is
    // read back from the vault while the lock is still held.
    if (*resumed) co_return std::move(**resumed);
    co_return read_mcp_connection_state(*vault);
}

core::async::Task<ResumeAnswer> resume_engineer_mcp_connection(std::shared_ptr<McpVaultHost> host,
                                                               EngineerScope scope,
                                                               core::async::CancelFlag adoption,
                                                               RemoteGrantSettings settings) {
    ZV_CO_TRY(const McpGrantVaultHandle vault, open_grant_vault_for_scope(host, scope, adoption));
    auto answer = co_await resume_remote_mcp_connection(host, vault, std::move(settings));
    // The account may have changed during the awaits, so a success is checked again. This precedes
    // the closing test so that scope_changed is put to it as well.
    if (answer && !(*vault->account_check)()) answer = std::unexpected(EngineerErrorCode::scope_changed);
    if (!answer && ends_connection_attempt(answer.error())) close_mcp_grant_vault(*host, vault);
    co_return answer;
}

}  // namespace zv::engineer
