#pragma once

// The IPC row of the status bar, which reads whether iRacing runs from the
// live host; the other sync rows are the commands'.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> status_command_rows();

}  // namespace zv::app
