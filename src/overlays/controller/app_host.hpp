#pragma once

// The overlay service: what the start-up hook builds when the overlays can
// run (the controller, the bridge that feeds it from live observation, and
// the performance counters shared with the code that counts), and the
// requests the rest of the program makes of it. Each request takes the
// service as it finds it registered: none means the overlays do not run,
// and the request does nothing.

#include "overlays/bridge/bridge.hpp"
#include "overlays/controller/controller.hpp"
#include "overlays/controller/runtime_status.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::overlays {

class OverlayEditorHost;

struct OverlayServiceParts {
    ControllerParts controller;
    // The bridge's live side and scenes (its controller and counters are the
    // service's); none without live observation, and then no frames are built.
    std::optional<BridgeParts> bridge;
};

class OverlayService {
public:
    static std::expected<std::shared_ptr<OverlayService>, std::string> start(OverlayServiceParts parts);

    OverlayController& controller() const { return *controller_; }
    OverlayPerfCounters& perf() const { return *perf_; }
    const std::shared_ptr<OverlayPerfCounters>& perf_counters() const { return perf_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Stops the whole service within `timeout`: marks it stopping, disarms,
    // asks the bridge to stop, waits for it, then gives what is left of the
    // deadline to the controller's stop.
    void stop(std::chrono::milliseconds timeout);

    // What a hide does besides disarming: end the placement edit of this
    // editor, and close the overlay windows.
    void set_editor_host(std::shared_ptr<OverlayEditorHost> editor);
    void set_window_closer(std::function<void()> close_windows);
    // Ends a running placement edit with `reason` and closes the windows.
    void end_edit_and_close_windows(bool live_restarted);

private:
    OverlayService(std::shared_ptr<OverlayController> controller, std::shared_ptr<OverlayPerfCounters> perf);

    std::shared_ptr<OverlayController> controller_;
    std::shared_ptr<OverlayPerfCounters> perf_;
    std::shared_ptr<OverlayBridge> bridge_;
    std::atomic<bool> stopping_{false};
    std::mutex hooks_mutex_;
    // Not owned: the editor's window controller and the program keep it; a
    // hide after they let it go ends nothing.
    std::weak_ptr<OverlayEditorHost> editor_;
    std::function<void()> close_windows_;
};

// The explicit hide: of the command, the tray, live source changes, the probe and the quit.
void hide_overlays(OverlayService* service, const Caller& caller = Caller::current());
// The hide while live observation stops: the overlays come back when it starts again.
void hide_overlays_until_live_restart(OverlayService* service, const Caller& caller = Caller::current());
void overlay_controller_rearm_after_live_restart(OverlayService* service, const Caller& caller = Caller::current());
// After a scene change: none does nothing, false hides, true arms.
void apply_overlays_switch(OverlayService* service, std::optional<bool> enabled,
                           const Caller& caller = Caller::current());

}  // namespace zv::overlays
