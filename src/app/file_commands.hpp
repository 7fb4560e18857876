#pragma once

// The IPC entries of the telemetry file commands: each decodes its camelCase
// arguments, reaches the file services through the application state and
// runs its body as a task on the shared runtime.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

// The rows of the file commands of both simulators, for the command table.
std::vector<CommandRow> file_command_rows();

}  // namespace zv::app
