#pragma once

// The IPC rows of the account's delete commands: one lap, one session, and a
// selection of cloud sessions deleted in the background.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> deletion_command_rows();

}  // namespace zv::app
