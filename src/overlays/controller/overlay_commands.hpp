#pragma once

// The IPC entries of the in-game overlays: arm, hide, the runtime status and
// its performance reset (answered in place), and the scene commands, whose
// store work runs on the blocking pool.

#include "ipc/command_row.hpp"
#include "overlays/commands/overlay_services.hpp"

#include <span>

namespace zv::overlays {

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_command_rows();

}  // namespace zv::overlays
