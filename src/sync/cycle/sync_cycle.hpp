#pragma once

// One pass of the sync engine over the local database: the signed-in
// account's scope made active, unowned sessions adopted on the cloud's proof,
// sessions with work left queued again, then sessions, laps and the
// auxiliary uploads, the car-setup snapshot queue, the reaction to a refused
// token, the clean-up of objects earlier failures left behind, and one
// summary line. The sync loop runs one at a time and reads the tally.

#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/operations.hpp"
#include "sync/account/auth.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>

namespace zv::sync {

// Fails only when nobody is signed in, the account scope cannot be set, or
// the session selection or the laps phase fail; work done before stays.
// `operation` is the one the front end follows, null without one; `emit`
// tells the front end about it.
core::async::Task<std::expected<CycleOutcome, SyncError>> run_sync_cycle(SyncService& service, AccountPins pins,
                                                                         core::OperationHandle operation,
                                                                         core::EventEmitter emit);

}  // namespace zv::sync
