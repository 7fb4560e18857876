/*
 * Holds a paused cycle at a checkpoint until the control's flags say to go on or stop, and keeps
 * the followed operation's phase in step with that.
 */
#include "sync/cycle/sync_control.hpp"

#include "core/log_fmt.hpp"

namespace zv::sync {

namespace {

void show_phase(const core::OperationHandle& operation, const OperationAnnouncer& announce,
                core::OperationPhase phase) {
    // Without a followed operation there is nothing to show; without an announcer the phase is
    // still set.
    if (!operation) return;
    operation->set_phase(phase);
    if (announce) announce(*operation);
}

}  // namespace

core::async::Task<bool> wait_while_sync_paused(core::SyncControl& control, core::OperationHandle operation,
                                               OperationAnnouncer announce,
                                               std::chrono::steady_clock::duration recheck) {
    if (control.cancelled()) co_return false;
    if (!control.paused()) co_return true;
    show_phase(operation, announce, core::OperationPhase::paused);
    bool go_on = true;
    // The flags decide, not the wake-up: a wake that finds the pause still set waits again.
    // Cancellation is read after each wait, so it ends the loop even while the pause stands.
    while (go_on && control.paused()) {
        const bool woken = co_await control.wake().notified_within(recheck);
        if (!woken) core::log::logger<"sync::control">()->debug("[sync-control] Pause timeout, re-checking state");
        go_on = !control.cancelled();
    }
    if (go_on) show_phase(operation, announce, core::OperationPhase::syncing);
    co_return go_on;
}

}  // namespace zv::sync
