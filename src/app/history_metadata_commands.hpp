#pragma once

// The IPC row of the history metadata read: the catalogue document of one
// stored session, or of one lap of it, local or cloud.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> history_metadata_command_rows();

}  // namespace zv::app
