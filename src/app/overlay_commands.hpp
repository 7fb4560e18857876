#pragma once

// The IPC entries of the in-game overlays: arm, hide, the runtime status and
// its performance reset (answered in place), and the scene commands, whose
// store work runs on the blocking pool.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> overlay_command_rows();

}  // namespace zv::app
