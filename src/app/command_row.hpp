#pragma once

// One row of the application's IPC command table, apart from the table so
// that the files that contribute rows need not include the table that
// gathers them. The application's own rows run on all its services; a
// feature's rows, bound to the part of the services that feature's record is,
// sit in the same table.

#include "app/command.hpp"
#include "ipc/command_row.hpp"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace zv::app {

struct Services;

using ipc::CommandDoc;
using ipc::CommandOwner;
using ipc::ExecutionClass;

// Takes the invocation over and answers it exactly once, in place or later
// from its task, with the application's services it was bound to.
using CommandEntry = std::function<void(Services&, Invocation&&)>;

// A service a command cannot run without, by name. The table is bound to the
// services only when every row's needs are held, so a missing one stops the
// start instead of failing a call.
struct CommandNeed {
    std::string_view what;
    std::function<bool(const Services&)> held;
};

struct CommandRow {
    std::string_view name;
    CommandOwner owner = CommandOwner::app_services;
    ExecutionClass execution = ExecutionClass::task;
    CommandEntry entry = nullptr;
    CommandDoc doc = {};
    std::span<const CommandNeed> needs = {};
};

// The rows, each needing `needs`.
std::vector<CommandRow> needing(std::span<const CommandNeed> needs, std::vector<CommandRow> rows);

}  // namespace zv::app
