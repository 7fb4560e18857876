#pragma once

// What the engineer's IPC rows are bound to: the account and the workspace
// identity the commands' scopes are admitted against, and the engineer host of
// this run with what each remote call needs of the build. Setup places all
// three once the application state and the analysis stores are open.

#include "core/async.hpp"
#include "engineer/engineer_host.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "ipc/slot.hpp"
#include "workspace/workspace_identity.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace zv::sync {
struct SyncService;
}

namespace zv::engineer {

// The engineer host, and what each remote call needs of the build (server,
// refresh-token prefix, blocking pool, version).
struct EngineerHostServices {
    EngineerHostHandle host;
    RemoteGrantSettings settings;
};

// The account of the application state; none when the account did not start.
struct EngineerAccount {
    std::shared_ptr<const sync::SyncService> sync;
};

struct EngineerServices {
    ipc::Slot<EngineerAccount> account;
    ipc::Slot<workspace::WorkspaceIdentity> workspace;
    ipc::Slot<EngineerHostServices> host;
};

// What the build gives the engineer: the remote server and the program's version.
struct EngineerBuildSettings {
    RemoteServerSettings server;
    std::string client_version;
};

// The host of this run: its vaults in "mcp-private" below `data_folder`,
// the account epoch and token of `sync`, the server of the build's settings.
std::shared_ptr<EngineerHostServices> start_engineer_host(const std::filesystem::path& data_folder,
                                                          std::shared_ptr<sync::SyncService> sync,
                                                          EngineerBuildSettings build, core::async::Executor executor,
                                                          core::async::Executor blocking);

}  // namespace zv::engineer
