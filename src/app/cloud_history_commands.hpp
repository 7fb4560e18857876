#pragma once

// The IPC rows of the History view's orphan and unowned session lists, its
// cloud lists and the full sync verification.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> cloud_history_command_rows();

}  // namespace zv::app
