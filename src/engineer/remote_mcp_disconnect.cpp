#include "engineer/remote_mcp_disconnect.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "storage/stores/mcp_grants.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace zv::engineer {
namespace {

using DisconnectAnswer = std::expected<void, EngineerErrorCode>;

constexpr std::string_view kRevokePath = "/oauth/revoke";

void warn_disconnect(std::string_view message, RemoteMcpError reason) {
    core::log::event(core::log::logger<"engineer::remote_mcp">(), core::log::Level::warn, message,
                     {{"reason", remote_mcp_error_name(reason)}});
}

RemoteStatus revocation_status(const RacedTokenReply& raced) {
    if (!raced.outcome) return raced.outcome.error();
    const auto& reply = raced.outcome->reply;
    if (!reply) return RemoteMcpError::transport_unavailable;
    if (reply->status == 200) return std::nullopt;
    if (reply->status == 401) return RemoteMcpError::unauthorized;
    if (reply->status >= 500 && reply->status <= 599) return RemoteMcpError::transport_unavailable;
    return RemoteMcpError::invalid_protocol;
}

// Under the owner lock, once the vault's calls are stopped: the pending
// authorisation dropped, the session ended, the grant revoked (best effort)
// and deleted, "disconnected" shown. The session ends first: the server's
// revocation also withdraws the access tokens of the grant, after which it
// would refuse to end the session. The command's budget is looked at before
// the delete: a disconnect out of time leaves the grant in place.
core::async::Task<RemoteStatus> disconnect_locked(McpOwnerLock owner, RemoteGrantSettings settings,
                                                  RemoteCallBudget command, const core::Clock* clock) {
    McpGrantVault& vault = *owner.vault();
    McpOwnerState& state = *owner;
    // Its listener closes and its verifier is wiped as it goes; what the
    // health step remembered of the grant goes with the grant.
    state.pending.reset();
    state.known_bad.reset();
    state.renewal_refused.reset();
    if (!(*vault.account_check)()) co_return RemoteMcpError::account_mismatch;
    const RemoteStatus ended = co_await end_owner_session(state, new_detached_call_budget(clock));

    auto loaded = load_mcp_grant(state.grants);
    if (!loaded) {
        warn_disconnect("MCP grant unreadable at disconnect; not revoked on the server", loaded.error());
    } else if (*loaded) {
        auto revoked = co_await race_call_budget(
            command, revoke_mcp_refresh_token(vault.issuer(), (*loaded)->refresh_token.clone(), (*loaded)->client_id,
                                              settings, clock));
        // Out of time: the revocation runs on unheeded and the grant stays.
        if (!revoked) co_return revoked.error();
        if (*revoked) warn_disconnect("could not revoke the MCP grant on the server; it expires on its own", **revoked);
    }
    loaded = std::optional<McpGrant>{};
    if (auto spent = check_remote_call_budget(command)) co_return spent;

    const RemoteStatus deleted = delete_mcp_grant(state.grants);
    const RemoteStatus outcome = deleted ? deleted : ended;
    publish_mcp_connection_state(vault, McpConnectionPhase::disconnected, std::nullopt, outcome);
    co_return outcome;
}

core::async::Task<RemoteStatus> disconnect_vault(McpGrantVaultHandle vault, RemoteGrantSettings settings,
                                                 RemoteCallBudget command, const core::Clock* clock) {
    if (!(*vault->account_check)()) co_return RemoteMcpError::account_mismatch;
    // The lock is waited for 3 seconds at most, and never past the command's own time.
    RemoteCallBudget lock_budget = command;
    lock_budget.deadline = std::min(command.deadline, new_detached_call_budget(clock).deadline);
    vault->cancel.cancel();
    auto owner = co_await race_call_budget(lock_budget, lock_mcp_owner(vault));
    if (!owner) co_return owner.error();
    co_return co_await disconnect_locked(std::move(*owner), std::move(settings), std::move(command), clock);
}

}  // namespace

core::async::Task<RemoteStatus> revoke_mcp_refresh_token(std::string origin, core::SecretText refresh_token,
                                                         std::string client_id, RemoteGrantSettings settings,
                                                         const core::Clock* clock) {
    const RemoteCallBudget budget = call_budget_until(remote_clock(clock).monotonic_now() + kMcpRevocationLimit, clock);
    if (auto spent = check_remote_call_budget(budget)) co_return spent;
    if (!is_mcp_client_id(client_id) ||
        !is_refresh_token_form(refresh_token.view(), settings.refresh_token_prefix)) {
        co_return RemoteMcpError::invalid_payload;
    }
    auto url = mcp_endpoint_url(origin, kRevokePath);
    if (!url) co_return RemoteMcpError::invalid_endpoint;
    std::string body;
    // Room for the whole body at once: a growing buffer would leave copies of the token behind.
    body.reserve(64 + 3 * (refresh_token.size() + client_id.size()));
    append_form_field(body, "token", refresh_token.view());
    append_form_field(body, "token_type_hint", "refresh_token");
    append_form_field(body, "client_id", client_id);
    const auto raced = co_await post_oauth_form(std::move(settings), std::move(*url), std::move(body), budget);
    co_return revocation_status(raced);
}

RemoteStatus delete_mcp_grant(GrantStore& store) {
    auto transaction = storage::Transaction::begin(store.connection, storage::Transaction::Mode::immediate);
    if (!transaction) return RemoteMcpError::storage_unavailable;
    // Read first, as every writer of the row does: a row of the wrong form still goes.
    if (!storage::select_mcp_grant_row(store.connection, store.key)) return RemoteMcpError::storage_unavailable;
    if (!storage::delete_mcp_grant_row(store.connection, store.key)) return RemoteMcpError::storage_unavailable;
    if (!transaction->commit()) return RemoteMcpError::storage_unavailable;
    return std::nullopt;
}

core::async::Task<DisconnectAnswer> disconnect_remote_mcp_connection(std::shared_ptr<McpVaultHost> host,
                                                                     McpGrantVaultHandle vault,
                                                                     RemoteGrantSettings settings,
                                                                     core::MonotonicTime deadline) {
    const RemoteCallBudget command{
        .account_check = vault->account_check, .cancel = {}, .deadline = deadline, .clock = host->clock};
    auto ended = co_await race_call_budget(command, disconnect_vault(vault, std::move(settings), command, host->clock));
    close_mcp_grant_vault(*host, vault);
    if (!(*vault->account_check)()) co_return std::unexpected(EngineerErrorCode::scope_changed);
    const RemoteStatus error = ended ? *ended : RemoteStatus(ended.error());
    if (error) co_return std::unexpected(engineer_error_for(*error));
    co_return DisconnectAnswer{};
}

core::async::Task<DisconnectAnswer> disconnect_engineer_mcp_connection(std::shared_ptr<McpVaultHost> host,
                                                                       EngineerScope scope,
                                                                       core::async::CancelFlag adoption,
                                                                       RemoteGrantSettings settings) {
    const auto deadline = remote_clock(host->clock).monotonic_now() + kMcpDisconnectLimit;
    ZV_CO_TRY(McpGrantVaultHandle vault, open_grant_vault_for_scope(host, scope, adoption));
    co_return co_await disconnect_remote_mcp_connection(std::move(host), std::move(vault), std::move(settings),
                                                        deadline);
}

}  // namespace zv::engineer
