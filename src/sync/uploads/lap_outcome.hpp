#pragma once

// What becomes of a lap whose upload failed, and whether the laps phase may
// go on: laps the cloud asks to wait are parked, interrupted uploads are
// tallied and cooled down, a backfill hold is recorded, server pauses and
// client-version demands stop the phase, ordinary failures spend the lap's
// error budget and permanent refusals spend it all at once. Failures that
// only say "wait" never touch the budget.

#include "core/async.hpp"
#include "core/operations.hpp"
#include "storage/local_database.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/service.hpp"
#include "sync/cycle/sync_control.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zv::sync {

enum class LapPhaseStep : std::uint8_t { go_on, stop };

// What the laps phase runs under besides the service and its tally.
struct LapPhaseContext {
    // The sign-in generation the cycle started under; none outside a pinned cycle.
    std::optional<std::uint64_t> pinned_epoch;
    // The operation the front end follows, when the cycle carries one.
    core::OperationHandle operation;
    // Sends the operation's progress to the front end after a failed lap.
    OperationAnnouncer announce;
};

// Decides the lap's fate after `error`. Database failures are logged and
// answered as if the write had succeeded.
core::async::Task<LapPhaseStep> handle_lap_outcome(SyncService& service, const LapUploadRecord& lap, SyncError error,
                                                   CycleOutcome& outcome, const LapPhaseContext& context);

// Keeps a waiting lap out of the uploads for `seconds` without touching its
// error budget. Logs its own failure.
core::async::Task<void> park_lap(const storage::LocalDatabase& database, std::string lap_id, std::uint64_t seconds);

// Every lap of the session still waiting for upload spends its whole error
// budget with the error's short reason, also as a permanent refusal when
// `rejected`. Logs its own failure.
core::async::Task<void> force_session_laps_stuck(const storage::LocalDatabase& database, std::string session_id,
                                                 SyncError error, bool rejected);

}  // namespace zv::sync
