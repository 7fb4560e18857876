#pragma once

// The requests to end the program that come as signals: SIGTERM (a log-out,
// a service manager), SIGINT (Ctrl-C in a terminal) and SIGHUP (the terminal
// gone). The first starts the program's orderly quit instead of ending the
// process where it stands; a second ends it at once, as the signal would have
// without a handler. A signal the program was started with ignored (`nohup`)
// stays ignored.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zv::platform {

// Installs the handlers, once per process: `on_first` is called on a thread of
// its own with the signal's name ("SIGTERM") when the first of them arrives.
std::expected<void, std::string> watch_stop_signals(std::function<void(std::string_view signal)> on_first);

}  // namespace zv::platform
