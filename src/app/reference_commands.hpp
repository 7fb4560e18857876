#pragma once

// The IPC rows of the reference lap reads: the laps the account imported and
// a lap another driver shared publicly, each for an anchor session.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> reference_command_rows();
// The historical exercises (exercise_commands.cpp).
std::vector<CommandRow> exercise_command_rows();

}  // namespace zv::app
