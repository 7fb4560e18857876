#pragma once

// The IPC rows of the recovery commands: reprocessing one session, the
// re-sync and the full reset of the account's data, and the preview of a
// cloud telemetry deletion.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> reset_command_rows();

}  // namespace zv::app
