#pragma once

// The IPC rows of the account: device-code sign-in, sign-out and the sign-in's state.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> account_command_rows();

}  // namespace zv::app
