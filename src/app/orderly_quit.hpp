#pragma once

// The run-event handler: every way of quitting only asks the shell to exit,
// and the shell reports the request here. An exit request first passes the
// recovery rule and the stint-results gate; an allowed one, and the final exit
// event after it, stop the services in a fixed order. The application's own
// file work stops last, at a file boundary, and the database is closed once
// every task that may use it has ended. Each step is safe to run twice.

#include "shell/shell.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zv::app {

struct Services;

// The services that other parts of the application start, in the order in
// which the quit stops them. Each registers how it stops when it has started;
// the step of a service that never started finds nothing and is skipped.
enum class ServiceStop : std::uint8_t {
    simulator_control_host,
    voice_host,
    programme_button_listener,  // bounded by the listener itself (500 ms)
    engineer_host,
    dashboard_service,
    live_demand_owner,
    global_shortcuts,  // registered with the shell's shortcut facility by the live host
    overlays_hidden,
    overlay_editor_host,  // 200 ms
    overlay_controller,   // 200 ms
    live_host,            // up to 5 s
    sync_loop,            // stops at its next wait; a running cycle is cancelled at its next checkpoint
    update_checks,        // no check starts after it; a running one ends on the executor
};
inline constexpr std::size_t kServiceStopCount = static_cast<std::size_t>(ServiceStop::update_checks) + 1;

// Kept with the application's services.
class ServiceStops {
public:
    // False when the step already has a stop: the first registration stays.
    bool add(ServiceStop step, std::function<void()> stop);
    // Empty when the service never started.
    std::function<void()> find(ServiceStop step) const;

private:
    mutable std::mutex mutex_;
    std::array<std::function<void()>, kServiceStopCount> stops_;
};

// Called by a service once it has started.
bool register_service_stop(Services& services, ServiceStop step, std::function<void()> stop);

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
