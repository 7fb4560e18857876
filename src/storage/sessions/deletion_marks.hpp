#pragma once

// Sessions and laps removed in the cloud stay in the database as tombstones
// (is_synced 2): never uploaded again, left out of history, counts and
// totals, still readable locally. Object-store keys whose deletion failed are
// queued for the sync cycle's orphan pass to retry.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// Reasons the callers record with a queued object key.
inline constexpr std::string_view kOrphanCancelCleanupFailed = "cancel_cleanup_failed";
inline constexpr std::string_view kOrphanPostFailedCleanup = "supabase_post_failed_r2_cleanup";
inline constexpr std::string_view kOrphanDeleteLapFailed = "delete_lap_r2_failed";
inline constexpr std::string_view kOrphanDeleteSessionFailed = "delete_session_r2_failed";

// Marks the session with its laps, corners, engineer reports and programme
// results, and moves its telemetry file rows to "deleted_from_cloud", all
// stamped with one time. Opens no transaction: it stops at the first failure
// and leaves the rollback to the caller's. A missing session changes nothing.
Result<void> mark_session_removed_in_cloud(Connection& connection, std::string_view session_id,
                                           const core::Clock& clock = system_clock());

// The same marks in a transaction of their own: all or nothing.
Result<void> tombstone_session(Connection& connection, std::string_view session_id,
                               const core::Clock& clock = system_clock());

// Marks the lap and its corners and recounts its session's lap total and best
// lap, in one transaction. A missing lap commits without a recount.
Result<void> tombstone_lap(Connection& connection, std::string_view lap_id);

// A session is marked before its cloud delete is sent; until the cloud
// confirms, the mark carries this note (in its last_sync_error, unused on a
// tombstone otherwise) so that a failed cloud delete can be sent again.
inline constexpr std::string_view kCloudDeleteUnconfirmed = "cloud delete unconfirmed";
// An uploaded lap whose cloud copy is gone while its local mark could not be
// made (the account changed in between) carries this note until it is marked.
inline constexpr std::string_view kLapGoneFromCloud = "deleted in the cloud, not yet marked here";

// tombstone_session with the unconfirmed note, in the same transaction.
Result<void> tombstone_session_before_cloud_delete(Connection& connection, std::string_view session_id,
                                                   const core::Clock& clock = system_clock());
// The cloud confirmed the delete: the note goes. A session without it is unchanged.
Result<void> confirm_session_cloud_delete(Connection& connection, std::string_view session_id);
// Whether the session is a tombstone whose cloud delete was never confirmed.
Result<bool> session_cloud_delete_unconfirmed(Connection& connection, std::string_view session_id);

// Notes on an uploaded lap that its cloud copy is gone; other laps are unchanged.
Result<void> note_lap_gone_from_cloud(Connection& connection, std::string_view lap_id);
// Whether the lap carries that note.
Result<bool> lap_gone_from_cloud(Connection& connection, std::string_view lap_id);
// The session of a stored lap; none when the lap is not stored.
Result<std::optional<std::string>> stored_lap_session_id(Connection& connection, std::string_view lap_id);
// The lap's is_synced; no row fails the read.
Result<std::int64_t> stored_lap_sync_state(Connection& connection, std::string_view lap_id);
// Marks every noted lap of the account's sessions deleted (tombstone_lap, one
// lap at a time); the number marked.
Result<std::uint32_t> mark_laps_gone_from_cloud(Connection& connection, const AccountScope& account);

// Rows inserted: 0 when the key is queued already (its first reason and
// retry count stay).
Result<int> enqueue_r2_orphan(Connection& connection, std::string_view object_key, std::string_view user_id,
                              std::string_view reason);

}  // namespace zv::storage
