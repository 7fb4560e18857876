#pragma once

// The IPC rows of the programme suggestions.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> programme_suggestion_command_rows();

}  // namespace zv::app
