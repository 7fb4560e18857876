#pragma once

// A lap that carries a corner generation goes to the cloud together with it:
// the cloud's current generation of the lap is learnt and bound, the lap is
// registered with its generation attached, the lap's compressed telemetry is
// put as the generation object when the cloud asks for it, the generation is
// committed, and the lap, its waiting corners and the generation are marked
// uploaded in one local transaction. A generation the cloud can no longer
// finish is replaced once (re-staged, or rolled over to the id the cloud
// names), and the upload runs again without that recovery.
//
// Every local change is guarded against the row it started from, and no
// database lock is held across a request: a re-analysis, a deletion or an
// account switch in between turns the change into Cancelled, not a wrong write.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "sync/account/auth.hpp"
#include "sync/uploads/corner_generation_exchange.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kPutFailedError = "corner_generation_put_failed";

// true: registered and acknowledged here (the lap counts as uploaded);
// false: the lap has no generation. Cancelled also means that the lap's
// generation cannot go up now (not pending, owned elsewhere, changed).
core::async::Task<std::expected<bool, SyncError>> upload_corner_generation(SyncService& service, std::string lap_id,
                                                                           GenerationBudget budget,
                                                                           bool allow_recovery);

// Commits the generation of `row` (its object uploaded or already present);
// the reply must be the completed generation of this identity.
core::async::Task<std::expected<void, SyncError>> commit_corner_generation(SyncService& service,
                                                                           const GenerationBudget& budget,
                                                                           const storage::CornerSnapshotRow& row);

// Marks the lap, its waiting corners and the generation uploaded; Cancelled
// when the row or the lap changed, or the budget ran out before the commit.
core::async::Task<std::expected<bool, SyncError>> acknowledge_corner_generation(SyncService& service,
                                                                                const GenerationBudget& budget,
                                                                                const storage::CornerSnapshotRow& row);

// Asks the cloud to fence the row's missing generation and name its
// replacement, moves the row to it, and uploads the lap once more without
// recovery. An object that turns out present is committed and acknowledged.
core::async::Task<std::expected<bool, SyncError>> roll_over_missing_generation(SyncService& service,
                                                                               std::string lap_id,
                                                                               GenerationBudget budget,
                                                                               storage::CornerSnapshotRow row);

// The laps phase's entry: the budget of one lap's upload taken now.
core::async::Task<std::expected<bool, SyncError>> upload_lap_corner_generation(SyncService& service,
                                                                               const AccountPins& pins,
                                                                               const LapUploadRecord& lap,
                                                                               core::MonotonicTime deadline);

}  // namespace zv::sync
