#pragma once

// Sending a processed file's session back to the upload queue: which session
// a telemetry file row stands for, and the restore of a session that was
// removed in the cloud (is_synced 2) to local-only (is_synced 0) together
// with its laps, corners, engineer reports and programme results, re-sealing
// the corner generations of the restored laps.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The session an ibt_files row stands for: its session_id when that session
// exists, else the session of the lap of that id (rows of older versions
// sometimes held a lap id). None when neither gives one or a read fails.
std::optional<std::string> ibt_file_session(Connection& connection, std::string_view file_id);

// What a session carried as removed in the cloud before a restore.
struct SessionDeletionMarks {
    std::set<std::string> laps;                                 // laps at is_synced 2
    std::map<std::string, std::vector<std::string>> corners;  // lap id -> its corners at is_synced 2

    friend bool operator==(const SessionDeletionMarks&, const SessionDeletionMarks&) = default;
};

// Inside the caller's transaction.
Result<SessionDeletionMarks> collect_session_deletion_marks(Connection& connection, std::string_view session_id);

struct CornerSnapshotRestore {
    std::vector<std::string> skipped_laps;  // every lap whose generation could not be re-sealed
    // Of those, the laps that were removed in the cloud before the restore and
    // went back to is_synced 2 with their listed corners.
    std::uint32_t laps_put_back = 0;

    friend bool operator==(const CornerSnapshotRestore&, const CornerSnapshotRestore&) = default;
};

// Re-seals, one savepoint per lap, the generations of the session that were
// invalidated because the cloud removed their source. A lap whose stored data
// can no longer be sealed is skipped (and put back as removed when the marks
// list it); any other failure ends the pass with its error. Inside the
// caller's transaction, which it never commits; `now` stamps the generations.
Result<CornerSnapshotRestore> restore_corner_snapshots_for_resync(Connection& connection,
                                                                  std::string_view session_id, std::string_view now,
                                                                  const SessionDeletionMarks& marks);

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

}  // namespace zv::storage
