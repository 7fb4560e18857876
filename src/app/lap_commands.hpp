#pragma once

// The IPC rows of the lap reads: one stored lap's state and artifact summary.

#include "app/command.hpp"
#include "app/command_row.hpp"
#include "commands/lap_host.hpp"

#include <expected>

#include <vector>

namespace zv::app {

std::vector<CommandRow> lap_command_rows();

// What a lap read of `call` reaches: the application state and the lap host,
// managed from start-up, and the workspace identity, which may be
// unavailable (the read answers that).
std::expected<commands::LapReadServices, Json> lap_read_services(const Services& services, const Invocation& call);

}  // namespace zv::app
