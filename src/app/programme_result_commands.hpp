#pragma once

// The IPC rows of the stored programme results.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> programme_result_command_rows();

}  // namespace zv::app
