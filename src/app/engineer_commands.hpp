#pragma once

// The engineer host of the program and the IPC rows of the engineer's
// connection to the remote engineer server (start, finish, resume, cancel, get
// and disconnect).
// Other commands reach the remote connection through `engineer_connection`.

#include "app/command.hpp"
#include "app/command_row.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/engineer_host.hpp"
#include "engineer/remote_mcp_refresh.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

namespace zv::sync {
struct SyncService;
}

namespace zv::app {

struct Services;

// The host every engineer command is handed, and what each remote call needs
// of the build (server, refresh-token prefix, blocking pool, version).
struct EngineerServices {
    engineer::EngineerHostHandle host;
    engineer::RemoteGrantSettings settings;
};

// The host of this run: its vaults in "mcp-private" below `data_folder`,
// the account epoch and token of `sync`, the server of the build's settings.
std::shared_ptr<EngineerServices> start_engineer_services(const std::filesystem::path& data_folder,
                                                          std::shared_ptr<sync::SyncService> sync,
                                                          core::async::Executor executor,
                                                          core::async::Executor blocking);

// The remote connection as an operation outside the engineer commands
// receives it, with the cancel flag of the scope adopted at this moment;
// the shell's refusal when the state is missing. A host that did not start
// leaves the connection empty, which those operations answer in their own
// failure form ("unavailable") rather than as an engineer code.
std::expected<engineer::EngineerConnection, Json> engineer_connection(const Services& services,
                                                                      const Invocation& call);

std::vector<CommandRow> engineer_command_rows();

}  // namespace zv::app
