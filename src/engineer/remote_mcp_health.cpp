/*
 * Brings one vault's grant and session into a state in which a remote call can run, within that
 * call's budget. A step loads the grant and picks one of four ways: renew a grant that can't be
 * loaded as usable, refresh one that expires too soon, reopen a session that doesn't fit the
 * grant, or confirm what is there. The owner lock is held throughout and gives access to the
 * shared state: stored grants, current session and the revision known to be bad. Successful ways
 * end in finish_connected, which publishes the connected phase.
 */
#include "engineer/remote_mcp_health.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_transport.hpp"

#include <limits>
#include <utility>

namespace zv::engineer {
namespace {

using core::async::Task;

// A task of its own so that the wait can be raced against the call's budget.
Task<bool> pause_before_retry() {
    co_await core::async::sleep_for(kRefreshRetryPause);
    co_return true;
}

// A renewal's outcome as the health step answers it; `fallback` stands for
// any refusal that is not the budget's.
RemoteStatus settle_renewal(const GrantRenewalOutcome& outcome, RemoteMcpError fallback) {
    switch (outcome.kind) {
        case GrantRenewalKind::renewed: return std::nullopt;
        case GrantRenewalKind::uncertain: return RemoteMcpError::refresh_uncertain;
        case GrantRenewalKind::renewed_without_session: return outcome.error.value_or(RemoteMcpError::unavailable);
        case GrantRenewalKind::not_renewed: break;
    }
    // Cancellation and an expired deadline describe this call and not the grant, so they are
    // passed on instead of the fallback.
    if (outcome.error == RemoteMcpError::cancelled || outcome.error == RemoteMcpError::deadline_exceeded) {
        return outcome.error;
    }
    return fallback;
}

Task<RemoteStatus> finish_connected(McpGrantVault& vault, const RemoteCallBudget& budget) {
    // Checked once more so that a call whose budget ran out during the work reports that and
    // doesn't publish a connected state.
    if (auto spent = check_remote_call_budget(budget)) co_return spent;
    publish_mcp_connection_state(vault, McpConnectionPhase::connected, std::nullopt, std::nullopt);
    co_return std::nullopt;
}

// A grant that could not be loaded as usable (refused, or left marked) is
// replaced only by the renewal.
Task<RemoteStatus> recover_by_renewal(const McpOwnerLock& owner, RemoteMcpError load_error, RemoteCallBudget budget,
                                      RemoteGrantSettings settings) {
    McpOwnerState& state = *owner;
    // Reads the row directly, because load_mcp_grant refuses a marked one.
    auto row = read_mcp_grant_row(state.grants);
    if (!row) co_return row.error();
    // The row disappeared after the failed load, so the load's own error stands.
    if (!*row) co_return load_error;
    if (auto refused = check_mcp_grant_row(**row, state.grants.issuer)) co_return refused;
    // A marked row opens here, since the marker it carries is the one it was sealed with. A row
    // that fails its check or its seal ends with that error and is not renewed.
    auto grant = unseal_mcp_grant(state.grants, **row);
    if (!grant) co_return grant.error();
    const auto outcome = co_await renew_mcp_grant(owner, *grant, budget, settings);
    if (outcome.kind == GrantRenewalKind::renewed) co_return co_await finish_connected(*owner.vault(), budget);
    co_return settle_renewal(outcome, load_error);
}

// The grant's expiry must lie more than the margin past the call's deadline,
// both in Unix seconds; an error when the clock or the sum cannot say.
RemoteResult<bool> outlives_call(const McpGrant& grant, const RemoteCallBudget& budget, const core::Clock* wall) {
    // Expiry is wall time while the deadline is on the monotonic clock, so the deadline is first
    // turned into seconds left. At wall time 1,000 with 30 seconds left, the expiry must exceed
    // 1,030 plus the margin. A passed deadline counts as 0 left.
    const std::int64_t now = ZV_TRY(current_unix_seconds(remote_clock(wall)));
    const auto left = budget.deadline - remote_clock(budget.clock).monotonic_now();
    const std::int64_t left_seconds =
        left.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(left).count();
    constexpr std::int64_t margin = kGrantExpiryMargin.count();
    // The sum is tested by subtracting from the maximum, so the test itself can't overflow.
    if (now > std::numeric_limits<std::int64_t>::max() - left_seconds - margin) {
        return std::unexpected(RemoteMcpError::invalid_payload);
    }
    return grant.expires_at > now + left_seconds + margin;
}

// A request still in flight also disqualifies the session. Whether it belongs to the current grant
// is left to the caller.
bool is_session_intact(const RemoteMcpSession& session) {
    return session.account_verified && session.initialized && !session.in_flight && !session.failed && !session.ended;
}

// For a grant that is still good: the old session is ended, a new one is opened with the stored
// access token, and the refresh marker is not touched.
Task<RemoteStatus> reconnect_session(const McpOwnerLock& owner, const McpGrant& grant, RemoteCallBudget budget,
                                     RemoteGrantSettings settings) {
    McpGrantVault& vault = *owner.vault();
    McpOwnerState& state = *owner;
    if (auto failed = co_await end_owner_session(state, budget)) co_return failed;
    publish_mcp_connection_state(vault, McpConnectionPhase::connecting, std::nullopt, std::nullopt);
    auto opened = co_await open_scope_session(vault, grant.access_token.clone(), budget, settings);
    if (!opened) co_return opened.error();
    // Installed with the grant's revision, which the next health step compares to tell whether the
    // session still fits.
    install_owner_session(state, std::move(*opened), grant.revision);
    co_return co_await finish_connected(vault, budget);
}

// The failure of the last refresh, settled: the marker stays set wherever
// the token may have been consumed.
Task<RemoteStatus> settle_refresh_failure(const McpOwnerLock& owner, const McpGrant& grant,
                                          const GrantRefreshFailure& failure, bool repeated, RemoteCallBudget budget,
                                          RemoteGrantSettings settings) {
    McpOwnerState& state = *owner;
    // After a second attempt its error proves nothing about the first, which may have used up the
    // token, so the marker stays.
    if (repeated) co_return RemoteMcpError::refresh_uncertain;
    if (!failure.token_in_doubt) {
        // The token was not consumed, so the grant is unlocked for later use. A failed release
        // takes precedence over the refresh error.
        if (auto released = release_refresh_marker(state.grants, grant.revision)) co_return released;
        co_return failure.error;
    }
    if (failure.error != RemoteMcpError::unauthorized) co_return RemoteMcpError::refresh_uncertain;
    const auto outcome = co_await renew_mcp_grant(owner, grant, budget, settings);
    if (outcome.kind == GrantRenewalKind::renewed) co_return co_await finish_connected(*owner.vault(), budget);
    // Remembers the revision so that later loads of this marked row answer "unauthorized" instead
    // of "refreshUncertain". Cancellation and deadline are left out because they say nothing about
    // the grant.
    if (outcome.kind == GrantRenewalKind::not_renewed && outcome.error != RemoteMcpError::cancelled &&
        outcome.error != RemoteMcpError::deadline_exceeded) {
        state.known_bad = grant.revision;
    }
    co_return settle_renewal(outcome, RemoteMcpError::unauthorized);
}

Task<RemoteStatus> refresh_for_call(const McpOwnerLock& owner, const McpGrant& grant, RemoteCallBudget budget,
                                    RemoteGrantSettings settings) {
    McpGrantVault& vault = *owner.vault();
    McpOwnerState& state = *owner;
    if (auto failed = co_await end_owner_session(state, budget)) co_return failed;
    if (auto spent = check_remote_call_budget(budget)) co_return spent;
    publish_mcp_connection_state(vault, McpConnectionPhase::refreshing, std::nullopt, std::nullopt);
    if (auto marked = set_refresh_marker(state.grants, grant.revision)) co_return marked;
    // Nothing has been sent yet, so the marker can be taken back before giving up.
    if (auto spent = check_remote_call_budget(budget)) {
        if (auto released = release_refresh_marker(state.grants, grant.revision)) co_return released;
        co_return spent;
    }

    const core::Clock& steady = remote_clock(budget.clock);
    const auto started = steady.monotonic_now();
    auto refreshed = co_await refresh_mcp_grant(vault.issuer(), grant, budget, settings);
    bool repeated = false;
    // One repeat at most, and just for a retryable failure that came back within the window while
    // budget remains.
    if (!refreshed && refreshed.error().retryable && steady.monotonic_now() - started < kRefreshRetryWindow &&
        !check_remote_call_budget(budget)) {
        const auto paused = co_await race_call_budget(budget, pause_before_retry());
        if (paused && !check_remote_call_budget(budget)) {
            refreshed = co_await refresh_mcp_grant(vault.issuer(), grant, budget, settings);
            // Set when the second request is really made; if the pause is cut short, the first
            // failure is judged on its own.
            repeated = true;
        }
    }
    if (!refreshed) {
        co_return co_await settle_refresh_failure(owner, grant, refreshed.error(), repeated, budget, settings);
    }

    // From here until the new tokens are stored, an error leaves the marker set, and the next load
    // reports "refreshUncertain".
    const auto expires_at = expiry_after(refreshed->lifetime_seconds, remote_clock(state.grants.clock));
    if (!expires_at) co_return expires_at.error();
    // Cloned because the token itself moves into the grant to be stored, while the session opened
    // afterwards needs it too.
    core::SecretText session_token = refreshed->access_token.clone();
    const NewMcpGrant fresh{.access_token = std::move(refreshed->access_token),
                            .refresh_token = std::move(refreshed->refresh_token),
                            .client_id = grant.client_id,
                            .scope = std::move(refreshed->scope)};
    // Stored before a session is opened: if opening fails or the budget ends, the new tokens are
    // kept and the next step can reconnect with them.
    const auto stored = store_refreshed_mcp_grant(state.grants, fresh, *expires_at, grant.revision);
    if (!stored) co_return stored.error();
    if (auto spent = check_remote_call_budget(budget)) co_return spent;
    auto opened = co_await open_scope_session(vault, std::move(session_token), budget, settings);
    if (!opened) co_return opened.error();
    // Uses the new revision, not the one of the old grant, or the next step would take the session
    // for outdated.
    install_owner_session(state, std::move(*opened), *stored);
    co_return co_await finish_connected(vault, budget);
}

}  // namespace

RemoteResult<std::optional<McpGrant>> load_grant_for_health(McpOwnerState& state) {
    auto loaded = load_mcp_grant(state.grants);
    if (loaded || loaded.error() != RemoteMcpError::refresh_uncertain || !state.known_bad) return loaded;
    // The load error carries no revision, so it is read again. A newer row no longer matches the
    // remembered number and keeps its own answer.
    const auto revision = read_mcp_grant_revision(state.grants);
    if (revision && *revision == state.known_bad) return std::unexpected(RemoteMcpError::unauthorized);
    return loaded;
}

// The owner lock is taken by reference and used across suspensions, so it must outlive the task.
core::async::Task<RemoteStatus> step_mcp_grant_health(const McpOwnerLock& owner, RemoteCallBudget budget,
                                                      RemoteGrantSettings settings) {
    McpOwnerState& state = *owner;
    if (auto spent = check_remote_call_budget(budget)) co_return spent;
    auto loaded = load_grant_for_health(state);
    if (!loaded) {
        if (loaded.error() == RemoteMcpError::unauthorized || loaded.error() == RemoteMcpError::refresh_uncertain) {
            co_return co_await recover_by_renewal(owner, loaded.error(), std::move(budget), std::move(settings));
        }
        co_return loaded.error();
    }
    if (!*loaded) co_return RemoteMcpError::not_connected;
    // Kept in this coroutine's frame because the helpers take it by reference and are awaited
    // here.
    const McpGrant grant = std::move(**loaded);
    if (auto spent = check_remote_call_budget(budget)) co_return spent;

    const auto outlives = outlives_call(grant, budget, state.grants.clock);
    if (!outlives) co_return outlives.error();
    if (!*outlives) co_return co_await refresh_for_call(owner, grant, std::move(budget), std::move(settings));
    // An intact session opened under an earlier revision still carries older tokens, so the
    // revisions must match as well.
    const bool healthy = state.session && is_session_intact(*state.session) && state.session_valid &&
                         state.session_grant_revision == grant.revision;
    if (!healthy) co_return co_await reconnect_session(owner, grant, std::move(budget), std::move(settings));
    co_return co_await finish_connected(*owner.vault(), budget);
}

}  // namespace zv::engineer
