#include "engineer/remote_mcp_vault.hpp"

#include "core/atomic_file.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "os/file.hpp"
#include "os/folder_entries.hpp"
#include "platform/local_drive.hpp"
#include "platform/owner_only.hpp"
#include "storage/stores/mcp_grants.hpp"

#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

namespace zv::engineer {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names the product, the remote MCP area and the key; every build that reads
// existing vaults must keep it.
constexpr std::string_view kVaultKeyLabel = "zarnel-divuved:remote-mcp:credential-vault:v1";
constexpr auto kVaultBusyTimeout = 250ms;
constexpr std::array<std::string_view, 3> kSideSuffixes{"-journal", "-wal", "-shm"};

using OpenStep = RemoteStatus;

RemoteResult<VaultKey> derive_vault_key(const storage::MachineIdSource& machine_id) {
    auto credential_key = storage::derive_credential_key(machine_id);
    if (!credential_key) return std::unexpected(RemoteMcpError::storage_unavailable);
    core::Sha256 hash;
    hash.update(kVaultKeyLabel);
    const std::array<std::uint8_t, 1> separator{0};
    hash.update(separator);
    hash.update(*credential_key);
    core::wipe_secret(*credential_key);
    auto digest = hash.finish();
    VaultKey key(digest);
    core::wipe_secret(digest);
    return key;
}

struct OwnerOnlyFile {
    fs::path folder;  // canonical
    os::UniqueFd folder_handle;
    os::UniqueFd file_handle;
};

bool is_plain_folder(const fs::path& path) {
    const auto status = os::link_status(path);
    return status && status->kind == os::FileKind::folder;
}

// The private folder (created when missing) and the vault file in it
// (created new when missing), both owner-only and neither a link, the file
// with one name only, under a base folder on a disk of this machine.
RemoteResult<OwnerOnlyFile> open_owner_only_file(const fs::path& base) {
    const auto refused = std::unexpected(RemoteMcpError::storage_unavailable);
    // SQLite's locks, and so the vault's transactions, are not to be trusted on a network share.
    if (!is_plain_folder(base) || !platform::on_local_drive(base)) return refused;
    const fs::path folder = base / kMcpPrivateFolder;
    if (!os::create_folder(folder, core::kPrivateFolderMode) || !is_plain_folder(folder)) return refused;
    OwnerOnlyFile opened;
    auto folder_handle = os::open_folder_no_follow(folder);
    if (!folder_handle || !platform::secure_owner_only(folder_handle->get(), true)) return refused;
    opened.folder_handle = std::move(*folder_handle);
    std::error_code error;
    opened.folder = fs::canonical(folder, error);
    if (error) return refused;

    bool created = true;
    auto file = os::open_in_folder(opened.folder_handle.get(), kMcpGrantsFile, os::InFolderOpen::create_new_write);
    if (!file && file.error() == std::errc::file_exists) {
        created = false;
        file = os::open_in_folder(opened.folder_handle.get(), kMcpGrantsFile, os::InFolderOpen::read);
    }
    if (!file) return refused;
    opened.file_handle = std::move(*file);
    const auto status = os::file_status(opened.file_handle.get());
    if (!status || status->kind != os::FileKind::regular) return refused;
    if (!platform::secure_owner_only(opened.file_handle.get(), false)) return refused;
    if (created && (!os::sync(opened.file_handle.get()) || !os::sync(opened.folder_handle.get()))) return refused;
    return opened;
}

// A leftover journal, log or shared-memory file: absent, or a plain file
// with one name within the size limit.
OpenStep check_side_file(const OwnerOnlyFile& opened, std::string_view suffix) {
    const std::string name = std::string(kMcpGrantsFile) + std::string(suffix);
    const auto status = os::link_status(opened.folder / name);
    if (!status) {
        if (status.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return RemoteMcpError::storage_unavailable;
    }
    if (status->kind != os::FileKind::regular) return RemoteMcpError::storage_unavailable;
    if (status->size > kMcpVaultMaxFileBytes) return RemoteMcpError::capacity_exceeded;
    const auto side = os::open_in_folder(opened.folder_handle.get(), name, os::InFolderOpen::read);
    if (!side) return RemoteMcpError::storage_unavailable;
    const auto opened_status = os::file_status(side->get());
    if (!opened_status || opened_status->kind != os::FileKind::regular || opened_status->links != 1) {
        return RemoteMcpError::storage_unavailable;
    }
    return std::nullopt;
}

bool is_canonical_uuid_text(std::string_view text) {
    const auto parsed = core::parse_uuid(text);
    return parsed && *parsed != core::Uuid{} && parsed->to_string() == text;
}

McpConnectionState published(McpGrantVault& vault, McpConnectionState state) {
    auto guard = vault.connection_state.lock();
    if (!guard.poisoned()) *guard = state;
    return state;
}

core::async::Task<void> release_vault(McpGrantVaultHandle vault, const core::Clock* clock) {
    published(*vault, McpConnectionState{.phase = McpConnectionPhase::closing, .reason = std::nullopt, .detail = {}});
    auto owner = co_await race_call_budget(new_detached_call_budget(clock), lock_mcp_owner(vault));
    if (!owner) co_return;
    (*owner)->pending.reset();
    const RemoteStatus ended = co_await end_owner_session(**owner, new_detached_call_budget(clock));
    published(*vault, McpConnectionState{.phase = McpConnectionPhase::disconnected, .reason = ended, .detail = {}});
}

core::async::Task<std::optional<core::SecretText>> read_scope_device_token(AccountTokenRead read,
                                                                           AccountEpochSource current_epoch,
                                                                           std::uint64_t scope_epoch) {
    if (current_epoch() != scope_epoch) co_return std::nullopt;
    auto token = co_await read();
    if (!token) co_return std::nullopt;
    core::SecretText secret(std::move(*token));
    // A token read across an account change may be the next account's.
    if (current_epoch() != scope_epoch) co_return std::nullopt;
    co_return secret;
}

}  // namespace

std::string_view mcp_connection_phase_name(McpConnectionPhase phase) {
    switch (phase) {
        case McpConnectionPhase::disconnected: return "disconnected";
        case McpConnectionPhase::preparing: return "preparing";
        case McpConnectionPhase::awaiting_authorization: return "awaitingAuthorization";
        case McpConnectionPhase::connecting: return "connecting";
        case McpConnectionPhase::connected: return "connected";
        case McpConnectionPhase::refreshing: return "refreshing";
        case McpConnectionPhase::closing: return "closing";
        case McpConnectionPhase::failed: return "failed";
    }
    return "failed";
}

std::string write_mcp_connection_state(const McpConnectionState& state) {
    std::string out = "{\"phase\":";
    core::append_json_string(out, mcp_connection_phase_name(state.phase));
    out += ",\"operationId\":";
    if (state.detail) {
        core::append_json_string(out, *state.detail);
    } else {
        out += "null";
    }
    out += ",\"reason\":";
    if (state.reason) {
        core::append_json_string(out, remote_mcp_error_name(*state.reason));
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

McpGrantVault::McpGrantVault(EngineerScope scope_in, std::shared_ptr<const std::function<bool()>> check,
                             GrantStore grants, std::vector<os::UniqueFd> handles)
    : scope(std::move(scope_in)),
      account_check(std::move(check)),
      kept_handles(std::move(handles)),
      owner(std::move(grants)) {}

core::async::Task<McpOwnerLock> lock_mcp_owner(McpGrantVaultHandle vault) {
    auto guard = co_await vault->owner_lock.async_lock(asio::use_awaitable);
    co_return McpOwnerLock(std::move(vault), std::move(guard));
}

std::optional<McpOwnerLock> try_lock_mcp_owner(const McpGrantVaultHandle& vault) {
    auto guard = vault->owner_lock.try_lock();
    if (!guard) return std::nullopt;
    return McpOwnerLock(vault, std::move(*guard));
}

RemoteResult<McpGrantVaultHandle> open_mcp_grant_vault(const EngineerScope& scope, const fs::path& base_folder,
                                                       std::shared_ptr<const std::function<bool()>> scope_current,
                                                       const McpVaultHost& host) {
    if (!(*scope_current)()) return std::unexpected(RemoteMcpError::account_mismatch);
    std::string issuer = ZV_TRY(production_mcp_origin(scope.environment, host.server));
    auto key = derive_vault_key(host.machine_id);
    if (!key) return std::unexpected(key.error());

    OwnerOnlyFile opened = ZV_TRY(open_owner_only_file(base_folder));
    for (const std::string_view suffix : kSideSuffixes) {
        if (auto refused = check_side_file(opened, suffix)) return std::unexpected(*refused);
    }
    const auto file_status = os::file_status(opened.file_handle.get());
    if (!file_status || file_status->kind != os::FileKind::regular) {
        return std::unexpected(RemoteMcpError::storage_unavailable);
    }
    if (file_status->size > kMcpVaultMaxFileBytes) return std::unexpected(RemoteMcpError::capacity_exceeded);
    auto connection = storage::open_mcp_grants_database(opened.folder / kMcpGrantsFile, kVaultBusyTimeout);
    if (!connection) return std::unexpected(RemoteMcpError::storage_unavailable);

    if (!(*scope_current)() || !is_valid_engineer_scope(scope) || !is_canonical_uuid_text(scope.account_id)) {
        return std::unexpected(RemoteMcpError::account_mismatch);
    }
    const std::string workspace = scope.workspace_id.to_string();
    if (!is_canonical_uuid_text(workspace)) return std::unexpected(RemoteMcpError::invalid_payload);
    const auto canonical_issuer = check_mcp_endpoint(issuer + "/", "production", host.server);
    if (!canonical_issuer || *canonical_issuer != issuer) return std::unexpected(RemoteMcpError::invalid_endpoint);

    GrantStore grants{.connection = std::move(*connection),
                      .key = storage::McpGrantKey{scope.account_id, scope.environment, workspace},
                      .issuer = std::move(issuer),
                      .vault_key = std::move(*key),
                      .refresh_token_prefix = host.refresh_token_prefix,
                      .clock = host.clock};
    std::vector<os::UniqueFd> handles;
    handles.push_back(std::move(opened.folder_handle));
    handles.push_back(std::move(opened.file_handle));
    auto vault = std::make_shared<McpGrantVault>(scope, std::move(scope_current), std::move(grants), std::move(handles));
    vault->device_tokens = make_device_token_source(host.account_token, host.current_epoch, scope.account_epoch);
    return vault;
}

RemoteCallBudget vault_call_budget(const McpGrantVault& vault, core::MonotonicTime deadline,
                                   const core::Clock* clock) {
    return RemoteCallBudget{
        .account_check = vault.account_check, .cancel = vault.cancel, .deadline = deadline, .clock = clock};
}

RemoteResult<RemoteCallBudget> begin_remote_call(const McpGrantVault& vault, core::MonotonicTime deadline,
                                                 const core::Clock* clock) {
    RemoteCallBudget budget = vault_call_budget(vault, deadline, clock);
    if (auto error = check_remote_call_budget(budget)) return std::unexpected(*error);
    return budget;
}

std::expected<McpGrantVaultHandle, EngineerErrorCode> open_grant_vault_for_scope(
    const std::shared_ptr<McpVaultHost>& host, const EngineerScope& scope, const core::async::CancelFlag& adoption) {
    if (adoption.cancelled() || host->current_epoch() != scope.account_epoch) {
        return std::unexpected(EngineerErrorCode::scope_changed);
    }
    // Held across the open: concurrent callers wait and then share its result.
    auto slot = host->vault_slot.lock();
    if (slot.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
    if (*slot) {
        if (engineer_scopes_differ((*slot)->scope, scope)) return std::unexpected(EngineerErrorCode::scope_changed);
        return *slot;
    }
    std::optional<fs::path> base;
    {
        auto folder = host->base_folder.lock();
        if (folder.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
        base = *folder;
    }
    if (!base) return std::unexpected(EngineerErrorCode::runtime_unresolved);
    const std::weak_ptr<McpVaultHost> weak_host = host;
    auto scope_current = std::make_shared<const std::function<bool()>>(
        [weak_host, epoch = scope.account_epoch, adoption] {
            const auto live = weak_host.lock();
            return live && !adoption.cancelled() && live->current_epoch() == epoch;
        });
    auto vault = open_mcp_grant_vault(scope, *base, std::move(scope_current), *host);
    if (!vault) return std::unexpected(engineer_error_for(vault.error()));
    *slot = *vault;
    return std::move(*vault);
}

core::async::Task<std::expected<std::optional<McpGrant>, EngineerErrorCode>> read_grant_for_scope(
    std::shared_ptr<McpVaultHost> host, EngineerScope scope, core::async::CancelFlag adoption,
    core::MonotonicTime deadline) {
    ZV_CO_TRY(const McpGrantVaultHandle vault, open_grant_vault_for_scope(host, scope, adoption));
    const RemoteCallBudget budget = vault_call_budget(*vault, deadline, host->clock);
    auto owner = co_await race_call_budget(budget, lock_mcp_owner(vault));
    if (!owner) co_return std::unexpected(engineer_error_for(owner.error()));
    auto grant = load_mcp_grant((*owner)->grants);
    if (!grant) co_return std::unexpected(engineer_error_for(grant.error()));
    co_return std::move(*grant);
}

void close_mcp_grant_vault(McpVaultHost& host, const McpGrantVaultHandle& vault) {
    {
        auto slot = host.vault_slot.lock();
        if (*slot == vault) slot->reset();
    }
    vault->cancel.cancel();
    core::async::spawn(host.executor, "grant vault release", release_vault(vault, host.clock));
}

McpConnectionState read_mcp_connection_state(McpGrantVault& vault) {
    McpConnectionState state;
    {
        auto guard = vault.connection_state.lock();
        if (guard.poisoned()) {
            return McpConnectionState{
                .phase = McpConnectionPhase::failed, .reason = RemoteMcpError::storage_unavailable, .detail = {}};
        }
        state = *guard;
    }
    // Both overrides keep the operation the state belongs to, so that the
    // front end can tell which authorisation ended.
    if (vault.cancel.cancelled()) {
        state.phase = McpConnectionPhase::disconnected;
        state.reason = RemoteMcpError::cancelled;
    } else if (!(*vault.account_check)()) {
        state.phase = McpConnectionPhase::failed;
        state.reason = RemoteMcpError::account_mismatch;
    }
    return state;
}

McpConnectionState publish_mcp_connection_state(McpGrantVault& vault, McpConnectionPhase phase,
                                                std::optional<std::string> detail, RemoteStatus reason) {
    return published(vault, McpConnectionState{.phase = phase, .reason = reason, .detail = std::move(detail)});
}

core::async::Task<RemoteStatus> end_owner_session(McpOwnerState& state, RemoteCallBudget budget) {
    state.session_valid = false;
    state.session_grant_revision.reset();
    auto session = std::exchange(state.session, nullptr);
    if (!session) co_return std::nullopt;
    co_return co_await end_remote_session(std::move(session), std::move(budget));
}

void install_owner_session(McpOwnerState& state, std::shared_ptr<RemoteMcpSession> session, std::int64_t revision) {
    state.session = std::move(session);
    state.session_valid = true;
    state.session_grant_revision = revision;
}

DeviceTokenSource make_device_token_source(AccountTokenRead read, AccountEpochSource current_epoch,
                                           std::uint64_t scope_epoch) {
    if (!read || !current_epoch) return {};
    return [read = std::move(read), current_epoch = std::move(current_epoch), scope_epoch] {
        return read_scope_device_token(read, current_epoch, scope_epoch);
    };
}

}  // namespace zv::engineer
