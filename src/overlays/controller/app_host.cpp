/*
 * Ties the controller and the bridge together as one service, and turns requests to hide, resume
 * or switch the overlays into calls on it. start brings up the controller before the bridge, which
 * needs it, and stop ends them in the opposite order under one deadline. A hide disarms first and
 * then ends the placement edit and closes the windows through hooks set from outside.
 */
#include "overlays/controller/app_host.hpp"

#include "core/try.hpp"
#include "overlays/editor/edit_session.hpp"

namespace zv::overlays {

OverlayService::OverlayService(std::shared_ptr<OverlayController> controller, std::shared_ptr<OverlayPerfCounters> perf)
    : controller_(std::move(controller)), perf_(std::move(perf)) {}

std::expected<std::shared_ptr<OverlayService>, std::string> OverlayService::start(OverlayServiceParts parts) {
    auto perf = parts.controller.perf ? parts.controller.perf : std::make_shared<OverlayPerfCounters>();
    // Put back into the parts before they are moved, so that controller, bridge and service count
    // in the same object.
    parts.controller.perf = perf;
    // Copied now because parts.controller is moved from on the next line.
    const auto window = parts.controller.window;
    auto controller = ZV_TRY(OverlayController::start(std::move(parts.controller)));
    std::shared_ptr<OverlayService> service(new OverlayService(std::move(controller), std::move(perf)));
    if (parts.bridge) {
        parts.bridge->controller = service->controller_;
        parts.bridge->perf = service->perf_;
        // A window given to the bridge itself wins over the controller's.
        if (!parts.bridge->window) parts.bridge->window = window;
        auto bridge = OverlayBridge::start(std::move(*parts.bridge));
        if (!bridge) {
            // The timeout of zero asks the thread to end without waiting for it; the controller's
            // destructor still gives it a moment.
            service->controller_->stop(std::chrono::milliseconds(0));
            return std::unexpected(std::move(bridge.error()));
        }
        service->bridge_ = std::move(*bridge);
    }
    return service;
}

void OverlayService::stop(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    stopping_.store(true, std::memory_order_release);
    controller_->disarm(false);
    // What remains of the shared deadline, not below zero: with 500 ms in all and 300 ms spent on
    // the bridge, the controller gets 200 ms.
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    if (bridge_) {
        bridge_->request_stop();
        bridge_->stop(left());
    }
    controller_->stop(left());
}

void OverlayService::set_editor_host(std::shared_ptr<OverlayEditorHost> editor) {
    const std::scoped_lock lock(hooks_mutex_);
    editor_ = std::move(editor);
}

void OverlayService::set_window_closer(std::function<void()> close_windows) {
    const std::scoped_lock lock(hooks_mutex_);
    close_windows_ = std::move(close_windows);
}

void OverlayService::end_edit_and_close_windows(bool live_restarted) {
    std::shared_ptr<OverlayEditorHost> editor;
    std::function<void()> close_windows;
    {
        // Both hooks are copied under the lock and called outside it, so they may set hooks
        // themselves. lock() keeps the editor alive for the call, or gives null if it is already
        // gone.
        const std::scoped_lock lock(hooks_mutex_);
        editor = editor_.lock();
        close_windows = close_windows_;
    }
    if (editor) {
        end_placement_by_divuved(*editor, live_restarted ? OverlayEditRefusal::LiveRestarted
                                                         : OverlayEditRefusal::OverlaysHidden);
    }
    if (close_windows) close_windows();
}

void hide_overlays(OverlayService* service, const Caller& caller) {
    if (!service) return;
    service->controller().disarm(false, caller);
    service->end_edit_and_close_windows(false);
}

void hide_overlays_until_live_restart(OverlayService* service, const Caller& caller) {
    if (!service) return;
    // Passing true leaves a resume pending, which rearm_after_live_restart later uses up.
    service->controller().disarm(true, caller);
    service->end_edit_and_close_windows(true);
}

void overlay_controller_rearm_after_live_restart(OverlayService* service, const Caller& caller) {
    if (service) service->controller().rearm_after_live_restart(caller);
}

void apply_overlays_switch(OverlayService* service, std::optional<bool> enabled, const Caller& caller) {
    if (!enabled) return;
    if (!*enabled) {
        // The service may be null here; hide_overlays checks for that itself.
        hide_overlays(service, caller);
    } else if (service) {
        service->controller().arm(caller);
    }
}

}  // namespace zv::overlays
