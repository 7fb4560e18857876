#pragma once

// The fixed table of IPC commands and the dispatcher that hands an admitted
// invocation to its command's entry with the application's services. Each
// subsystem adds its own rows as its commands are built; the table never
// changes at run time.

#include "app/command.hpp"
#include "app/command_row.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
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

// A table whose every row has what it needs among the services.
struct BoundCommands {
    const CommandTable& table;
    Services& services;
};

// The table bound to the services, or the first row that lacks a need:
// "command <name> lacks <need>".
std::expected<std::shared_ptr<const BoundCommands>, std::string> bind_commands(const CommandTable& table,
                                                                                Services& services);

// Hands an admitted invocation to its row's entry. Calls can arrive while
// setup still places the services: until setup publishes the bound table,
// entries run on the services as far as they are placed and answer what is
// missing themselves.
class CommandDispatcher {
public:
    CommandDispatcher(const CommandTable& table, Services& services) : table_(table), services_(services) {}

    // Once, by setup, with the table it bound.
    void publish(std::shared_ptr<const BoundCommands> bound) { bound_.store(std::move(bound)); }
    bool published() const { return bound_.load() != nullptr; }

    // True once the entry took the invocation, whatever the command's
    // outcome; an unknown name returns false with the invocation untouched,
    // and the shell refuses the call.
    bool dispatch(Invocation&& inv) const;

private:
    const CommandTable& table_;
    Services& services_;
    std::atomic<std::shared_ptr<const BoundCommands>> bound_;
};

}  // namespace zv::app
