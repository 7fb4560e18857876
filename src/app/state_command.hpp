#pragma once

// How the application's own task commands reach the state they work on: the
// runners of ipc and the commands' state, under the application's names.

#include "app/command.hpp"
#include "app/app_state.hpp"
#include "app/services.hpp"
#include "commands/command_reply.hpp"
#include "commands/row_support.hpp"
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

}  // namespace zv::app
