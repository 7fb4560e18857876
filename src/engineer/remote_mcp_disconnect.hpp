#pragma once

// Ending the engineer's connection to the remote engineer server for good:
// whatever the connection is doing is stopped, the server is asked to revoke
// the refresh token, the stored grant is deleted, the open session ended and
// the connection shown as disconnected. Revocation is best effort: the grant
// is deleted also when the server cannot be reached, and its refresh token
// then ends by its own expiry.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/secret.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace zv::engineer {

// The whole disconnect, from its start.
inline constexpr std::chrono::seconds kMcpDisconnectLimit{5};
// The revocation request's own budget, from when it begins.
inline constexpr std::chrono::seconds kMcpRevocationLimit{5};

// Asks the server of `origin` to revoke `refresh_token` of the client
// `client_id`, within 5 seconds of its own: none for status 200,
// "unauthorized" for 401, "transportUnavailable" for 5xx or a request that
// could not be sent, "invalidProtocol" for any other status, "invalidPayload"
// for a grant of another form (nothing is sent then). Only the status is read.
core::async::Task<RemoteStatus> revoke_mcp_refresh_token(std::string origin, core::SecretText refresh_token,
                                                         std::string client_id, RemoteGrantSettings settings,
                                                         const core::Clock* clock);

// Deletes the scope's grant row in one immediate transaction, whether there
// is one or not; "storageUnavailable" when any of it fails (nothing changes then).
RemoteStatus delete_mcp_grant(GrantStore& store);

// The disconnect of an open vault, by `deadline`: raises the vault's cancel
// flag first, so that a call holding the owner lock lets it go, then waits up
// to 3 seconds for the lock. A revocation failure, or a grant that cannot be
// read back (not revoked, still deleted), is logged as a warning only.
// "deadline" when the time runs out before the grant is deleted (it then
// stays), "scopeChanged" once the account changed, "storageUnavailable" for a
// failed delete (shown as the reason; the session is still ended). The vault
// is closed on every path.
core::async::Task<std::expected<void, EngineerErrorCode>> disconnect_remote_mcp_connection(
    std::shared_ptr<McpVaultHost> host, McpGrantVaultHandle vault, RemoteGrantSettings settings,
    core::MonotonicTime deadline);

// The disconnect command's body for the adopted `scope`: opens (or shares)
// the scope's vault and disconnects it within 5 seconds.
core::async::Task<std::expected<void, EngineerErrorCode>> disconnect_engineer_mcp_connection(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    RemoteGrantSettings settings);

}  // namespace zv::engineer
