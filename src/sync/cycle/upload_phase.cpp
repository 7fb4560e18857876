/*
 * Turns a raised cancel flag into its outward effects between upload phases and leaves the
 * stopping itself to the caller, who acts on the true result.
 */
#include "sync/cycle/upload_phase.hpp"

#include "core/log_fmt.hpp"

namespace zv::sync {

bool check_cycle_cancelled(SyncService& service, const CycleOutcome& outcome, std::string_view phase,
                           const UploadPhaseContext& context) {
    if (!service.state->control().cancelled()) return false;
    if (context.operation) {
        // Set before announcing, since the announcement reads this same operation and would
        // otherwise carry the earlier phase.
        context.operation->set_phase(core::OperationPhase::cancelled);
        if (context.announce) context.announce(*context.operation);
    }
    core::log::logger<"sync::cycle">()->info("[sync] Cancelled after {}: {} sessions synced, {} sessions failed, {} laps synced",
                                             phase, outcome.sessions_synced, outcome.sessions_failed,
                                             outcome.laps_synced);
    return true;
}

}  // namespace zv::sync
