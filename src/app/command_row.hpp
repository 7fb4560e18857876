#pragma once

// One row of the IPC command table, apart from the table so that the files
// that contribute rows need not include the table that gathers them.

#include "app/command.hpp"

#include <cstdint>
#include <string_view>

namespace zv::app {

enum class ExecutionClass : std::uint8_t { task, in_place };

// Takes the invocation over and answers it exactly once, in place or later from its task.
using CommandEntry = void (*)(Invocation&&);

struct CommandRow {
    std::string_view name;
    std::uint8_t owner = 0;  // number of the owning subsystem
    ExecutionClass execution = ExecutionClass::task;
    CommandEntry entry = nullptr;
};

}  // namespace zv::app
