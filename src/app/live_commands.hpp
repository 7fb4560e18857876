#pragma once

// The IPC entries of live observation: switch it on and off, choose the
// simulator, read the live status. Each serves only the main window and fails
// with a bare JSON string; the work runs on the blocking pool against the
// registered `LiveService`.

#include "app/command_row.hpp"

#include <vector>

namespace zv::app {

std::vector<CommandRow> live_command_rows();

}  // namespace zv::app
