#pragma once

// Sending data back to the upload queue: an uploaded session with all that
// belongs to it, laps that used up their error budget, and, for a processed
// file, the restore of a session that was removed in the cloud (is_synced 2)
// to local-only (is_synced 0) together with its laps, corners, engineer
// reports and programme results, re-sealing the corner generations of the
// restored laps. Nothing here queues a row that is at 2 except that restore.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/uploads/corner_snapshot_passes.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zv::storage {

// The session an ibt_files row stands for: its session_id when that session
// exists, else the session of the lap of that id (rows of older versions
// sometimes held a lap id). None when neither gives one or a read fails.
std::optional<std::string> ibt_file_session(Connection& connection, std::string_view file_id);

struct SessionResyncRestore {
    std::uint32_t laps_restored = 0;     // laps moved from 2 to 0
    std::uint32_t sessions_restored = 0;  // 1 when the session itself was at 2
    CornerSnapshotRestore snapshots;
};

// In one transaction: the session, its laps (with their upload errors
// cleared), corners, engineer reports and programme results go from 2 to 0,
// the session asks the cloud to restore it, and the corner generations of the
// restored laps are re-sealed. Rows not at 2 are left alone. Any failure
// rolls everything back.
Result<SessionResyncRestore> restore_session_for_resync(Connection& connection, std::string_view session_id,
                                                        std::string_view now);

// In one transaction: an uploaded session (is_synced 1) goes back to waiting
// with its uploaded laps, corners, engineer reports and programme results;
// its waiting laps lose their upload errors (not their parking); acknowledged
// corner generations of waiting laps become pending again. False, changing
// nothing, for a session that is missing, still waiting or removed in the
// cloud. Any failure rolls everything back.
Result<bool> requeue_session_upload(Connection& connection, std::string_view session_id);

// Laps that used up their error budget and were not rejected by the backend
// get their errors and parking cleared, and uploaded sessions of the scope
// that now hold waiting laps go back to waiting. `ids` narrows both to those
// sessions (an empty list does nothing); without a scope every account's
// laps are reset. Laps of sessions removed in the cloud are left alone.
// Returns the laps reset.
Result<std::uint32_t> reset_stuck_lap_uploads(Connection& connection,
                                              const std::optional<std::vector<std::string>>& ids,
                                              const std::optional<AccountScope>& scope);

}  // namespace zv::storage
