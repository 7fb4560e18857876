#pragma once

// The side data of sessions already in the cloud, sent once per sync cycle
// after the laps, in a fixed order: programme session links, track outlines,
// engineer reports, programme results, session corners, then the drain of the
// car setup snapshot queue. Each step checks the cycle's stop flags first; a failure
// of one step is recorded in the tally (its server pause, demanded version
// or refused sign-in then stops the later steps and the rest of the cycle)
// and never ends the phase by itself.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <set>
#include <string>
#include <string_view>

namespace zv::sync {

// Sessions selected for upload in this cycle that did not reach the cloud:
// their children wait for a later cycle.
std::set<std::string> unsettled_session_ids(const CycleOutcome& outcome);

// Merges a step's failure into the tally unless the account changed while the
// step ran: a "not ready" wait lengthened, its signal absorbed, a resulting
// server pause stored on the service, and the failure logged under `label`.
void record_auxiliary_failure(SyncService& service, const AccountPins& pins, CycleOutcome& outcome,
                              std::string_view label, SyncError error);

// The sync cycle's auxiliary step, run with the cycle's pins and tally after
// the laps phase. Returns nothing; its effects are the uploads, the rows they
// mark and what it leaves in the tally.
core::async::Task<void> sync_auxiliary_phase(SyncService& service, AccountPins pins, CycleOutcome& outcome);

}  // namespace zv::sync
