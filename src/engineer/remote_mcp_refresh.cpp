/*
 * Posts two kinds of form to the token endpoint and turns each reply into a verdict on the stored
 * grant. Both go through one raced post that also reports whether the request had begun, and that
 * flag decides how a lost race is judged. The refresh hands back tokens or a failure and changes
 * no state, while the renewal stores the new grant and puts a session into the owner. The
 * renewal's order matters: device token, end of the old session, exchange, store, new session.
 */
#include "engineer/remote_mcp_refresh.hpp"

#include "core/async_impl.hpp"
#include "core/uuid.hpp"
#include "engineer/remote_mcp_transport.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace zv::engineer {
namespace {

using core::async::Task;

constexpr std::string_view kGrantTokenPath = "/oauth/token";

// The request owns all it uses: a race lost to the budget leaves it running
// to its end on its own. Its body carries tokens and is wiped afterwards.
Task<WipedTokenReply> post_grant_form(sync::HttpClient client, sync::HttpRequest request, RemoteCallBudget budget,
                                      std::shared_ptr<std::atomic<bool>> sent) {
    // Set before the job reaches the executor, so the flag may be true for a request still waiting
    // there, but is not false for one already handed over.
    sent->store(true);
    auto job = [client, request = std::move(request), budget = std::move(budget)]() mutable {
        auto reply = client.perform(request, [&] { return check_remote_call_budget(budget).has_value(); });
        if (request.body) core::wipe_secret(*request.body);
        return WipedTokenReply(std::move(reply));
    };
    co_return co_await core::async::run_blocking(client.blocking_executor(), std::move(job));
}

// The error code of a refusal; the body reader's error when it cannot be read.
RemoteResult<std::optional<std::string>> refusal_code(sync::HttpResponse& response) {
    // An error here means the body could not be read. A readable body without a code gives an
    // empty optional, which equals no literal and so falls to the callers' default branches.
    auto body = read_limited_body(response);
    if (!body) return std::unexpected(body.error());
    auto code = read_remote_error_code(*body);
    core::wipe_secret(*body);
    return code;
}

// A transport fault before anything reached the server.
bool never_sent(const sync::TransportError& error) {
    return error.kind == sync::TransportFailure::connect || error.kind == sync::TransportFailure::unusable_request;
}

GrantRefreshResult refresh_refused(RemoteMcpError error, bool retryable, bool in_doubt) {
    return std::unexpected(GrantRefreshFailure{.error = error, .retryable = retryable, .token_in_doubt = in_doubt});
}

// Retryable and in doubt are separate answers: a 500 puts the token in doubt but is not repeated,
// a 502 does both, and a 403 does neither.
GrantRefreshResult judge_refresh_reply(WipedTokenReply taken, std::string client_id) {
    using enum RemoteMcpError;
    if (!taken.reply) {
        // A failed connect leaves the token untouched and is not marked for a repeat; a fault
        // after that may have hidden a rotation, so both flags are set.
        const bool unsent = never_sent(taken.reply.error());
        return refresh_refused(transport_unavailable, !unsent, !unsent);
    }
    sync::HttpResponse& response = *taken.reply;
    const long status = response.status;
    // After a 200 the server may already have rotated the token, so an answer that fails
    // validation always leaves the stored one in doubt.
    if (status == 200) {
        auto validated = read_token_response(std::move(response), std::move(client_id));
        if (validated) return std::move(*validated);
        return refresh_refused(validated.error(), validated.error() == transport_unavailable, true);
    }
    if (status == 401) return refresh_refused(unauthorized, false, true);
    if (status == 403) return refresh_refused(transport_unavailable, false, false);
    if (status == 502 || status == 504) return refresh_refused(transport_unavailable, true, true);
    // 400, 429 and 503 go on because their meaning depends on the error code in the body. The rest
    // are settled by number: 500 is transport_unavailable, 404 is invalid_protocol, both in doubt.
    if (status != 400 && status != 429 && status != 503) {
        if (status >= 500 && status <= 599) return refresh_refused(transport_unavailable, false, true);
        return refresh_refused(invalid_protocol, false, true);
    }
    const auto code = refusal_code(response);
    if (!code) {
        if (status == 503) return refresh_refused(transport_unavailable, true, true);
        return refresh_refused(code.error(), false, true);
    }
    if (status == 400) {
        if (*code == "VALIDATION_ERROR") return refresh_refused(invalid_protocol, false, false);
        if (*code == "invalid_grant") return refresh_refused(unauthorized, false, true);
        return refresh_refused(invalid_protocol, false, true);
    }
    // A 429 without any code also counts as in doubt, since an empty optional differs from
    // "RATE_LIMITED".
    if (status == 429) return refresh_refused(transport_unavailable, false, *code != "RATE_LIMITED");
    if (*code == "OAUTH_UNAVAILABLE") return refresh_refused(transport_unavailable, true, true);
    if (*code == "SERVER_DRAINING") return refresh_refused(transport_unavailable, false, false);
    return refresh_refused(transport_unavailable, false, true);
}

// The exchange's result: the new tokens, "refreshUncertain" where the server
// may have renewed, "unauthorized" for a refusal, or what else stopped it.
RemoteResult<ValidatedTokenResponse> judge_renewal_reply(WipedTokenReply taken, std::string client_id) {
    using enum RemoteMcpError;
    if (!taken.reply) return std::unexpected(never_sent(taken.reply.error()) ? transport_unavailable : refresh_uncertain);
    sync::HttpResponse& response = *taken.reply;
    // Whatever the validation error was, a 200 that cannot be used becomes refresh_uncertain: new
    // tokens may exist that nobody here holds.
    if (response.status == 200) {
        auto validated = read_token_response(std::move(response), std::move(client_id));
        if (!validated) return std::unexpected(refresh_uncertain);
        return validated;
    }
    // Everything but 200 and 503 is a refusal here, 429 and 500 included, and renew_mcp_grant then
    // gives up on this revision.
    if (response.status != 503) return std::unexpected(unauthorized);
    const auto code = refusal_code(response);
    // The first test is for an unreadable body, not for a missing code; a 503 that was read but
    // names no code ends as transport_unavailable.
    if (!code || *code == "OAUTH_UNAVAILABLE") return std::unexpected(refresh_uncertain);
    return std::unexpected(transport_unavailable);
}

// Fits only the exits before the new grant is stored, because not_renewed promises that the
// vault's row is unchanged.
GrantRenewalOutcome renewal_refused(RemoteMcpError error) {
    return GrantRenewalOutcome{.kind = GrantRenewalKind::not_renewed, .error = error};
}

}  // namespace

core::async::Task<RacedTokenReply> post_oauth_form(RemoteGrantSettings settings, std::string url, std::string body,
                                                   RemoteCallBudget budget) {
    sync::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
    // Shared with the request, which may still be running after this coroutine has returned.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto outcome = co_await race_call_budget(
        budget, post_grant_form(build_remote_http_client(settings.server, settings.blocking), std::move(request),
                                budget, sent));
    co_return RacedTokenReply{std::move(outcome), sent->load()};
}

RemoteStatus check_grant_shape(const McpGrant& grant, std::string_view refresh_prefix) {
    if (!is_mcp_client_id(grant.client_id) || grant.scope != kRemoteGrantScope ||
        !is_refresh_token_form(grant.refresh_token.view(), refresh_prefix)) {
        return RemoteMcpError::invalid_payload;
    }
    return std::nullopt;
}

core::async::Task<GrantRefreshResult> refresh_mcp_grant(std::string origin, const McpGrant& grant,
                                                        RemoteCallBudget budget, RemoteGrantSettings settings) {
    // Failures up to the post carry false for both flags: nothing has left yet, so the stored
    // token is as good as before.
    if (auto spent = check_remote_call_budget(budget)) co_return refresh_refused(*spent, false, false);
    if (auto bad = check_grant_shape(grant, settings.refresh_token_prefix)) co_return refresh_refused(*bad, false, false);
    auto url = mcp_endpoint_url(origin, kGrantTokenPath);
    if (!url) co_return refresh_refused(RemoteMcpError::invalid_endpoint, false, false);
    // Copied because the reply is judged after the suspension, when `grant` may no longer be read.
    std::string client_id = grant.client_id;
    // Percent-encoding turns one byte into at most three, hence the factor below; the fixed field
    // names, separators and grant type take 50 of the 64 spare bytes.
    std::string body;
    // Room for the whole body at once: a growing buffer would leave copies of the token behind.
    body.reserve(64 + 3 * (grant.refresh_token.size() + client_id.size()));
    append_form_field(body, "grant_type", "refresh_token");
    append_form_field(body, "refresh_token", grant.refresh_token.view());
    append_form_field(body, "client_id", client_id);

    // The body is still owned here, so this exit has to wipe it; once moved into the post, the
    // wiping is done there.
    if (auto spent = check_remote_call_budget(budget)) {
        core::wipe_secret(body);
        co_return refresh_refused(*spent, false, false);
    }
    auto raced = co_await post_oauth_form(settings, std::move(*url), std::move(body), budget);
    // A lost race is not offered for a repeat, and the token is in doubt only if the request had
    // begun.
    if (!raced.outcome) co_return refresh_refused(raced.outcome.error(), false, raced.sent);
    co_return judge_refresh_reply(std::move(*raced.outcome), std::move(client_id));
}

core::async::Task<GrantRenewalOutcome> renew_mcp_grant(const McpOwnerLock& owner, const McpGrant& grant,
                                                       RemoteCallBudget budget, RemoteGrantSettings settings) {
    McpGrantVault& vault = *owner.vault();
    McpOwnerState& state = *owner;
    // A revision the server has already refused, or a vault with no source of device tokens, stops
    // here with the owner's session untouched.
    if (state.renewal_refused == grant.revision || !vault.device_tokens) {
        co_return renewal_refused(RemoteMcpError::unauthorized);
    }
    // Fetched before the session is ended, so a missing device token or a spent budget does not
    // cost the owner a working session.
    auto device = co_await race_call_budget(budget, vault.device_tokens());
    if (!device) co_return renewal_refused(device.error());
    if (!*device) co_return renewal_refused(RemoteMcpError::unauthorized);
    const core::SecretText device_token = std::move(**device);

    // The old session goes first: from here until a new one is in, the owner has none.
    if (auto failed = co_await end_owner_session(state, budget)) co_return renewal_refused(*failed);
    // No later phase is published in this function, so on every outcome the caller has to replace
    // "refreshing".
    publish_mcp_connection_state(vault, McpConnectionPhase::refreshing, std::nullopt, std::nullopt);

    if (auto spent = check_remote_call_budget(budget)) co_return renewal_refused(*spent);
    // A device token of exactly 8192 bytes still passes; an empty one or one of 8193 bytes does
    // not.
    if (check_grant_shape(grant, settings.refresh_token_prefix) || device_token.empty() ||
        device_token.size() > kMaxDeviceTokenBytes) {
        co_return renewal_refused(RemoteMcpError::invalid_payload);
    }
    auto url = mcp_endpoint_url(vault.issuer(), kGrantTokenPath);
    if (!url) co_return renewal_refused(RemoteMcpError::invalid_endpoint);
    // The revision and client id are copied so that nothing after the post reads `grant`.
    const std::int64_t renewed_revision = grant.revision;
    std::string client_id = grant.client_id;
    std::string body;
    body.reserve(256 + 3 * (device_token.size() + grant.refresh_token.size() + client_id.size()));
    append_form_field(body, "grant_type", kRenewalGrantType);
    append_form_field(body, "subject_token", device_token.view());
    append_form_field(body, "subject_token_type", kDeviceTokenType);
    append_form_field(body, "refresh_token", grant.refresh_token.view());
    append_form_field(body, "client_id", client_id);

    auto raced = co_await post_oauth_form(settings, std::move(*url), std::move(body), budget);
    auto exchanged = raced.outcome
                         ? judge_renewal_reply(std::move(*raced.outcome), client_id)
                         : RemoteResult<ValidatedTokenResponse>(std::unexpected(
                               raced.sent ? RemoteMcpError::refresh_uncertain : raced.outcome.error()));
    if (!exchanged) {
        if (exchanged.error() == RemoteMcpError::unauthorized) {
            // Only a refusal marks the revision; after an uncertain or transport failure the same
            // revision may be tried again.
            state.renewal_refused = renewed_revision;
            co_return renewal_refused(RemoteMcpError::unauthorized);
        }
        if (exchanged.error() == RemoteMcpError::refresh_uncertain) {
            co_return GrantRenewalOutcome{.kind = GrantRenewalKind::uncertain, .error = std::nullopt};
        }
        co_return renewal_refused(exchanged.error());
    }

    const core::Clock& wall = remote_clock(state.grants.clock);
    const auto expires_at = expiry_after(exchanged->lifetime_seconds, wall);
    // The server has already answered with new tokens, so failing to work out the expiry, or to
    // store the grant below, is uncertain rather than not_renewed.
    if (!expires_at) co_return GrantRenewalOutcome{.kind = GrantRenewalKind::uncertain, .error = std::nullopt};
    // The original moves into the stored grant, so the session needs its own copy.
    core::SecretText session_token = exchanged->access_token.clone();
    const NewMcpGrant renewed{.access_token = std::move(exchanged->access_token),
                              .refresh_token = std::move(exchanged->refresh_token),
                              .client_id = std::move(exchanged->client_id),
                              .scope = std::move(exchanged->scope)};
    // Passing the old revision ties the store to the row this renewal started from.
    const auto stored = store_mcp_grant(state.grants, renewed, *expires_at, renewed_revision);
    if (!stored) co_return GrantRenewalOutcome{.kind = GrantRenewalKind::uncertain, .error = std::nullopt};
    // Cleared only once the new row is in the vault, since until then both marks still apply to
    // the old one.
    state.renewal_refused.reset();
    state.known_bad.reset();

    // The new grant is stored from here on, so a failure reports only the missing session.
    const auto without_session = [](RemoteMcpError error) {
        return GrantRenewalOutcome{.kind = GrantRenewalKind::renewed_without_session, .error = error};
    };
    if (auto spent = check_remote_call_budget(budget)) co_return without_session(*spent);
    auto opened = co_await open_scope_session(vault, std::move(session_token), budget, settings);
    if (!opened) co_return without_session(opened.error());
    install_owner_session(state, std::move(*opened), *stored);
    co_return GrantRenewalOutcome{.kind = GrantRenewalKind::renewed, .error = std::nullopt};
}

// An account id that does not parse ends in account_mismatch before a client is built.
core::async::Task<RemoteResult<std::shared_ptr<RemoteMcpSession>>> open_scope_session(
    const McpGrantVault& vault, core::SecretText access_token, RemoteCallBudget budget, RemoteGrantSettings settings) {
    const auto account = core::parse_uuid(vault.scope.account_id);
    if (!account) co_return std::unexpected(RemoteMcpError::account_mismatch);
    // Two budgets are in play: session_budget goes with the session, while `budget` limits the
    // opening. It is moved only after its deadline and clock have been read here.
    RemoteSessionOpening opening{
        .server_origin = vault.issuer(),
        .access_token = std::move(access_token),
        .http = build_mcp_http_client(settings.server.ca_file, settings.blocking),
        .session_budget = vault_call_budget(vault, budget.deadline, budget.clock),
        .account_id = *account,
        .client_version = std::move(settings.client_version),
    };
    co_return co_await open_remote_mcp_session(std::move(opening), std::move(budget));
}

}  // namespace zv::engineer
