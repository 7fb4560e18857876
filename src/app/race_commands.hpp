#pragma once

// The IPC rows of the race commands.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> race_command_rows();

}  // namespace zv::app
