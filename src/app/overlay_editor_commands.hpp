#pragma once

// The overlay editor on the application's services: the one editor host, what
// its placements read (live frames, the scene store, the simulator window, the
// overlay state counter), and the IPC entries of placement editing.

#include "app/command_row.hpp"
#include "overlays/editor/editor_commands.hpp"

#include <vector>

namespace zv::app {

// What a placement operation reads now: the live frame once the live host
// runs, the overlay state counter once the overlay service does.
overlays::EditOperationServices placement_services(const Services& services);

// The editor commands' services; none before the editor host is placed.
std::optional<overlays::EditorCommandServices> editor_command_services(const Services& services);

std::vector<CommandRow> overlay_editor_command_rows();

}  // namespace zv::app
