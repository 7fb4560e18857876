#pragma once

// The IPC rows of the system commands that reach the shell or the build's
// own settings: the browser, start at log-on, the tray language, the folder
// picker and the restart into a staged update.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> system_command_rows();

}  // namespace zv::app
