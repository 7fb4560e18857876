#pragma once

// The IPC rows of the historical exercises and comparisons: the remote
// engineer server's connection is the application's.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> exercise_command_rows();

}  // namespace zv::app
