#pragma once

// The IPC rows of the lap reads: one stored lap's state and artifact summary.

#include "app/command.hpp"
#include "app/command_row.hpp"
#include "commands/lap_host.hpp"

#include <expected>
#include <string>
#include <vector>

namespace zv::app {

std::vector<CommandRow> lap_command_rows();

// What a lap read reaches of the application, from the call's managed
// states; the state lookup's error otherwise.
std::expected<commands::LapReadServices, Json> lap_read_services(Invocation& call);

}  // namespace zv::app
