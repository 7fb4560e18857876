#pragma once

// The IPC rows of the system commands: telemetry folders, the browser, start
// at log-on, the tray language, the folder picker, the update check and the
// viewer's diagnostics.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> system_command_rows();

}  // namespace zv::app
