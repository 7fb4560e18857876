#pragma once

// The engineer host as every engineer command meets it: its availability,
// the shared state behind one lock (the scope it serves, the cancel flags of
// the work in flight, the adoption's own cancel flag), the remote connection's
// vault host, and the frame an engineer command runs in: the main window
// only, a deadline, the signed-in account resolved into its scope and
// compared with the request's, the scope admitted by the host, the body raced
// against a change of account, and the account resolved again afterwards.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "engineer/reset_lease.hpp"
#include "sync/service.hpp"
#include "workspace/workspace_identity.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zv::engineer {

// The deadline of an engineer command, and the longest one account read may take.
inline constexpr std::chrono::seconds kEngineerCommandTime{5};
inline constexpr std::chrono::seconds kEngineerScopeReadLimit{1};

// The host that started: its shared state and the vaults of the remote connection.
struct EngineerHost {
    std::shared_ptr<EngineerHostShared> state;
    std::shared_ptr<McpVaultHost> vaults;
};

// The host, or the code recorded when it could not start, which every
// engineer command then answers.
using EngineerHostHandle = std::variant<EngineerHost, EngineerErrorCode>;

// Under the host state's lock: admits `scope` (or, with none, the live epoch
// alone) for `command_epoch`, the live epoch being `live_epoch`. scope_changed
// for a command epoch or a scope epoch that is not the live one, or while the
// host serves a newer epoch; the adopted scope again changes nothing; another
// scope, a newer epoch or a first scope resets the host and adopts it. With
// no scope, an adopted scope of an older epoch is reset away. Proceed
// otherwise.
EngineerErrorCode adopt_engineer_scope(EngineerHostState& host, std::optional<EngineerScope> scope,
                                       std::uint64_t command_epoch, std::uint64_t live_epoch);

// What a change of scope cancels: the turn waiters' and the running turn's
// flags, the adoption's flag (replaced by a fresh one), and the adopted scope.
// There is no turn work of its own to cancel yet: the turn engine does not run.
void reset_engineer_host_state(EngineerHostState& host);

// Closes the cached grant vault when it was opened for a scope (or epoch)
// other than `adopted`, or any cached vault when no scope is adopted.
void retire_vault_on_scope_change(McpVaultHost& vaults, const std::optional<EngineerScope>& adopted);

// An admitted scope: the cancel flag of its adoption, raised when the host
// resets for another scope.
using AdmissionResult = std::expected<core::async::CancelFlag, EngineerErrorCode>;

// invalid_request for a scope that is not valid, storage_unavailable when the
// state's lock is poisoned, else the adoption's answer; a vault another
// scope left cached is closed under the same lock.
AdmissionResult admit_command_scope(const EngineerHost& host, std::optional<EngineerScope> scope,
                                    std::uint64_t command_epoch, std::uint64_t live_epoch);

// The signed-in account's scope: storage_unavailable without a workspace
// identity; the account read within the earlier of `deadline` and one
// second (else deadline); scope_changed when the epoch moved meanwhile;
// permission_denied for an account that gives no valid scope.
core::async::Task<std::expected<EngineerScope, EngineerErrorCode>> resolve_engineer_scope(
    std::shared_ptr<const sync::SyncService> sync, workspace::WorkspaceIdentity identity,
    core::MonotonicTime deadline, const core::Clock* clock);

// What the frame reaches: the account, the workspace identity, the host.
struct EngineerCommandServices {
    std::shared_ptr<const sync::SyncService> sync;
    workspace::WorkspaceIdentity identity;
    EngineerHostHandle host = EngineerErrorCode::storage_unavailable;
    // The system clock when null.
    const core::Clock* clock = nullptr;
};

// What an admitted body is given: the confirmed scope, its adoption's cancel
// flag and the host.
struct AdmittedEngineerScope {
    EngineerScope scope;
    core::async::CancelFlag adoption;
    EngineerHost host;
};

using EngineerCommandAnswer = std::expected<core::Json, EngineerErrorCode>;
using EngineerCommandBody = std::function<core::async::Task<EngineerCommandAnswer>(AdmittedEngineerScope)>;

// Runs `body` in the frame, its admission bounded by `admission_time` from
// now. A change of account while the body runs, or a scope resolved
// afterwards that is not the request's, answers scope_changed (after the host
// is reset for the live epoch, whose refusal answers instead); the body
// itself then stops on its adoption's flag.
core::async::Task<EngineerCommandAnswer> run_engineer_command(EngineerCommandServices services,
                                                              std::string window_label, EngineerScope request_scope,
                                                              std::chrono::seconds admission_time,
                                                              EngineerCommandBody body);

// The request of finish and cancel: {"scope", "operationId"} or the
// two-element array in that order.
struct McpAuthorizationFinish {
    EngineerScope scope;
    std::string operation_id;
};

std::expected<McpAuthorizationFinish, core::JsonError> read_mcp_authorization_finish(const core::Json& value);

// The connection an operation outside the engineer commands receives: the
// host's vaults, `settings`, and the flag of the adoption of the moment; the
// host's code when it did not start, storage_unavailable for a poisoned state.
std::expected<EngineerConnection, EngineerErrorCode> current_engineer_connection(const EngineerHostHandle& handle,
                                                                                 RemoteGrantSettings settings);

}  // namespace zv::engineer
