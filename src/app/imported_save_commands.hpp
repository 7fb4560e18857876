#pragma once

// The IPC rows of the imported lap saves: prepare, execute, status, cleanup,
// list, cancel and the acknowledgement of a terminal outcome.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> imported_save_command_rows();

}  // namespace zv::app
