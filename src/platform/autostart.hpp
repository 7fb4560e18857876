#pragma once

// Start at log-on as freedesktop sessions know it: a ".desktop" entry in the
// user's autostart folder ($XDG_CONFIG_HOME/autostart) that launches the
// program with fixed arguments. The entry itself is the setting; nothing
// else keeps it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

struct AutostartEntry {
    std::filesystem::path file;         // the .desktop file
    std::string name;                   // what the session's settings show
    std::vector<std::string> command;   // the program's absolute path, then its arguments
};

// The entry "<config>/autostart/<identifier>.desktop" that starts this
// executable with `arguments`.
std::expected<AutostartEntry, std::string> autostart_entry(std::string_view identifier, std::string name,
                                                           std::vector<std::string> arguments);

// The entry's Exec value: each argument quoted and escaped the way the
// desktop entry format asks, so a path with blanks or quotes stays one argument.
// Fails on a control character, which the format cannot carry.
std::expected<std::string, std::string> desktop_exec_line(const std::vector<std::string>& command);

std::expected<bool, std::string> autostart_enabled(const AutostartEntry& entry);
// Writes the entry whole (atomically) or removes it; removing a missing entry succeeds.
std::expected<void, std::string> set_autostart_enabled(const AutostartEntry& entry, bool enabled);

}  // namespace zv::platform
