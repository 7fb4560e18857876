#pragma once

// The fixed table of IPC commands and the dispatcher that hands an admitted
// invocation to its command's entry. Each subsystem adds its own rows as its
// commands are built; the table never changes at run time.

#include "app/command.hpp"
#include "app/command_row.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv::app {

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandRow> rows);

    // Exact match: the same length, then the same bytes. Allocates nothing.
    const CommandRow* find(std::string_view name) const noexcept;
    std::span<const CommandRow> rows() const noexcept { return rows_; }

private:
    std::vector<CommandRow> rows_;  // ordered by length, then bytes
};

// The application's table.
const CommandTable& command_table();

// Hands the invocation to its row's entry and returns true, whatever the
// command's outcome; an unknown name returns false with the invocation
// untouched, and the shell refuses the call.
bool dispatch_command(const CommandTable& table, Invocation&& inv);
bool dispatch_command(Invocation&& inv);

}  // namespace zv::app
