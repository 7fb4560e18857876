#pragma once

// The command vocabulary as the application's own rows use it: the shared
// decoders and runners of ipc, and what only the application can answer
// because it reaches the shell.

#include "ipc/command.hpp"
#include "ipc/slot.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <memory>

namespace zv::app {

using core::Json;
using ipc::answer_in_place;
using ipc::command_error_rejection;
using ipc::held_arg;
using ipc::invalid_argument;
using ipc::Invocation;
using ipc::json_arg;
using ipc::record_arg;
using ipc::Reply;
using ipc::request_arg;
using ipc::simulator_kind_arg;
using ipc::Slot;
using ipc::spawn_command_task;

// The calling window; refused when the caller is not one of the shell's windows.
std::expected<std::shared_ptr<shell::Window>, Json> calling_window(const Invocation& inv);

}  // namespace zv::app
