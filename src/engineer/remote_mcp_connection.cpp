/*
 * Carries a connection from nothing to an open session in two separate commands. The start
 * prepares an authorisation, leaves it in the vault's owner state and answers a URL with a fresh
 * binding; the finish must bring that binding back to take the authorisation, trade it for tokens,
 * open a session and store the grant. Both hold the owner lock while they work and publish their
 * progress under the binding, which the state query reads without that lock. Cancelling needs no
 * owner lock either: it matches the published binding, raises the vault's cancel flag and closes
 * the vault.
 */
#include "engineer/remote_mcp_connection.hpp"

#include "core/try.hpp"
#include "engineer/remote_mcp_refresh.hpp"

#include "core/json.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace zv::engineer {
namespace {

using FinishAnswer = std::expected<McpConnectionState, EngineerErrorCode>;

// The vault's cancel flag and account check: closing the vault or a change
// of account ends the operation at its next wait.
RemoteCallBudget connection_budget(const McpGrantVault& vault, const McpVaultHost& host,
                                   core::MonotonicTime deadline) {
    // The earlier of the two limits wins: a caller's deadline 30 seconds away stays, one 200
    // seconds away is cut to 120.
    return vault_call_budget(
        vault, std::min(deadline, remote_clock(host.clock).monotonic_now() + kMcpConnectionCommandLimit), host.clock);
}

// Takes the scope's open session out of the owner state and ends it on the server.
core::async::Task<void> end_open_session(McpOwnerLock& owner, const core::Clock* clock) {
    // The budget is made from the clock alone, so the ending can still be tried when the command's
    // own budget is spent or cancelled. Its result is dropped: a session that could not be ended
    // does not stop the caller.
    co_await end_owner_session(*owner, new_detached_call_budget(clock));
}

// From "preparing" on: the open session ended, the grant revision read, the
// authorisation prepared and left pending.
core::async::Task<RemoteResult<std::string>> prepare_pending(McpOwnerLock& owner, std::string binding,
                                                             RemoteCallBudget budget, const McpVaultHost& host,
                                                             core::async::Executor blocking) {
    co_await end_open_session(owner, host.clock);
    // Checked again after every wait, since the deadline can pass or the cancel flag go up while
    // the coroutine is suspended.
    if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(*error);
    // Read before the browser step and carried in the pending connection, so that the finish
    // stores its grant against the revision seen here and not against one written in between.
    ZV_CO_TRY(const std::optional<std::int64_t> revision, read_mcp_grant_revision(owner->grants));
    if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(*error);
    ZV_CO_TRY(PendingMcpAuthorization prepared,
              co_await connect_remote_mcp_authorization(owner.vault()->issuer(), budget, host.server, blocking));
    if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(*error);
    // Copied out first, because the whole authorisation is moved into the owner state next.
    std::string url = prepared.authorization_url;
    // Set only after the last check that can fail, so a failed preparation leaves nothing pending.
    // The binding is copied here because the publish below still needs it.
    owner->pending = PendingMcpConnection{
        .authorization = std::move(prepared), .binding = binding, .grant_revision = revision};
    publish_mcp_connection_state(*owner.vault(), McpConnectionPhase::awaiting_authorization, std::move(binding),
                                 std::nullopt);
    co_return url;
}

// Consumes the tokens and leaves out their lifetime, which the caller has to read beforehand.
NewMcpGrant grant_of_tokens(ValidatedTokenResponse tokens) {
    return NewMcpGrant{.access_token = std::move(tokens.access_token),
                       .refresh_token = std::move(tokens.refresh_token),
                       .client_id = std::move(tokens.client_id),
                       .scope = std::move(tokens.scope)};
}

// With the first session open: the grant sealed at the revision the start
// saw, the session kept as the scope's open one, "connected" shown. Any
// failure ends the session on the server before its error is returned.
core::async::Task<RemoteResult<McpConnectionState>> keep_first_session(McpOwnerLock& owner,
                                                                       std::shared_ptr<RemoteMcpSession> session,
                                                                       ValidatedTokenResponse tokens,
                                                                       const PendingMcpConnection& pending,
                                                                       const RemoteCallBudget& budget,
                                                                       const core::Clock* clock) {
    // One error variable runs through all the steps: once it is set the later steps are skipped,
    // and the single exit at the end is the one place where the session is ended.
    RemoteStatus error = check_remote_call_budget(budget);
    std::int64_t revision = 0;
    if (!error) {
        // Read before the tokens are moved into the grant on the next line.
        const auto lifetime = tokens.lifetime_seconds;
        auto grant = grant_of_tokens(std::move(tokens));
        auto expiry = expiry_after(lifetime, remote_clock(clock));
        // Without a usable expiry nothing is stored, and the expiry's error takes the place of the
        // store's.
        auto stored = expiry ? store_mcp_grant(owner->grants, grant, *expiry, pending.grant_revision)
                             : RemoteResult<std::int64_t>(std::unexpected(expiry.error()));
        if (stored) {
            revision = *stored;
        } else {
            error = stored.error();
        }
    }
    // A failure from here on ends the session but does not take the stored grant back.
    if (!error) error = check_remote_call_budget(budget);
    if (!error) {
        // The local pointer is kept, since the failure path below needs it to end the session. The
        // revision ties the session to the grant just written.
        install_owner_session(*owner, session, revision);
        error = check_remote_call_budget(budget);
        if (error) {
            // Taken out again unended: the session is ended below, once.
            owner->session.reset();
            owner->session_valid = false;
            owner->session_grant_revision.reset();
        }
    }
    if (error) {
        // The command's budget may be the very thing that failed, so the ending gets one of its
        // own.
        co_await end_remote_session(std::move(session), new_detached_call_budget(clock));
        co_return std::unexpected(*error);
    }
    co_return publish_mcp_connection_state(*owner.vault(), McpConnectionPhase::connected, pending.binding,
                                           std::nullopt);
}

// Everything after the pending authorisation was taken: the redirect and
// the code exchange, the first session, the grant.
core::async::Task<RemoteResult<McpConnectionState>> connect_pending(McpOwnerLock& owner, PendingMcpConnection pending,
                                                                    RemoteCallBudget budget,
                                                                    const McpVaultHost& host,
                                                                    const McpSessionClient& client) {
    // Copied before the authorisation is moved into the redeeming call; the session opening still
    // needs it.
    const std::string origin = pending.authorization.server_origin;
    ZV_CO_TRY(ValidatedTokenResponse tokens,
              co_await redeem_remote_mcp_authorization(std::move(pending.authorization), budget));
    McpGrantVault& vault = *owner.vault();
    // Shown only once the tokens are in hand; a failed redemption returns above without passing
    // through this phase.
    publish_mcp_connection_state(vault, McpConnectionPhase::connecting, pending.binding, std::nullopt);
    // The vault opens only for canonical account ids.
    const auto account = core::parse_uuid(vault.scope.account_id);
    if (!account) co_return std::unexpected(RemoteMcpError::account_mismatch);
    // The access token is cloned because the original goes into the stored grant afterwards.
    RemoteSessionOpening opening{.server_origin = origin,
                                 .access_token = tokens.access_token.clone(),
                                 .http = build_mcp_http_client(host.server.ca_file, client.blocking),
                                 .session_budget = budget,
                                 .account_id = *account,
                                 .client_version = client.client_version};
    // An error returns straight to the finish, which does the cleaning up and shows the failure.
    ZV_CO_TRY(std::shared_ptr<RemoteMcpSession> session, co_await open_remote_mcp_session(std::move(opening), budget));
    co_return co_await keep_first_session(owner, std::move(session), std::move(tokens), pending, budget, host.clock);
}

}  // namespace

bool is_canonical_remote_uuid_text(std::string_view text) { return parse_canonical_uuid(text).has_value(); }

// Every refusal comes before the pending authorisation is touched, so a call with a wrong binding
// leaves it for the right one. After that, success and failure both run to the end of the
// function, where the account is checked once more.
core::async::Task<FinishAnswer> finish_remote_mcp_authorization(std::shared_ptr<McpVaultHost> host,
                                                                McpGrantVaultHandle vault, std::string binding,
                                                                core::MonotonicTime deadline,
                                                                McpSessionClient client) {
    // A callable and not a stored result, because the account can change during the waits and is
    // asked about again at the end.
    const auto scope_current = [&vault] { return (*vault->account_check)(); };
    if (!scope_current()) co_return std::unexpected(EngineerErrorCode::scope_changed);
    if (!is_canonical_remote_uuid_text(binding)) co_return std::unexpected(EngineerErrorCode::invalid_request);
    const RemoteCallBudget budget = connection_budget(*vault, *host, deadline);

    // The lock lives in the coroutine's frame and so is held across every wait below. A vault
    // already cancelled is answered like a busy one.
    auto owner = try_lock_mcp_owner(vault);
    if (!owner || vault->cancel.cancelled()) co_return std::unexpected(EngineerErrorCode::conflict);
    if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(engineer_error_for(*error));
    // With binding B pending, a finish for an older binding A gets a conflict and B stays in
    // place.
    if (!(*owner)->pending || (*owner)->pending->binding != binding) {
        co_return std::unexpected(EngineerErrorCode::conflict);
    }
    // Spent from here on, whatever happens next.
    PendingMcpConnection pending = std::move(*std::exchange((*owner)->pending, std::nullopt));

    auto connected = co_await connect_pending(*owner, std::move(pending), budget, *host, client);
    if (!connected) {
        // Ends whatever session the owner state still holds before the failure is shown.
        co_await end_open_session(*owner, host->clock);
        publish_mcp_connection_state(*vault, McpConnectionPhase::failed, binding, connected.error());
    }
    // Outranks the result: even a successful connection is answered as a changed scope, so the old
    // account's state is not handed to the new one.
    if (!scope_current()) co_return std::unexpected(EngineerErrorCode::scope_changed);
    if (connected) co_return std::move(*connected);
    // A refusal in the browser is answered as a value and not as an error, so
    // finish_engineer_mcp_connection does not close the vault for it.
    if (connected.error() == RemoteMcpError::access_denied) co_return read_mcp_connection_state(*vault);
    co_return std::unexpected(engineer_error_for(connected.error()));
}

bool ends_connection_attempt(EngineerErrorCode code) {
    // Other codes must stay out of this list with care: a conflict, for one, can mean that another
    // operation is using the vault, and closing it would end that operation too.
    return code == EngineerErrorCode::scope_changed || code == EngineerErrorCode::deadline ||
           code == EngineerErrorCode::cancelled;
}

core::async::Task<FinishAnswer> finish_engineer_mcp_connection(std::shared_ptr<McpVaultHost> host,
                                                               EngineerScope scope,
                                                               core::async::CancelFlag adoption,
                                                               std::string binding, McpSessionClient client) {
    // Taken before the vault is opened, so that the opening counts too: if it takes 15 seconds,
    // 105 are left for the finish.
    const auto deadline = remote_clock(host->clock).monotonic_now() + kMcpConnectionCommandLimit;
    ZV_CO_TRY(const McpGrantVaultHandle vault, open_grant_vault_for_scope(host, scope, adoption));
    auto answer = co_await finish_remote_mcp_authorization(host, vault, std::move(binding), deadline,
                                                           std::move(client));
    if (!answer && ends_connection_attempt(answer.error())) close_mcp_grant_vault(*host, vault);
    co_return answer;
}

std::string write_mcp_authorization_started(const McpAuthorizationStarted& started) {
    std::string out = "{\"operationId\":";
    // No quotes are written here; append_json_string has to supply them with the value.
    core::append_json_string(out, started.operation_id);
    out += ",\"authorizationUrl\":";
    core::append_json_string(out, started.authorization_url);
    out += '}';
    return out;
}

core::async::Task<std::expected<McpAuthorizationStarted, EngineerErrorCode>> start_remote_mcp_authorization(
    std::shared_ptr<McpVaultHost> host, McpGrantVaultHandle vault, core::async::Executor blocking) {
    const RemoteCallBudget budget =
        connection_budget(*vault, *host, remote_clock(host->clock).monotonic_now() + kMcpConnectionCommandLimit);
    // A conflict leaves the vault open, because it belongs to the operation or the live
    // authorisation that caused the conflict.
    const auto refuse = [&](RemoteMcpError error) {
        if (error != RemoteMcpError::conflict) close_mcp_grant_vault(*host, vault);
        return std::unexpected(engineer_error_for(error));
    };
    if (auto error = check_remote_call_budget(budget)) co_return refuse(*error);
    // New for each start, and it has to pass is_canonical_remote_uuid_text when the finish or the
    // cancel brings it back.
    std::string binding = core::new_uuid_v4().to_string();
    auto owner = try_lock_mcp_owner(vault);
    if (!owner || vault->cancel.cancelled()) co_return refuse(RemoteMcpError::conflict);
    if (auto error = check_remote_call_budget(budget)) co_return refuse(*error);
    if ((*owner)->pending) {
        // A live authorisation stays; one whose start budget is over is dropped
        // (closing its listener).
        if (!check_remote_call_budget((*owner)->pending->authorization.budget)) {
            // No error from the check means that the older authorisation still has time. With the
            // 120-second limit, a second start after 60 seconds is refused here, while one after
            // 130 seconds replaces it.
            co_return refuse(RemoteMcpError::conflict);
        }
        (*owner)->pending.reset();
    }
    if (auto error = check_remote_call_budget(budget)) co_return refuse(*error);
    // From here on a failure must also be published, or the connection would go on showing
    // "preparing".
    publish_mcp_connection_state(*vault, McpConnectionPhase::preparing, binding, std::nullopt);
    auto url = co_await prepare_pending(*owner, binding, budget, *host, std::move(blocking));
    if (!url) {
        // Published before refuse, which may close the vault.
        publish_mcp_connection_state(*vault, McpConnectionPhase::failed, binding, url.error());
        co_return refuse(url.error());
    }
    co_return McpAuthorizationStarted{.operation_id = std::move(binding), .authorization_url = std::move(*url)};
}

core::async::Task<std::expected<McpAuthorizationStarted, EngineerErrorCode>> start_engineer_mcp_connection(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    core::async::Executor blocking) {
    ZV_CO_TRY(const McpGrantVaultHandle vault, open_grant_vault_for_scope(host, scope, adoption));
    auto started = co_await start_remote_mcp_authorization(host, vault, std::move(blocking));
    // Only a success needs this check: the URL was prepared for an account that may have changed
    // during the wait, and must not be handed out then.
    if (started && !(*vault->account_check)()) {
        close_mcp_grant_vault(*host, vault);
        co_return std::unexpected(EngineerErrorCode::scope_changed);
    }
    co_return started;
}

std::expected<McpConnectionState, EngineerErrorCode> get_engineer_mcp_connection(McpVaultHost& host,
                                                                                 const EngineerScope& scope) {
    McpGrantVaultHandle vault;
    {
        // The handle is copied and the slot's lock released at the end of the block, so the state
        // is read without holding up other users of the slot. A poisoned slot is an error, not
        // "disconnected".
        auto slot = host.vault_slot.lock();
        if (slot.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
        vault = *slot;
    }
    if (!vault) return McpConnectionState{};
    if (engineer_scopes_differ(vault->scope, scope)) return std::unexpected(EngineerErrorCode::scope_changed);
    return read_mcp_connection_state(*vault);
}

std::expected<void, EngineerErrorCode> cancel_engineer_mcp_connection(McpVaultHost& host, const EngineerScope& scope,
                                                                      std::string_view binding) {
    McpGrantVaultHandle vault;
    {
        auto slot = host.vault_slot.lock();
        if (slot.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
        vault = *slot;
    }
    // Unlike the state query, a missing vault and another scope's vault are both a conflict here.
    // This comes before the binding's form is checked, so a malformed binding without a vault is a
    // conflict too.
    if (!vault || engineer_scopes_differ(vault->scope, scope)) return std::unexpected(EngineerErrorCode::conflict);
    if (!is_canonical_remote_uuid_text(binding)) return std::unexpected(EngineerErrorCode::invalid_request);
    {
        auto state = vault->connection_state.lock();
        if (state.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
        if (state->detail != binding) return std::unexpected(EngineerErrorCode::conflict);
        // Raised while the state's lock is held, so the binding just compared cannot be replaced
        // by a newer operation's in between. A start or finish in progress sees the flag at its
        // next budget check.
        vault->cancel.cancel();
    }
    // Called after both locks are released.
    close_mcp_grant_vault(host, vault);
    return {};
}

}  // namespace zv::engineer
