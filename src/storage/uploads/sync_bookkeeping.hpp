#pragma once

// What waits for upload and what is stuck: the two error budgets, the
// upload-ready conditions of laps and sessions (the sync cycle selects with
// the same texts), the backlog counts, and the small reads and the one write
// of a session's sync state.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// A lap whose error count reaches this is no longer offered for upload.
inline constexpr std::int32_t kLapErrorBudget = 10;
// A session whose own error count reaches this no longer counts as waiting
// unless one of its waiting laps is still under the lap budget.
inline constexpr std::int32_t kSessionErrorBudget = 5;

// SQLite's current Unix time in seconds, the unit of `parked_until` and
// `sync_retry_after`.
inline constexpr std::string_view kUnixNowSql = "CAST(strftime('%s','now') AS INTEGER)";

// On `laps`; needs ":max" and, with a scope, ":owner" and ":env".
std::string lap_upload_ready_clause(const std::optional<AccountScope>& scope);
// On `sessions`; needs ":max" and ":smax".
std::string session_upload_ready_clause();

// ":max" and ":smax" as the conditions expect them.
NamedParam lap_budget_param();
NamedParam session_budget_param();

struct PendingCounts {
    std::uint32_t sessions = 0;
    std::uint32_t laps = 0;
    friend bool operator==(const PendingCounts&, const PendingCounts&) = default;
};

struct SyncBacklogCounts {
    std::uint32_t pending_sessions = 0;
    std::uint32_t pending_laps = 0;
    std::uint32_t stuck_laps = 0;
    std::uint32_t parked_laps = 0;
    std::uint32_t rejected_laps = 0;
    friend bool operator==(const SyncBacklogCounts&, const SyncBacklogCounts&) = default;
};

// The answer of pending_upload_total: either the counts could not be read,
// or whether anything waits and how much.
struct PendingUploads {
    bool readable = false;
    bool anything_waiting = false;
    std::uint32_t total = 0;
    friend bool operator==(const PendingUploads&, const PendingUploads&) = default;
};

// Sessions and laps waiting for upload, for the signed-in account.
Result<PendingCounts> pending_upload_counts(Connection& connection);
// Never fails: a failure is logged and answered as unreadable.
PendingUploads pending_upload_total(Connection& connection);
// Five counts for `scope` (signed out: the whole database); the first
// failing count ends it.
Result<SyncBacklogCounts> sync_backlog_counts(Connection& connection, const std::optional<AccountScope>& scope);
Result<SyncBacklogCounts> active_account_sync_backlog(Connection& connection);

// Any lap of the session ready for upload now, whatever its account.
Result<bool> has_uploadable_laps(Connection& connection, std::string_view session_id);
// 0 -> 1 only; rows changed.
Result<int> mark_session_synced(Connection& connection, std::string_view session_id);
// A missing session is the no-row error in these two.
Result<bool> session_seen_by_cloud(Connection& connection, std::string_view session_id);
Result<std::int32_t> session_sync_state(Connection& connection, std::string_view session_id);
Result<std::vector<std::string>> synced_session_ids(Connection& connection);

// The account's sessions marked synced that still own a lap waiting for
// upload: under `max_errors` failed tries and not parked.
Result<std::vector<std::string>> synced_sessions_with_pending_laps(Connection& connection,
                                                                   const AccountScope& account,
                                                                   std::int64_t max_errors);
// Puts a session back into the upload queue: `only_synced` touches it only
// while it is marked synced (1 -> 0); rows changed.
Result<int> requeue_session(Connection& connection, std::string_view session_id, bool only_synced);

}  // namespace zv::storage
