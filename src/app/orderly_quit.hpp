#pragma once

// The run-event handler: every way of quitting only asks the shell to exit,
// and the shell reports the request here. An exit request first passes the
// recovery rule and the stint-results gate; an allowed one, and the final exit
// event after it, stop the services in a fixed order. The application's own
// file work stops last, at a file boundary, and the database is closed once
// every task that may use it has ended. Each step is safe to run twice.

#include "app/service_stops.hpp"
#include "shell/shell.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zv::app {

struct Services;

// Called by a service once it has started.
bool register_service_stop(Services& services, ServiceStop step, std::function<void()> stop);
// Runs each registered stop once, in the order of the steps.
void run_service_stops(Services& services);

struct QuitTiming {
    // How long the quit waits for running commands and file processing
    // before it answers what is left as unfinished and closes the database.
    std::chrono::milliseconds work_bound{std::chrono::seconds(30)};
};

// The registered stops in their order; then the file work: no further file is
// taken and every long operation is cancelled; then the wait for running
// commands and file processing; then the database is closed.
void run_shutdown_sequence(shell::Shell& app, Services& services, const QuitTiming& timing = {});

// Handles the exit request and the exit event; other events are ignored.
void on_run_event(shell::Shell& app, Services& services, shell::RunEvent& event, const QuitTiming& timing = {});

}  // namespace zv::app
