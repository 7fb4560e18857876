#pragma once

// Sending a processed file's session back to the upload queue: who owns a
// session, which session a telemetry file row stands for, and the restore of
// a session that was removed in the cloud (is_synced 2) to local-only
// (is_synced 0) together with its laps, corners, engineer reports and
// programme results, re-sealing the corner generations of the restored laps.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/corner_snapshot_passes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// The owner of one session as seen from an account.
enum class SessionOwnership {
    mine,           // owner and environment both equal the account's
    other_account,  // both set, at least one differs
    not_adopted,    // no owner, or an owner without environment
    not_found,      // no such session
};

// Exact byte comparison of owner and environment; a missing session is not an error.
Result<SessionOwnership> session_owner(Connection& connection, std::string_view session_id,
                                       const AccountScope& scope);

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

}  // namespace zv::storage
