#pragma once

// Reading the literal texts of a command row's description (CommandDoc):
// its arguments and its events, for the IPC reference and its checks.

#include "app/command_row.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

struct CommandArgument {
    std::string name;
    std::string type;
    bool required = true;

    friend bool operator==(const CommandArgument&, const CommandArgument&) = default;
};

// The arguments in the order they are decoded; the entry that cannot be read
// as the error.
std::expected<std::vector<CommandArgument>, std::string> command_arguments(const CommandDoc& doc);

// The event names.
std::vector<std::string_view> command_events(const CommandDoc& doc);

// A record type that rows name, with its JSON shape, for the reference.
struct IpcType {
    std::string_view names;  // one name, or several that share the shape, separated by ", "
    std::string_view shape;
};

// Every type a row's arguments or answer names, and every type those name.
std::span<const IpcType> ipc_types();

// The type names a description names: capitalised identifiers with a second
// capital (`LapReadRequest`), outside quoted texts.
std::vector<std::string> named_types(std::string_view text);

}  // namespace zv::app
