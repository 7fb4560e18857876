#pragma once

// The grant vault of one engineer account scope: the private SQLite file
// "mcp-grants.sqlite" in the folder "mcp-private" of the application data
// folder, the key its grants are sealed under, and the connection context of
// the scope (its cancel flag, account check, owner lock and connection
// state). The engineer host opens it on first use, keeps it in its one vault
// slot for that scope and closes it when the scope changes or a connection
// command starts over.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/fifo_mutex.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_transport.hpp"
#include "engineer/reset_lease.hpp"
#include "os/unique_fd.hpp"
#include "storage/sealed.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engineer {

inline constexpr std::string_view kMcpPrivateFolder = "mcp-private";
inline constexpr std::string_view kMcpGrantsFile = "mcp-grants.sqlite";
// The vault file and each file SQLite leaves beside it.
inline constexpr std::uint64_t kMcpVaultMaxFileBytes = 8'388'608;

// The values are fixed: the front end receives their names.
enum class McpConnectionPhase : std::uint8_t {
    disconnected = 0,
    preparing = 1,
    awaiting_authorization = 2,
    connecting = 3,
    connected = 4,
    refreshing = 5,
    closing = 6,
    failed = 7,
};

// "disconnected", "preparing", "awaitingAuthorization", ...
std::string_view mcp_connection_phase_name(McpConnectionPhase phase);

struct McpConnectionState {
    McpConnectionPhase phase = McpConnectionPhase::disconnected;
    RemoteStatus reason;
    // The authorization operation the state belongs to (its binding text);
    // none for what resume, refresh and closing write.
    std::optional<std::string> detail;

    friend bool operator==(const McpConnectionState&, const McpConnectionState&) = default;
};

// {"phase":…,"operationId":…,"reason":…}: the phase name, the detail and the
// reason's name, each null when absent.
std::string write_mcp_connection_state(const McpConnectionState& state);

// An authorisation the start prepared and the finish takes: the binding
// text the front end sends back, and the revision of the scope's grant when
// it began (none without one), which the finish's store must still find.
struct PendingMcpConnection {
    PendingMcpAuthorization authorization;
    std::string binding;
    std::optional<std::int64_t> grant_revision;
};

// What only the holder of the owner lock touches.
struct McpOwnerState {
    explicit McpOwnerState(GrantStore store) : grants(std::move(store)) {}

    GrantStore grants;
    // The scope's open MCP session and the revision of the grant it was opened with.
    std::shared_ptr<RemoteMcpSession> session;
    // The session in the slot may be used; cleared whenever it is taken out.
    bool session_valid = false;
    std::optional<std::int64_t> session_grant_revision;
    // The revision whose renewal the server refused: it is not renewed again.
    std::optional<std::int64_t> renewal_refused;
    // A revision the grant health step has given up on.
    std::optional<std::int64_t> known_bad;
    // One at a time: a new start replaces it, a finish takes it.
    std::optional<PendingMcpConnection> pending;
};

// The signed-in account's current backend token, or none: no usable token,
// or the account changed since the vault was opened.
using DeviceTokenSource = std::function<core::async::Task<std::optional<core::SecretText>>()>;
// The account sign-in's token read (its expiry check, revalidating a token
// that looks expired); none on any failure.
using AccountTokenRead = std::function<core::async::Task<std::optional<std::string>>()>;

struct McpGrantVault {
    McpGrantVault(EngineerScope scope, std::shared_ptr<const std::function<bool()>> account_check, GrantStore grants,
                  std::vector<os::UniqueFd> kept_handles);

    const EngineerScope scope;
    // Whether the scope is still the engineer host's current one; the account
    // check of every remote call of the vault.
    const std::shared_ptr<const std::function<bool()>> account_check;
    // Raised once, when the vault is closed: every call of the vault ends.
    const core::async::CancelFlag cancel;
    // Its own lock, so that the front end can read it while a call holds the
    // owner lock.
    core::async::Mutex<McpConnectionState> connection_state;
    // The private folder and the vault file as checked at the open, kept
    // open for the vault's lifetime (declared before `owner`, so they close
    // after the database connection).
    const std::vector<os::UniqueFd> kept_handles;
    // One holder at a time: every remote call, refresh and reconnection of
    // the scope, and every use of `owner`.
    core::FifoMutex owner_lock;
    McpOwnerState owner;
    // Unset when the program has no account sign-in.
    DeviceTokenSource device_tokens;

    const std::string& issuer() const { return owner.grants.issuer; }
};

using McpGrantVaultHandle = std::shared_ptr<McpGrantVault>;

// The owner lock held, with the state it guards.
class McpOwnerLock {
public:
    McpOwnerLock(McpGrantVaultHandle vault, core::FifoMutex::Guard guard)
        : vault_(std::move(vault)), guard_(std::move(guard)) {}

    McpOwnerState& operator*() const { return vault_->owner; }
    McpOwnerState* operator->() const { return &vault_->owner; }
    const McpGrantVaultHandle& vault() const { return vault_; }

private:
    // Declared first so it is destroyed last: the guard releases its mutex.
    McpGrantVaultHandle vault_;
    core::FifoMutex::Guard guard_;
};

// Waits its turn as a coroutine; the lock keeps the vault alive.
core::async::Task<McpOwnerLock> lock_mcp_owner(McpGrantVaultHandle vault);
std::optional<McpOwnerLock> try_lock_mcp_owner(const McpGrantVaultHandle& vault);

// What opening vaults needs of the engineer host.
struct McpVaultHost {
    // The application data folder; empty until the host is given one.
    core::async::Mutex<std::optional<std::filesystem::path>> base_folder;
    // The live account epoch.
    AccountEpochSource current_epoch;
    // Unset when the program has no account sign-in; each vault's device
    // token source reads through it.
    AccountTokenRead account_token;
    RemoteServerSettings server;
    // The authorization server's fixed refresh-token prefix (four characters).
    std::string refresh_token_prefix;
    // Where the machine key comes from.
    storage::MachineIdSource machine_id = storage::system_machine_id();
    // The system clock when null.
    const core::Clock* clock = nullptr;
    // Where the release task of a closed vault runs.
    core::async::Executor executor;
    // The one vault of the adopted scope, or none.
    core::async::Mutex<McpGrantVaultHandle> vault_slot;
};

// A budget that ends at `deadline` and shares the vault's cancel flag and
// account check: closing the vault or a change of account ends the call at
// its next wait.
RemoteCallBudget vault_call_budget(const McpGrantVault& vault, core::MonotonicTime deadline,
                                   const core::Clock* clock);

// The budget of a remote call of the vault, checked at once: "cancelled",
// "accountMismatch" or "deadlineExceeded" when it is already over.
RemoteResult<RemoteCallBudget> begin_remote_call(const McpGrantVault& vault, core::MonotonicTime deadline,
                                                 const core::Clock* clock);

// Opens the vault file of `scope` under `base_folder` and builds its handle:
// "accountMismatch" once `scope_current` answers false, "invalidEndpoint" for
// an environment without a server, "storageUnavailable" for a folder or file
// that fails its checks, a database that is not a grant vault or a missing
// machine key, "capacityExceeded" for a file over 8 MiB, "invalidPayload" for
// key texts that are not canonical. Nothing is logged.
RemoteResult<McpGrantVaultHandle> open_mcp_grant_vault(const EngineerScope& scope,
                                                       const std::filesystem::path& base_folder,
                                                       std::shared_ptr<const std::function<bool()>> scope_current,
                                                       const McpVaultHost& host);

// The vault of the adopted scope, opened on first use and then shared:
// "scopeChanged" when the adoption was cancelled, the epoch moved or another
// scope's vault is cached; "runtimeUnresolved" before the host has a base
// folder; an open failure as its code. A failed open is not cached.
std::expected<McpGrantVaultHandle, EngineerErrorCode> open_grant_vault_for_scope(
    const std::shared_ptr<McpVaultHost>& host, const EngineerScope& scope, const core::async::CancelFlag& adoption);

// The usable grant of the scope (none when nothing is stored), read under
// the owner lock, which is waited for no later than `deadline`.
core::async::Task<std::expected<std::optional<McpGrant>, EngineerErrorCode>> read_grant_for_scope(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    core::MonotonicTime deadline);

// Takes the vault out of the host's slot when it is the cached one, raises
// its cancel flag and starts its release task, which shows "closing", takes
// the owner lock within 3 seconds (leaving "closing" when it cannot), drops a
// pending authorisation, ends the open session on the server (3 seconds) and
// shows "disconnected", with that end's error as the reason.
void close_mcp_grant_vault(McpVaultHost& host, const McpGrantVaultHandle& vault);

// The state as the front end sees it: "failed"/"storageUnavailable" when its
// lock is poisoned, "disconnected"/"cancelled" once the vault is closed,
// "failed"/"accountMismatch" once the scope is no longer current.
McpConnectionState read_mcp_connection_state(McpGrantVault& vault);

// Stores the state (nothing when the lock is poisoned) and answers it.
McpConnectionState publish_mcp_connection_state(McpGrantVault& vault, McpConnectionPhase phase,
                                                std::optional<std::string> detail, RemoteStatus reason);

// Takes the owner's session out of its slot and ends it on the server;
// none when there was none or the server accepted its end.
core::async::Task<RemoteStatus> end_owner_session(McpOwnerState& state, RemoteCallBudget budget);

// Puts `session`, opened with the grant of `revision`, into the owner's slot as the one to use.
void install_owner_session(McpOwnerState& state, std::shared_ptr<RemoteMcpSession> session, std::int64_t revision);

// The device token source of a vault of the scope at `scope_epoch`: the
// sign-in's token read, asked only while the live epoch is the scope's, and
// none when the epoch moved before or during the read, the read failed or
// the program has no account sign-in (`read` unset: the source is unset too).
DeviceTokenSource make_device_token_source(AccountTokenRead read, AccountEpochSource current_epoch,
                                           std::uint64_t scope_epoch);

}  // namespace zv::engineer
