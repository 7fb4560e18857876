/*
 * Starts and stops the overlay controller and passes hide and arm requests on to it. `start`
 * builds a service only once the controller has started; the free functions accept a null service
 * and then do nothing. Hiding is a disarm, whose flag is true only for the hide that a live
 * restart is to undo through the rearm request.
 */
#include "overlays/app_host.hpp"

namespace zv::overlays {

OverlayService::OverlayService(std::shared_ptr<OverlayController> controller, std::shared_ptr<OverlayPerfCounters> perf)
    : controller_(std::move(controller)), perf_(std::move(perf)) {}

std::expected<std::shared_ptr<OverlayService>, std::string> OverlayService::start(OverlayServiceParts parts) {
    auto controller = OverlayController::start(std::move(parts.controller));
    if (!controller) return std::unexpected(std::move(controller.error()));
    return std::shared_ptr<OverlayService>(
        new OverlayService(std::move(*controller), std::make_shared<OverlayPerfCounters>()));
}

void OverlayService::stop(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Set first, so `stopping()` already reads true while the controller disarms.
    stopping_.store(true, std::memory_order_release);
    controller_->disarm(false);
    // Time spent disarming comes off the timeout: of 500 ms, 120 spent leaves 380, while 700 spent
    // gives -200, raised to 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    controller_->stop(std::max(left, std::chrono::milliseconds(0)));
}

void hide_overlays(OverlayService* service, const Caller& caller) {
    if (service) service->controller().disarm(false, caller);
}

void hide_overlays_until_live_restart(OverlayService* service, const Caller& caller) {
    if (service) service->controller().disarm(true, caller);
}

void overlay_controller_rearm_after_live_restart(OverlayService* service, const Caller& caller) {
    if (service) service->controller().rearm_after_live_restart(caller);
}

void apply_overlays_switch(OverlayService* service, std::optional<bool> enabled, const Caller& caller) {
    if (!enabled) return;
    if (!*enabled) {
        hide_overlays(service, caller);
    } else if (service) {
        service->controller().arm(caller);
    }
}

}  // namespace zv::overlays
