#pragma once

// The IPC entries that are not about one simulator's files: the signed-in
// account's identity, and the progress and cancelling of long operations.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

// Their rows, for the command table.
std::vector<CommandRow> session_command_rows();

}  // namespace zv::app
