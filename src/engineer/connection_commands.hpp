#pragma once

// The IPC rows of the engineer's connection to the remote engineer server
// (start, finish, resume, cancel, get and disconnect), and the connection as
// other commands reach it.

#include "core/json.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/engineer_services.hpp"
#include "ipc/command_row.hpp"
#include "ipc/invocation.hpp"

#include <expected>
#include <span>

namespace zv::engineer {

// The remote connection as an operation outside the engineer commands
// receives it, with the cancel flag of the scope adopted at this moment;
// the shell's refusal when the host is missing. A host that did not start
// leaves the connection empty, which those operations answer in their own
// failure form ("unavailable") rather than as an engineer code.
std::expected<EngineerConnection, core::Json> engineer_connection(const EngineerServices& services,
                                                                  const ipc::Invocation& call);

// Their rows, for the application's command table.
std::span<const ipc::CommandRowOf<EngineerServices>> engineer_command_rows();

}  // namespace zv::engineer
