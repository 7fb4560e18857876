#pragma once

// The main-window services the start-up path needs: bringing the main window
// forward, its close and minimise events, and handling a second launch of the
// program.

#include "shell/shell.hpp"

namespace zv::app {

struct Services;

// Shows the main web view and window, unminimises and focuses it (each failure
// passed over) and emits "divuved:window-shown". False when there is no main window.
bool show_main_window(shell::Shell& app);

// Hides or shows the main web view and lowers its memory use while hidden;
// failures are logged at WARN. Runs on the main thread.
void set_main_webview_hidden(shell::Lifecycle& app, std::shared_ptr<shell::Window> window, bool hidden);

// The window system's events, for the main window alone: a resize or focus
// change announces a changed minimised state as "divuved:window-minimized"
// (the first reading always counts as a change); a close is always prevented
// and hides the window to the tray with its web view at rest
// ("divuved:window-hidden"), or ends the application when there is no tray.
void main_window_event(shell::Shell& app, Services& services, shell::Window& window, shell::WindowEvent& event);

// A second launch reached this instance.
void on_second_instance(shell::Shell& app, Services& services, const shell::SecondLaunch& launch);

}  // namespace zv::app
