#pragma once

// Connecting the engineer to the remote engineer server, the steps around
// the authorisation: the finish takes the authorisation the start left in
// the vault's owner state, redeems it, opens the first MCP session with the
// new access token, seals the grant into the vault, keeps the session as the
// scope's open one and shows the connection as connected (or failed, with
// its reason). The owner lock is the connection's operation permit: tried
// without waiting, held for the whole finish.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/remote_mcp_vault.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zv::engineer {

// How long a connection command may take from its start.
inline constexpr std::chrono::seconds kMcpConnectionCommandLimit{120};

// What opening a session needs beyond the vault host: where the HTTP
// client's blocking transfers run and the program version sent as the client's.
struct McpSessionClient {
    core::async::Executor blocking;
    std::string client_version;
};

// A non-nil UUID in its lower-case hyphenated 36-character text, exactly.
bool is_canonical_remote_uuid_text(std::string_view text);

// The finish on an open vault, bounded by `deadline`. Refused without a
// trace ("invalidRequest" for a binding that is not a canonical UUID,
// "conflict" when another connection operation holds the vault or no
// pending authorisation carries this binding); once the pending
// authorisation is taken it is spent, and any later failure shows the phase
// "failed" with its reason. The browser's refusal answers the connection
// state (failed, "accessDenied"); a scope that changed before, during or
// after is "scopeChanged".
core::async::Task<std::expected<McpConnectionState, EngineerErrorCode>> finish_remote_mcp_authorization(
    std::shared_ptr<McpVaultHost> host, McpGrantVaultHandle vault, std::string binding, core::MonotonicTime deadline,
    McpSessionClient client);

// Whether a finish's or a resume's failure ends the attempt for good, so
// that its vault is closed: the scope changed, the time ran out or it was
// cancelled.
bool ends_connection_attempt(EngineerErrorCode code);

// The finish command's body for the adopted `scope`: opens (or shares) the
// scope's vault, finishes within 120 seconds, and closes the vault when the
// scope changed, the time ran out or the finish was cancelled.
core::async::Task<std::expected<McpConnectionState, EngineerErrorCode>> finish_engineer_mcp_connection(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption, std::string binding,
    McpSessionClient client);

// What the start answers: the binding of the prepared authorisation and
// the URL the front end opens in the browser.
struct McpAuthorizationStarted {
    std::string operation_id;
    std::string authorization_url;
};

// {"operationId":…,"authorizationUrl":…}
std::string write_mcp_authorization_started(const McpAuthorizationStarted& started);

// The start on an open vault: prepares an authorisation under a new
// binding (ending the scope's open session first) and leaves it in the owner
// state for the finish. "conflict" while another connection operation holds
// the vault or a live authorisation is pending (one whose budget is over is
// dropped); failures once "preparing" is shown show "failed" with their
// reason. Every failure but "conflict" closes the vault.
core::async::Task<std::expected<McpAuthorizationStarted, EngineerErrorCode>> start_remote_mcp_authorization(
    std::shared_ptr<McpVaultHost> host, McpGrantVaultHandle vault, core::async::Executor blocking);

// The start command's body for the adopted `scope`.
core::async::Task<std::expected<McpAuthorizationStarted, EngineerErrorCode>> start_engineer_mcp_connection(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    core::async::Executor blocking);

// The state of the host's cached vault, never opening one: "disconnected"
// without a vault, "scopeChanged" for another scope's.
std::expected<McpConnectionState, EngineerErrorCode> get_engineer_mcp_connection(McpVaultHost& host,
                                                                                 const EngineerScope& scope);

// Abandons the authorisation (or connection) that `binding` started: the
// cached vault of `scope` whose state carries this binding is closed.
// "conflict" without such a vault, "invalidRequest" for a binding that is
// not a canonical UUID.
std::expected<void, EngineerErrorCode> cancel_engineer_mcp_connection(McpVaultHost& host, const EngineerScope& scope,
                                                                      std::string_view binding);

}  // namespace zv::engineer
