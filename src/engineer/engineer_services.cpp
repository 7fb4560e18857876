/*
 * Assembles the engineer host for one run from the build settings, the account service and two
 * executors. The remote-call settings are filled first, so they are there even when no account
 * service was given and the host holds only an error code. Otherwise a vault host is wired up and
 * moved into the host handle beside fresh shared state.
 */
#include "engineer/engineer_services.hpp"

#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/account/token_health.hpp"

#include <optional>
#include <utility>

namespace zv::engineer {

namespace {

// The account sign-in's token, revalidated when it looks expired; none on any failure.
core::async::Task<std::optional<std::string>> read_account_token(std::shared_ptr<sync::SyncService> service) {
    // The service is taken by value so that the coroutine keeps it alive while it is suspended.
    auto token = co_await sync::require_valid_token(*service, sync::pin_sign_in_generation(service->backend));
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
}

}  // namespace

std::shared_ptr<EngineerHostServices> start_engineer_host(const std::filesystem::path& data_folder,
                                                          std::shared_ptr<sync::SyncService> sync,
                                                          EngineerBuildSettings build, core::async::Executor executor,
                                                          core::async::Executor blocking) {
    auto engineer = std::make_shared<EngineerHostServices>();
    engineer->settings.server = std::move(build.server);
    engineer->settings.refresh_token_prefix = std::string(kRefreshTokenPrefix);
    engineer->settings.blocking = std::move(blocking);
    engineer->settings.client_version = std::move(build.client_version);
    if (!sync) {
        // Without the account there is no scope to serve.
        engineer->host = EngineerErrorCode::storage_unavailable;
        return engineer;
    }
    auto vaults = std::make_shared<McpVaultHost>();
    *vaults->base_folder.lock() = data_folder;
    vaults->current_epoch = sync::read_account_epoch(sync);
    // The captured copy of the pointer keeps the account service alive as long as this callback
    // exists.
    vaults->account_token = [sync] { return read_account_token(sync); };
    // Copied, not moved: the settings go back to the caller and need their own server and prefix.
    vaults->server = engineer->settings.server;
    vaults->refresh_token_prefix = engineer->settings.refresh_token_prefix;
    vaults->executor = std::move(executor);
    engineer->host = EngineerHost{.state = std::make_shared<EngineerHostShared>(), .vaults = std::move(vaults)};
    return engineer;
}

}  // namespace zv::engineer
