#pragma once

// The IPC entries of the programme button bindings: read the bindings view,
// and set or clear one slot.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

// Their rows, for the command table.
std::vector<CommandRow> program_command_rows();

}  // namespace zv::app
