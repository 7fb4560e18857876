#pragma once

// The engineer on the application's services: its record filled from what
// setup opened, with the host of this run made from the application data
// folder and the build's settings. Other commands reach the remote connection
// through `engineer_connection`.

#include "app/command.hpp"
#include "core/async.hpp"
#include "engineer/engineer_connection.hpp"

#include <expected>
#include <filesystem>
#include <memory>

namespace zv::sync {
struct SyncService;
}

namespace zv::app {

struct Services;

// Places the engineer's account and workspace identity (from the application
// state and the analysis index host, when they are placed) and its host: its
// vaults in "mcp-private" below `data_folder`, the account epoch and token of
// `sync`, the server of the build's settings.
void start_engineer_services(Services& services, const std::filesystem::path& data_folder,
                             std::shared_ptr<sync::SyncService> sync, core::async::Executor executor,
                             core::async::Executor blocking);

// `engineer::engineer_connection` on the application's services.
std::expected<engineer::EngineerConnection, Json> engineer_connection(const Services& services,
                                                                      const Invocation& call);

}  // namespace zv::app
