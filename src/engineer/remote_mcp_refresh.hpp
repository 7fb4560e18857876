#pragma once

// Keeping a scope's grant alive without a new browser sign-in. The refresh is
// the ordinary rotating refresh-token grant; it writes nothing and tells its
// caller, beside the error, whether repeating it may help and whether the
// stored refresh token can still be trusted (the server may have rotated it
// while the answer was lost). The renewal is for a refresh token the server
// refused: the signed-in device's backend token vouches for the account, the
// new grant replaces the old revision in the vault and a new MCP session is
// put into the owner. A revision is renewed at most once after a refusal.
//
// Nothing is logged; tokens live in core::SecretText and the request bodies
// that carried them are wiped.

#include "core/async.hpp"
#include "core/secret.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "engineer/reset_lease.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kRenewalGrantType = "urn:zarnel:grant-type:divuved-renewal";
inline constexpr std::string_view kDeviceTokenType = "urn:zarnel:token-type:divuved-device-jwt";
inline constexpr std::size_t kMaxDeviceTokenBytes = 8'192;

// What both token requests need of the build: the server's settings, the
// refresh-token prefix, the pool HTTP requests block on, and the program's
// version for the session a renewal opens.
struct RemoteGrantSettings {
    RemoteServerSettings server;
    std::string refresh_token_prefix = std::string(kRefreshTokenPrefix);
    core::async::Executor blocking;
    std::string client_version;
};

struct GrantRefreshFailure {
    RemoteMcpError error = RemoteMcpError::transport_unavailable;
    // Transient: the same refresh may be repeated after a pause.
    bool retryable = false;
    // The server may have consumed (and rotated) or has refused the stored
    // refresh token; false only where the request certainly left it untouched.
    bool token_in_doubt = false;

    friend bool operator==(const GrantRefreshFailure&, const GrantRefreshFailure&) = default;
};

using GrantRefreshResult = std::expected<ValidatedTokenResponse, GrantRefreshFailure>;

enum class GrantRenewalKind : std::uint8_t {
    // Nothing was stored; the grant is as before. Carries the error.
    not_renewed,
    // The server may have renewed, but its answer was not read or not stored.
    uncertain,
    // The new grant is stored; no session could be opened with it. Carries the error.
    renewed_without_session,
    // Stored, and a new session with it is in the owner.
    renewed,
};

struct GrantRenewalOutcome {
    GrantRenewalKind kind = GrantRenewalKind::not_renewed;
    RemoteStatus error;

    friend bool operator==(const GrantRenewalOutcome&, const GrantRenewalOutcome&) = default;
};

// A reply of the authorisation server that wipes its body (it may carry
// tokens) however it is dropped, also when a lost race drops it unread.
using GrantTokenReply = std::expected<sync::HttpResponse, sync::TransportError>;

struct WipedTokenReply {
    explicit WipedTokenReply(GrantTokenReply taken) : reply(std::move(taken)) {}
    WipedTokenReply(WipedTokenReply&&) noexcept = default;
    WipedTokenReply& operator=(WipedTokenReply&&) noexcept = default;
    WipedTokenReply(const WipedTokenReply&) = delete;
    WipedTokenReply& operator=(const WipedTokenReply&) = delete;
    ~WipedTokenReply() {
        if (reply) core::wipe_secret(reply->body);
    }

    GrantTokenReply reply;
};

struct RacedTokenReply {
    RemoteResult<WipedTokenReply> outcome;
    // The request had begun: a race lost now leaves the server's side unknown.
    bool sent = false;
};

// Posts a form to the authorisation server, raced against `budget` as
// race_call_budget runs it. The body carries a token and is wiped afterwards;
// a race lost to the budget leaves the request running to its end on its own.
core::async::Task<RacedTokenReply> post_oauth_form(RemoteGrantSettings settings, std::string url, std::string body,
                                                   RemoteCallBudget budget);

// None when a grant may be sent to the token endpoint: a client id of 1 to
// 200 printable bytes without space, exactly the one scope, a refresh token
// of the server's form; "invalidPayload" otherwise.
RemoteStatus check_grant_shape(const McpGrant& grant, std::string_view refresh_prefix);

// The refresh grant at "/oauth/token" of `origin` under `budget`. The grant
// is read before the first suspension only; the caller stores what it gets.
core::async::Task<GrantRefreshResult> refresh_mcp_grant(std::string origin, const McpGrant& grant,
                                                        RemoteCallBudget budget, RemoteGrantSettings settings);

// The renewal of `grant` (the one stored at its revision) with the device
// token of the owner's vault, under the owner lock that `owner` holds; both
// must outlive the task (await it at once). Ends the owner's session first,
// shows "refreshing", stores the new grant in place of the old revision and
// opens a new session into the owner's slot.
core::async::Task<GrantRenewalOutcome> renew_mcp_grant(const McpOwnerLock& owner, const McpGrant& grant,
                                                       RemoteCallBudget budget, RemoteGrantSettings settings);

// A new session of the vault's scope with `access_token`: the vault's cancel
// flag and account check hold for its whole life.
core::async::Task<RemoteResult<std::shared_ptr<RemoteMcpSession>>> open_scope_session(
    const McpGrantVault& vault, core::SecretText access_token, RemoteCallBudget budget, RemoteGrantSettings settings);

}  // namespace zv::engineer
