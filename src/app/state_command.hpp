#pragma once

// How the application's own task commands reach the state they work on: the
// runners of ipc and the commands' state, under the application's names.

#include "app/command.hpp"
#include "app/app_state.hpp"
#include "app/services.hpp"
#include "commands/command_reply.hpp"
#include "commands/row_support.hpp"
#include "core/uuid.hpp"
#include "ipc/state_command.hpp"

#include <utility>

namespace zv::app {

using commands::ready;
using ipc::arg;
using ipc::state_command;
using ipc::to_reply;
using ipc::typed_arg;

// A command on the application state.
template <class Body, class... Decoders>
void file_command(const Services& services, Invocation&& inv, Body body, Decoders... decoders) {
    commands::file_command(services.commands, std::move(inv), std::move(body), std::move(decoders)...);
}

// The workspace the account scope is read for; the nil id while the
// workspace identity is unavailable, which no scope check accepts.
core::Uuid analysis_workspace_id(const Services& services);

}  // namespace zv::app
