/*
 * Builds the live runtime, hands out its status and shuts it down. Readers either try the
 * runtime's lock once or go through the publisher pointer kept beside it, which needs no runtime
 * lock. Shutdown raises the quit flag, then stops the live worker, the analysis worker and the
 * demand owner's thread in that order.
 */
#include "observation/live_service.hpp"

#include <thread>

#include "core/log_fmt.hpp"

namespace zv::observation {

using core::log::logger;

void clear_overlay_live_views() {}

// The live clock copies the clock pointer in the initialiser list, before the body moves it into
// the runtime, so both use the same clock.
LiveService::LiveService(LiveServiceParts parts)
    : source_factory_(std::move(parts.source_factory)),
      live_clock_(std::make_shared<live::MonotonicLiveClock>(parts.clock)) {
    live::LiveRuntimeParts runtime_parts;
    runtime_parts.source_factory = source_factory_;
    runtime_parts.clock = std::move(parts.clock);
    runtime_parts.live_clock = live_clock_;
    runtime_parts.settings = parts.settings;
    runtime_parts.start_thread = std::move(parts.start_thread);
    auto runtime = runtime_.lock();
    *runtime = std::make_unique<live::LiveRuntime>(std::move(runtime_parts));
    publisher_ = (*runtime)->publisher();
}

void LiveService::attach_analysis(std::shared_ptr<kernel::LiveAnalysisWorker> worker) {
    (*runtime_.lock())->set_sink(worker->sink());
    // Assigned outside the runtime's lock and read by analysis() without one, so attaching must be
    // done before other threads use the service.
    analysis_ = std::move(worker);
}

std::optional<live::LiveStatusDto> LiveService::fetch_live_snapshot() {
    auto runtime = runtime_.try_lock();
    if (!runtime || runtime->poisoned()) return std::nullopt;
    return (**runtime)->current_live_snapshot();
}

live::LiveStatusDto LiveService::published_live_snapshot() const { return *published_live_status(); }

live::SharedStatus LiveService::published_live_status() const {
    return publisher_->compute_live_lease_cuts(live_clock_->now_us()).status;
}

std::optional<LiveOwnerPermit> LiveService::try_take_owner_permit() {
    bool expected = false;
    // Only the caller that turns the flag from false to true gets the permit. The permit shares
    // the flag, so it can be dropped after the service is gone.
    if (!owner_permit_taken_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return LiveOwnerPermit(owner_permit_taken_);
}

bool LiveService::wait_live_stopped(std::chrono::steady_clock::time_point deadline) {
    clear_overlay_live_views();
    quitting_.store(true, std::memory_order_release);
    const auto lock_by_deadline = [&]() -> std::optional<RuntimeLock::Guard> {
        while (true) {
            // Tried at least once, even with the deadline already past.
            if (auto guard = runtime_.try_lock()) return guard;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::optional<RuntimeLock::Guard> runtime = lock_by_deadline();
    if (!runtime || runtime->poisoned()) return false;
    live::LiveRuntime& live = ***runtime;
    // With a stop deadline of 3 s and 2 s left, this gives up without asking the worker to stop;
    // the quit flag stays set.
    if (live.has_worker() && deadline - std::chrono::steady_clock::now() < live.settings().stop_deadline) return false;
    // A worker still busy at its stop deadline is still reading: not stopped.
    const bool worker_stopped = live.stop_live_worker() != live::StopOutcome::still_busy;
    // The demand owner shares this lock, so it is let go before its thread is joined.
    runtime.reset();
    // The producer is stopped first; the analysis worker then drains what it handed over.
    const bool analysis_stopped = !analysis_ || analysis_->stop();
    const bool owner_stopped = demand_owner_->stop_and_join_thread(deadline);
    // Once the live worker's stop was asked for, the later stops are tried even if it failed; the
    // results meet only here.
    return worker_stopped && analysis_stopped && owner_stopped;
}

bool LiveService::shutdown_live() {
    const bool stopped = wait_live_stopped(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!stopped) logger<"live_host">()->error("Live shutdown incomplete; programme state remains pending");
    return stopped;
}

std::optional<bool> probe_iracing_live(LiveService& service) {
    const std::optional<live::LiveStatusDto> status = service.fetch_live_snapshot();
    if (!status) return std::nullopt;
    if (status->selected_source != core::SimulatorKind::iracing) return false;
    // A stale state still counts as running, as does a simulator that has no session yet.
    switch (status->state.kind) {
        case live::LiveStateKind::waiting_for_session:
        case live::LiveStateKind::active:
        case live::LiveStateKind::stale: return true;
        case live::LiveStateKind::disabled:
        case live::LiveStateKind::waiting_for_simulator:
        case live::LiveStateKind::error: break;
    }
    return false;
}

}  // namespace zv::observation
