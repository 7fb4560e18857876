#pragma once

// What the sync cycle hands to each of its upload phases besides the service
// and its tally: the account pins of the cycle, the operation the front end
// follows, and the ways out to the front end. Also the cancellation check the
// cycle makes after the sessions phase and after the laps phase.

#include "core/event_emitter.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/operations.hpp"
#include "sync/account/auth.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/uploads/lap_outcome.hpp"
#include "sync/service.hpp"
#include "sync/cycle/sync_control.hpp"

#include <functional>
#include <string_view>

namespace zv::sync {

// Sends one event to every window of the front end; empty when the cycle
// runs without an application (nothing is then sent).
using FrontEndEvents = core::EventEmitter;

// The phases only read it; the cycle builds it once.
struct UploadPhaseContext {
    // The cycle's pins: the sign-in generation it started under.
    AccountPins pins;
    // The operation the front end follows (a process-then-sync run), or none.
    core::OperationHandle operation;
    // Announces the operation's progress ("ibt:progress").
    OperationAnnouncer announce;
    FrontEndEvents events;

    // Sends the followed operation's progress, when there is one.
    void announce_progress() const {
        if (operation && announce) announce(*operation);
    }
    // What the lap outcome handling needs of it.
    LapPhaseContext lap_context() const { return {pins.sign_in_generation, operation, announce}; }
};

// The cycle's check after a phase: false while the sync control's cancel
// flag is clear. Otherwise the followed operation is set "cancelled" and
// announced, the tally so far is logged with the phase's name ("sessions",
// "laps"), and true is returned.
bool check_cycle_cancelled(SyncService& service, const CycleOutcome& outcome, std::string_view phase,
                           const UploadPhaseContext& context);

}  // namespace zv::sync
