#pragma once

// Reconnecting the engineer from the grant an earlier run of the program
// stored: no browser, only the health step every remote call runs (the grant
// refreshed or renewed when it is due, a session opened with it), so that the
// connection is shown as connected again, or as failed with its reason. Like
// the other connection commands it tries the owner lock once and never waits
// for it.

#include "core/async.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"

#include <expected>
#include <memory>

namespace zv::engineer {

// The resume on an open vault, within 120 seconds. "conflict" without a
// trace while another operation holds the vault or an authorisation is
// pending (it must be finished or cancelled first); without a stored grant
// the state "disconnected" is shown and answered. A failure of the stored
// grant or of the health step ends the open session and shows "failed" with
// its reason; otherwise the answer is the state ("connected").
core::async::Task<std::expected<McpConnectionState, EngineerErrorCode>> resume_remote_mcp_connection(
    std::shared_ptr<McpVaultHost> host, McpGrantVaultHandle vault, RemoteGrantSettings settings);

// The resume command's body for the adopted `scope`: opens (or shares) the
// scope's vault, resumes, and closes the vault when the scope changed, the
// time ran out or the resume was cancelled.
core::async::Task<std::expected<McpConnectionState, EngineerErrorCode>> resume_engineer_mcp_connection(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    RemoteGrantSettings settings);

}  // namespace zv::engineer
