/*
 * Carries one historical request from the scope's vault to a reply whose head has been judged. The
 * caller opens the vault, takes the owner with its grant, posts on a client built for the request,
 * and calls check_historical_grant_kept before using the reply. The HistoricalOwner has to be kept
 * through all of this, since it holds the lock and the revision that the last check compares with.
 * One RemoteCallBudget accompanies the steps, and the shared sent mark separates failures before
 * the send from those after it.
 */
#include "engineer/historical_exchange.hpp"

#include "core/async_impl.hpp"
#include "engineer/remote_mcp_health.hpp"
#include "engineer/remote_mcp_transport.hpp"

#include "engineer/remote_mcp_endpoint.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace zv::engineer {

namespace {

using core::async::Task;
using workspace::CalendarFailure;

using HistoricalPostReply = std::expected<sync::HttpResponse, sync::TransportError>;

// The exchange owns everything it uses: a race lost to the budget leaves it
// to run to its end on its own, stopped at its next look at the budget.
Task<HistoricalPostReply> historical_exchange_post(std::shared_ptr<const sync::HttpClient> client,
                                                   sync::HttpRequest request, RemoteCallBudget budget) {
    // The job holds its own request and budget and a share of the client, so it can outlive a
    // caller that lost the race. The client is copied, not moved, because its executor is still
    // needed below; mutable lets the job wipe its headers.
    auto job = [client, request = std::move(request), budget = std::move(budget)]() mutable {
        // Starts as a failure, so that an exception swallowed below still leaves a valid result to
        // return.
        HistoricalPostReply reply =
            std::unexpected(sync::TransportError{sync::TransportFailure::other, "exchange failed"});
        try {
            // The callback answers true once the budget check yields an error, which is the signal
            // to stop.
            reply = client->perform(request, [&] { return check_remote_call_budget(budget).has_value(); });
        } catch (...) {
        }
        // Reached after success, failure and exception alike, because the catch above lets nothing
        // past. Every header value is wiped, the bearer token among them.
        for (auto& [name, value] : request.headers) core::wipe_secret(value);
        return reply;
    };
    co_return co_await core::async::run_blocking(client->blocking_executor(), std::move(job));
}

}  // namespace

CalendarFailure historical_failure_of(std::string_view code, bool sent) {
    return CalendarFailure{.error = std::string(code), .uncertain = sent};
}

CalendarFailure historical_failure_of(RemoteMcpError error, bool sent) {
    return historical_failure_of(historical_code_for(error), sent);
}

std::expected<HistoricalVault, std::string_view> open_historical_vault(const EngineerConnection& connection,
                                                                       const core::OwnerScope& scope) {
    if (!connection.vaults) return std::unexpected("unavailable");
    auto engineer_scope = new_engineer_scope(scope.owner_id, scope.environment, scope.workspace_id, scope.account_epoch);
    if (!engineer_scope) return std::unexpected("invalidData");
    auto vault = open_grant_vault_for_scope(connection.vaults, *engineer_scope, connection.adoption);
    // Only a changed scope keeps a code of its own; the other vault errors are folded into
    // "unavailable".
    if (!vault) return std::unexpected(vault.error() == EngineerErrorCode::scope_changed ? "scopeChanged" : "unavailable");
    return HistoricalVault{.scope = std::move(*engineer_scope), .vault = std::move(*vault)};
}

RemoteCallBudget historical_budget_until_over(RemoteCallBudget budget, sync::RaceOver over,
                                              std::optional<core::async::CancelFlag> request_cancel) {
    // With neither signal there is nothing to add, and the budget keeps its own check.
    if (!over && !request_cancel) return budget;
    // The earlier check is taken out before its slot is replaced and is called by the new one.
    // Without that, the wrapped budget would lose the condition it came with.
    auto inner = std::move(budget.account_check);
    budget.account_check = std::make_shared<const std::function<bool()>>(
        [inner = std::move(inner), over = std::move(over), cancel = std::move(request_cancel)] {
            // True means the call may go on. A part that is absent counts as passed, and a raised
            // over or a cancelled request answers false without asking the inner check.
            return !(over && over->load()) && !(cancel && cancel->cancelled()) && (!inner || (*inner)());
        });
    return budget;
}

// The order matters: the lock comes first because the later steps work on the state behind it, the
// health step precedes the look at the session, and the grant is loaded after it so that its
// revision is the current one. The lock is handed on only on success.
Task<std::expected<HistoricalOwner, CalendarFailure>> open_historical_owner(McpGrantVaultHandle vault,
                                                                            RemoteCallBudget budget,
                                                                            RemoteGrantSettings settings,
                                                                            core::Uuid owner_id,
                                                                            GrantScopeWord word) {
    using Failure = std::unexpected<CalendarFailure>;
    auto owner = co_await race_call_budget(budget, lock_mcp_owner(vault));
    if (!owner) co_return Failure(historical_failure_of(owner.error(), false));
    // A connection start waiting for the user's sign-in owns the scope's
    // connection until it ends; one whose budget is over is no longer waiting.
    if ((*owner)->pending && !check_remote_call_budget((*owner)->pending->authorization.budget)) {
        co_return Failure(historical_failure_of("busy", false));
    }
    if (auto error = co_await step_mcp_grant_health(*owner, budget, settings)) {
        co_return Failure(historical_failure_of(*error, false));
    }
    // A health step without an error does not by itself prove a usable session, and the account
    // check below needs one.
    if (!(*owner)->session || !(*owner)->session_valid) co_return Failure(historical_failure_of("unavailable", false));
    if (auto error = co_await verify_session_account((*owner)->session, budget, owner_id)) {
        co_return Failure(historical_failure_of(*error, false));
    }
    // Two different misses: the outer test is a load that failed, the inner one a load that worked
    // but found no grant.
    auto grant = load_mcp_grant((*owner)->grants);
    if (!grant) co_return Failure(historical_failure_of(grant.error(), false));
    if (!*grant) co_return Failure(historical_failure_of(RemoteMcpError::not_connected, false));
    // The session must belong to the stored grant. A session opened at revision 4 with revision 5
    // in the store is "denied", even if the scope holds the word.
    if ((*owner)->session_grant_revision != (*grant)->revision || !scope_list_contains((*grant)->scope, word)) {
        co_return Failure(historical_failure_of("denied", false));
    }
    co_return HistoricalOwner{.owner = std::move(*owner), .grant = std::move(**grant)};
}

std::shared_ptr<const sync::HttpClient> build_historical_http_client(const RemoteGrantSettings& settings,
                                                                     std::size_t max_reply_bytes) {
    sync::HttpClientSettings client;
    client.ca_file = settings.server.ca_file;
    // With redirects off, the bearer token and the body are not carried on to an address named in
    // a reply.
    client.follow_redirects = false;
    client.direct = true;
    client.connect_timeout = kHistoricalClientBackstop;
    client.read_timeout = kHistoricalClientBackstop;
    client.total_timeout = kHistoricalClientBackstop;
    // With a limit of 1,000 up to 1,001 bytes are kept, so a longer body shows as 1,001 > 1,000 in
    // the head check instead of passing for a whole one.
    client.max_body_bytes = max_reply_bytes + 1;
    // A refusal is read whole: its body is the server's own code.
    client.max_error_body_bytes = max_reply_bytes + 1;
    return std::make_shared<const sync::HttpClient>(sync::HeaderList{}, std::move(client), settings.blocking);
}

Task<std::expected<sync::HttpResponse, CalendarFailure>> post_historical_request(
    std::shared_ptr<const sync::HttpClient> client, std::string url, std::string body,
    const core::SecretText& access_token, RemoteCallBudget budget, std::size_t max_reply_bytes,
    std::shared_ptr<std::atomic<bool>> sent) {
    using Failure = std::unexpected<CalendarFailure>;
    auto token = check_bearer_token_text(std::string(access_token.view()));
    if (!token) co_return Failure(historical_failure_of("unavailable", sent->load()));
    sync::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // Identity is requested because check_historical_reply_head refuses a reply with any other
    // content encoding.
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"Accept-Encoding", "identity"}};
    // The checked copy has served once the header is built. The header's value is wiped in the
    // branch below or, after the send, by the job.
    core::wipe_secret(*token);
    request.body = std::move(body);
    // The last exit before the mark is raised.
    if (auto spent = check_remote_call_budget(budget)) {
        for (auto& [name, value] : request.headers) core::wipe_secret(value);
        co_return Failure(historical_failure_of(*spent, sent->load()));
    }
    // Raised before the exchange starts, not after it: a race lost in between would otherwise
    // report "notApplied" for a request the server may have carried out.
    sent->store(true);
    auto reply = co_await race_call_budget(budget, historical_exchange_post(std::move(client), std::move(request),
                                                                            budget));
    // The outer error comes from the race against the budget, the inner one from the transport,
    // whose detail is dropped.
    if (!reply) co_return Failure(historical_failure_of(reply.error(), sent->load()));
    if (!*reply) co_return Failure(historical_failure_of("unavailable", sent->load()));
    if (const auto fault = check_historical_reply_head(**reply, max_reply_bytes)) {
        co_return Failure(historical_failure_of(historical_fault_code(*fault), sent->load()));
    }
    co_return std::move(**reply);
}

// Reports every failure as sent, so it belongs after the post and nowhere earlier.
std::optional<CalendarFailure> check_historical_grant_kept(const HistoricalOwner& held,
                                                           const RemoteCallBudget& budget) {
    if (auto error = check_remote_call_budget(budget)) return historical_failure_of(*error, true);
    const auto& owner = held.owner;
    const auto stored = load_mcp_grant(owner->grants);
    // Compares the session and a fresh read of the store with the revision noted when the owner
    // was opened. Held at 7 and stored at 8 is "scopeChanged", as is a grant that is gone or
    // cannot be loaded.
    if (owner->session_grant_revision != held.grant.revision || !stored || !*stored ||
        (*stored)->revision != held.grant.revision) {
        return historical_failure_of("scopeChanged", true);
    }
    return std::nullopt;
}

}  // namespace zv::engineer
