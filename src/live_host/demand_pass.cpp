/*
 * Each pass compares the demand flag with whether the runtime has a worker, and acts only where
 * the two differ. One memory lasts for the whole thread loop, so a start made here can be matched
 * by a stop many passes later.
 */
#include "live_host/demand_pass.hpp"

#include <chrono>

#include "core/log_fmt.hpp"
#include "live_host/live_commands.hpp"

namespace zv::live_host {

namespace {

using core::log::logger;

void note_failure(DemandOwnerMemory& memory, std::string_view reason, std::string_view step) {
    // A step that keeps failing for the same reason is logged once, not every second.
    if (memory.last_failure == reason) return;
    core::log::event(logger<"overlays::live_owner::windows_owner">(), core::log::Level::warn,
                     "Live demand owner step failed", {{"reason", reason}, {"step", step}});
    memory.last_failure = std::string(reason);
}

}  // namespace

void run_demand_pass(LiveService& service, DemandOwnerMemory& memory) {
    bool running = false;
    {
        auto runtime = service.runtime().lock();
        if (runtime.poisoned()) return;
        running = (*runtime)->has_worker();
    }
    const bool wanted = service.live_demand()->load(std::memory_order_acquire);
    if (wanted && !running) {
        // A failure leaves started_live as it was, so the next pass tries the same step again.
        if (!apply_live_enabled(service, true)) return note_failure(memory, "start", "Start");
        memory.started_live = true;
    } else if (!wanted && running && memory.started_live) {
        if (!apply_live_enabled(service, false)) return note_failure(memory, "stop", "Stop");
        memory.started_live = false;
    } else {
        // Nothing was attempted, so the last logged reason stays and goes on muting its repeats.
        return;
    }
    memory.last_failure.reset();
}

void run_live_demand_owner(const std::weak_ptr<LiveService>& service, LiveDemandOwner& owner) {
    DemandOwnerMemory memory;
    while (!owner.stop_requested()) {
        if (auto held = service.lock()) {
            run_demand_pass(*held, memory);
        } else {
            return;
        }
        owner.wait(std::chrono::seconds(1));
    }
}

}  // namespace zv::live_host
