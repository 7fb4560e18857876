#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zv::app {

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

}  // namespace zv::app
