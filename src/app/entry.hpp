#pragma once

// The process entry: command line, data folder, crash reporting, logging,
// the shell with its handlers, and the event loop, with the process's exit codes.

#include "shell/headless.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBrokenInvariant = 101;

inline constexpr std::string_view kBrowserHelperArgument = "--divuved-provider-browser-helper";

// The performance-counter switch: on exactly when ZARNEL_PERF is "1".
bool perf_switch_from(const char* value);
extern std::atomic<bool> perf_enabled;

// What the generated application context gives the shell.
struct AppContext {
    std::string identifier;
    std::vector<shell::WindowConfig> windows;
};
AppContext make_app_context();

// The shell chosen on the command line.
struct ShellArguments {
    bool headless = false;
    std::optional<std::filesystem::path> ipc_socket;
};
std::expected<ShellArguments, std::string> parse_shell_arguments(const std::vector<std::string>& args);

// Runs the program and returns the process exit code. `args` holds the program path first.
int run_process(std::vector<std::string> args);

}  // namespace zv::app
