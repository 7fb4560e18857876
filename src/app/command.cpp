/*
 * Resolves a call's window label to the shell's window, or rejects it under the command's name.
 */
#include "app/command.hpp"

namespace zv::app {

std::expected<std::shared_ptr<shell::Window>, Json> calling_window(const Invocation& inv) {
    auto window = inv.app->window(inv.window_label);
    if (!window) return std::unexpected(invalid_argument(inv.command, "window", "the caller is not a window"));
    return window;
}

}  // namespace zv::app
