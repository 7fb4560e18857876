#pragma once

// The IPC rows of the local session history.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> history_command_rows();

}  // namespace zv::app
