#pragma once

// The IPC entries of the engineer's overlay proposals: list, show, accept
// and discard, for the main window only.

#include "ipc/command_row.hpp"
#include "overlays/commands/overlay_services.hpp"

#include <span>

namespace zv::overlays {

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_proposal_command_rows();

}  // namespace zv::overlays
