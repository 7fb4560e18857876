#pragma once

// The IPC rows of the sync and processing controls.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> sync_command_rows();

}  // namespace zv::app
