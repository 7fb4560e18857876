#pragma once

// The IPC entries of the engineer's overlay proposals: list, show, accept
// and discard, for the main window only.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> overlay_proposal_command_rows();

}  // namespace zv::app
