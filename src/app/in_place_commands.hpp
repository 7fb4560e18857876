#pragma once

// Commands answered in place on the event-loop thread whose bodies live in
// the application shell: the main-window state queries, the start-at-log-on
// query and quit. None takes a JSON argument.

#include "app/command.hpp"

namespace zv::app {

// JSON boolean; false when the shell cannot tell.
void get_main_window_minimized(Services& services, Invocation&& inv);
// JSON boolean; true when the shell cannot tell.
void get_main_window_shown(Services& services, Invocation&& inv);
// JSON boolean, or the facility's error text as a JSON string.
void get_autostart_enabled(Services& services, Invocation&& inv);
// Asks the shell to end with exit code 0 and answers null, also when the quit
// path then keeps the application open.
void quit_app(Services& services, Invocation&& inv);

}  // namespace zv::app
