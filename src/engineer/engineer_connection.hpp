#pragma once

// The remote engineer connection as an operation outside the engineer
// commands receives it (the historical exercises and comparisons): the vault
// host, the settings each remote call needs, and the cancel flag of the scope
// the engineer host had adopted when the operation began, raised when the
// host resets for another scope.

#include "core/async.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"

#include <memory>

namespace zv::engineer {

struct EngineerConnection {
    std::shared_ptr<McpVaultHost> vaults;
    RemoteGrantSettings settings;
    core::async::CancelFlag adoption;
};

}  // namespace zv::engineer
