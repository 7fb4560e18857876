#pragma once

// The lifecycle area of the shell: the process's arguments and data folder,
// the event loop with main-thread posting, run events and exit, launches
// handed over by a second instance, and start at log-on.

#include "platform/single_instance.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace zv::shell {

struct RunEvent {
    enum class Kind { exit_requested, exit };
    Kind kind = Kind::exit_requested;
    int code = 0;
    // An exit-requested handler sets this to keep the application running.
    bool prevent_exit = false;
};
using RunEventHandler = std::function<void(RunEvent&)>;

using platform::SecondLaunch;

class Shell;

class Lifecycle {
public:
    virtual ~Lifecycle() = default;

    // The per-user application data folder of this application.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    // The process's command-line arguments, the program path first.
    virtual std::span<const std::string> args() const = 0;

    virtual void set_run_event_handler(RunEventHandler handler) = 0;
    virtual void set_second_launch_handler(std::function<void(SecondLaunch)> handler) = 0;

    // Runs `task` on the main (event-loop) thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Asks the event loop to end with `code`; the run-event handler may hold the exit back.
    virtual void request_exit(int code) = 0;
    // Ends the event loop and starts the program again; never held back.
    virtual void restart() = 0;

    virtual std::expected<bool, std::string> autostart_enabled() = 0;
    virtual std::expected<void, std::string> set_autostart_enabled(bool enabled) = 0;

    // Calls `setup` on the main thread, then runs the event loop until it ends;
    // returns the exit code, or the text of the failure that stopped the shell.
    virtual std::expected<int, std::string> run(std::function<void(Shell&)> setup) = 0;
};

}  // namespace zv::shell
