#pragma once

// The IPC rows of the lap reads: one stored lap's state and artifact summary.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> lap_command_rows();

}  // namespace zv::app
