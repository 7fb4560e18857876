#pragma once

// The IPC rows of the live readings the front end takes while the driver
// prepares a race on track.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> preparation_command_rows();

}  // namespace zv::app
