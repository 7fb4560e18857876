/*
 * Fills the engineer part of the application's services during startup and passes later requests
 * for the remote connection on to the engineer module. The account and the workspace identity
 * depend on what setup has placed by then, while the host is started in either case with the
 * build's server settings.
 */
#include "app/engineer_commands.hpp"

#include "app/backend_settings.hpp"
#include "app/build_settings.hpp"
#include "app/services.hpp"
#include "engineer/connection_commands.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace zv::app {

namespace {

// The port as the build gives it: 443 when empty, 0 (never connectable) when not a port.
std::uint16_t engineer_port(std::string_view text) {
    if (text.empty()) return 443;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // A value above 65535 is an error for a 16-bit target, and the end test refuses trailing text:
    // "8443" gives 8443, "70000" and "443x" give 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return port;
}

engineer::RemoteServerSettings engineer_server(const BackendSettings& backend) {
    // Both host names are passed on; the choice between them is not made here.
    return engineer::RemoteServerSettings{.production_host = backend.engineer_production_host,
                                          .staging_host = backend.engineer_staging_host,
                                          .port = engineer_port(backend.engineer_port),
                                          .ca_file = backend.engineer_ca_file};
}

}  // namespace

void start_engineer_services(Services& services, const std::filesystem::path& data_folder,
                             std::shared_ptr<sync::SyncService> sync, core::async::Executor executor,
                             core::async::Executor blocking) {
    // Looked up once: if the state is not placed yet, the account slot stays empty after this
    // call, so the order of setup matters.
    if (const auto state = services.app.get()) {
        services.engineer.account.place(std::make_shared<engineer::EngineerAccount>(state->sync_service));
    }
    if (const auto index = services.analysis.index_host.get()) {
        services.engineer.workspace.place(std::make_shared<workspace::WorkspaceIdentity>(index->identity));
    }
    const BackendSettings backend = backend_settings();
    // `sync` and both executors are moved into the host, so nothing after this call may use them.
    services.engineer.host.place(engineer::start_engineer_host(
        data_folder, std::move(sync),
        {.server = engineer_server(backend), .client_version = std::string(build::kVersion)}, std::move(executor),
        std::move(blocking)));
}

std::expected<engineer::EngineerConnection, Json> engineer_connection(const Services& services,
                                                                      const Invocation& call) {
    return engineer::engineer_connection(services.engineer, call);
}

}  // namespace zv::app
