#pragma once

// The IPC row of the user's written report to the backend.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> feedback_command_rows();

}  // namespace zv::app
