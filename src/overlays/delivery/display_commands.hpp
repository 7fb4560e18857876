#pragma once

// The IPC entry that lists the monitors overlays may be placed on, for the
// main window only.

#include "ipc/command_row.hpp"
#include "overlays/commands/overlay_services.hpp"

#include <span>

namespace zv::overlays {

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_display_command_rows();

}  // namespace zv::overlays
