#pragma once

// The step before every remote call of a scope: the stored grant must outlive
// the call, and the owner must hold a usable session opened with it. A grant
// about to expire is refreshed under the vault's refresh marker, which stays
// set whenever the server may have consumed the refresh token; a refused or
// doubtful refresh token is replaced only by the renewal. A session that is
// missing, broken or of an older grant is opened anew. Runs under the owner
// lock; failures go back to the caller, which decides what the user sees.

#include "core/async.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"

#include <chrono>
#include <optional>

namespace zv::engineer {

// The access token must outlive the call's deadline by more than this.
inline constexpr std::chrono::seconds kGrantExpiryMargin{30};
// The one repeat of a transient refresh failure: after this pause, and only
// while less than the window has passed since the refresh began.
inline constexpr std::chrono::milliseconds kRefreshRetryPause{400};
inline constexpr std::chrono::seconds kRefreshRetryWindow{10};

// The scope's grant for the health step: the vault's grant load, except that
// a row left marked at the revision the owner has given up on is
// "unauthorized" rather than "refreshUncertain".
RemoteResult<std::optional<McpGrant>> load_grant_for_health(McpOwnerState& state);

// None once the owner holds a healthy session opened with a grant that
// outlives the call by more than 30 seconds, published as "connected"; the
// error otherwise. `owner` must outlive the task (await it at once).
core::async::Task<RemoteStatus> step_mcp_grant_health(const McpOwnerLock& owner, RemoteCallBudget budget,
                                                      RemoteGrantSettings settings);

}  // namespace zv::engineer
