#pragma once

// The first upload phase of a sync cycle: the account's sessions that wait
// for the cloud are registered one after another, at most five a cycle. A
// session the cloud accepts is recorded as accepted and joins the tally's
// `reached_cloud`, so that the laps phase takes its laps; one the cloud says
// it deleted is tombstoned here; a failed one gets its error count and a
// time before which it is not tried again. Server-directed waits, a demanded
// client version, a lost token and the user's cancel stop the phase and
// leave the session as it was.

#include "core/async.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/uploads/lap_outcome.hpp"
#include "sync/service.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync/sync_error.hpp"
#include "sync/cycle/upload_phase.hpp"

#include <cstdint>
#include <expected>

namespace zv::sync {

inline constexpr std::uint32_t kSessionsPerCycle = 5;
// The retry wait after a failure that does not count against the session.
inline constexpr std::int64_t kUncountedSessionRetrySeconds = 120;

// Whether the phase goes on after one item: the same answer the lap outcome gives.
using PhaseStep = LapPhaseStep;

// Seconds before a failed session is tried again: a counted failure waits
// 60 s doubled per earlier failure (`count_before`, negative read as 0), at
// most an hour; an uncounted one 120 s.
std::int64_t session_retry_wait(std::int64_t count_before, bool counted);

// One session: register it, then record what the cloud answered. Never fails:
// every failure is recorded and turned into "go on" or "stop".
core::async::Task<PhaseStep> sync_one_session(SyncService& service, SessionUploadRecord record, CycleOutcome& outcome,
                                              const UploadPhaseContext& context);

// The phase as the cycle runs it: selects the waiting sessions of the tally's
// account (signed out: of every account) into `selected_sessions`, holds back
// those the server's backfill hold covers, and syncs up to five. Only a
// failed selection is an error (Database), and it ends the cycle.
core::async::Task<std::expected<void, SyncError>> run_sessions_phase(SyncService& service, CycleOutcome& outcome,
                                                                     const UploadPhaseContext& context);

}  // namespace zv::sync
