#pragma once

// The IPC rows of the system commands: telemetry folders, the browser, start
// at log-on, the tray language, the folder picker, the update check and the
// viewer's diagnostics.

#include "app/app_state.hpp"
#include "app/command_row.hpp"
#include "commands/updates/update_check.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> system_command_rows();

// What an update check needs of the application: the commands and the sync
// loop (a client version the server demands) start it the same way.
commands::UpdateCheckServices update_check_services(AppState& s);

}  // namespace zv::app
