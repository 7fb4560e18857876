#pragma once

// The overlay editor on the overlay services: what its placements read (the
// live frame, the scene store, the simulator window, the overlay state
// counter), and the IPC entries of placement editing.

#include "ipc/command_row.hpp"
#include "overlays/commands/overlay_services.hpp"
#include "overlays/editor/editor_commands.hpp"

#include <optional>
#include <span>

namespace zv::overlays {

// What a placement operation reads now: the live frame once the live host
// runs, the overlay state counter once the overlay service does.
EditOperationServices placement_services(const OverlayServices& services);

// The editor commands' services; none before the editor host and the scene store are placed.
std::optional<EditorCommandServices> editor_command_services(const OverlayServices& services);

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_editor_command_rows();

}  // namespace zv::overlays
