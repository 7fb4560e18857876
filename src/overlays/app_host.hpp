#pragma once

// The overlay service: what the start-up hook builds when the overlays can
// run (the controller and the performance counters shared with the code that
// counts), and the requests the rest of the program makes of it. Each request
// takes the service as it finds it registered: none means the overlays do not
// run, and the request does nothing.

#include "overlays/controller.hpp"
#include "overlays/runtime_status.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zv::overlays {

struct OverlayServiceParts {
    ControllerParts controller;
};

class OverlayService {
public:
    static std::expected<std::shared_ptr<OverlayService>, std::string> start(OverlayServiceParts parts);

    OverlayController& controller() const { return *controller_; }
    OverlayPerfCounters& perf() const { return *perf_; }
    const std::shared_ptr<OverlayPerfCounters>& perf_counters() const { return perf_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Stops the whole service within `timeout`: marks it stopping, disarms,
    // then gives what is left of the deadline to the controller's stop.
    void stop(std::chrono::milliseconds timeout);

private:
    OverlayService(std::shared_ptr<OverlayController> controller, std::shared_ptr<OverlayPerfCounters> perf);

    std::shared_ptr<OverlayController> controller_;
    std::shared_ptr<OverlayPerfCounters> perf_;
    std::atomic<bool> stopping_{false};
};

// The explicit hide: of the command, the tray, live source changes and the quit.
void hide_overlays(OverlayService* service, const Caller& caller = Caller::current());
// The hide while live observation stops: the overlays come back when it starts again.
void hide_overlays_until_live_restart(OverlayService* service, const Caller& caller = Caller::current());
void overlay_controller_rearm_after_live_restart(OverlayService* service, const Caller& caller = Caller::current());
// After a scene change: none does nothing, false hides, true arms.
void apply_overlays_switch(OverlayService* service, std::optional<bool> enabled,
                           const Caller& caller = Caller::current());

}  // namespace zv::overlays
