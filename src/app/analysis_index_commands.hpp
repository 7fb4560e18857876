#pragma once

// The IPC row of the analysis index: the local and the cloud sessions and
// laps of the signed-in account side by side.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> analysis_index_command_rows();

}  // namespace zv::app
