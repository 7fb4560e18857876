#pragma once

// The IPC rows of the history reads of one stored lap: its trace over a
// window, its decoded sample document, and its detail.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> history_read_command_rows();

}  // namespace zv::app
