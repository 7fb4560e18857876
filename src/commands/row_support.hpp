#pragma once

// The vocabulary of the files that hold the commands' rows: the shared
// decoders and runners of ipc, and the runner of a command on the
// application state.

#include "commands/command_reply.hpp"
#include "commands/command_services.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "ipc/command.hpp"
#include "ipc/command_row.hpp"
#include "ipc/state_command.hpp"

#include <utility>
#include <vector>

namespace zv::commands {

using core::Json;
using ipc::answer_in_place;
using ipc::arg;
using ipc::command_error_rejection;
using ipc::CommandDoc;
using ipc::CommandOwner;
using ipc::ExecutionClass;
using ipc::held_arg;
using ipc::invalid_argument;
using ipc::Invocation;
using ipc::json_arg;
using ipc::record_arg;
using ipc::Reply;
using ipc::request_arg;
using ipc::simulator_kind_arg;
using ipc::spawn_command_task;
using ipc::to_reply;
using ipc::typed_arg;

using CommandRow = ipc::CommandRowOf<CommandServices>;
using CommandEntry = void (*)(CommandServices&, Invocation&&);

// A command on the application state.
template <class Body, class... Decoders>
void file_command(const CommandServices& services, Invocation&& inv, Body body, Decoders... decoders) {
    ipc::state_command(services.app, std::move(inv), std::move(body), std::move(decoders)...);
}

// The workspace the account scope is read for; the nil id while the
// workspace identity is unavailable, which no scope check accepts.
core::Uuid analysis_workspace_id(const CommandServices& services);

// A reply already at hand, as the task a body returns.
template <class T>
core::async::Task<CommandReply> ready(T value) {
    co_return CommandReply(std::move(value));
}

}  // namespace zv::commands
