#pragma once

// The rows the two upload phases of a sync cycle work through: the sessions
// waiting to be registered in the cloud with their outcome bookkeeping, and
// the waiting laps of the sessions that reached it, with the one guarded
// write that marks an uploaded lap.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/uploads/session_upload_rows.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// Sessions waiting for upload that are ready now (see
// session_upload_ready_clause) and not waiting out a retry time, of `scope`
// (signed out: of every account). Fewest errors first, then newest start,
// then newest creation.
Result<std::vector<SessionUploadRecord>> eligible_upload_sessions(Connection& connection,
                                                                  const std::optional<AccountScope>& scope,
                                                                  const core::Clock& clock = system_clock());

// Whether the cloud accepted the session and it is not removed there; a
// missing session reads false.
Result<bool> session_cloud_accepted(Connection& connection, std::string_view session_id);

// The cloud holds the session: accepted, seen, no restore asked, its error
// count, error and retry time cleared. Rows changed.
Result<int> record_session_reached_cloud(Connection& connection, std::string_view session_id);

// Gives the session's unowned, unbound, still valid corner generations to
// the account. Rows changed.
Result<int> bind_session_corner_generations(Connection& connection, std::string_view session_id,
                                            const AccountScope& scope);

// The session's error count before a failure is recorded; 0 for a missing session.
Result<std::int64_t> session_sync_error_count(Connection& connection, std::string_view session_id);

// Records a failed registration: the short reason, one more error when
// `counted`, and a retry `wait_seconds` from now (SQLite's clock). The count
// afterwards; none when the session is gone.
Result<std::optional<std::int64_t>> record_session_sync_failure(Connection& connection, std::string_view session_id,
                                                                std::string_view reason, bool counted,
                                                                std::int64_t wait_seconds);

// A waiting lap as the pending-lap load found it: the record, or the error of
// a row whose stored data does not read.
struct PendingUploadLap {
    std::string id;
    Result<UploadLapRecord> record;
};

// Waiting laps of `session_ids` that are ready now for `scope`, at most
// `limit`: under the lap error budget, not parked, not tied to a corner
// generation of another account. Fewest errors first, then oldest.
Result<std::vector<PendingUploadLap>> pending_upload_laps(Connection& connection,
                                                          std::span<const std::string> session_ids,
                                                          const AccountScope& scope, std::uint32_t limit,
                                                          const core::Clock& clock = system_clock());

// Spends the whole error budget of a waiting lap whose stored data cannot be
// read, without a permanent refusal. Rows changed.
Result<int> set_aside_unreadable_lap(Connection& connection, std::string_view lap_id, std::string_view reason);

// Whether any lap of the session still waits for upload under the lap
// error budget, parked or not: a session is complete only without one.
Result<bool> session_has_waiting_laps(Connection& connection, std::string_view session_id);
// Whether any lap of the session is not uploaded yet (sync state 0), stuck or
// not: what the History view calls an incomplete upload.
Result<bool> session_has_unsent_laps(Connection& connection, std::string_view session_id);

enum class LapMark : std::uint8_t {
    marked,
    gone,         // no row with the lap's id
    changed,      // the stored lap differs from the uploaded one
    not_marked,   // no longer waiting, tied to a corner generation, or its session removed in the cloud
};

// Whether two readings of a lap carry the same upload content.
using SameUploadedLap = std::function<bool(const UploadLapRecord& stored, const UploadLapRecord& uploaded)>;

// In one transaction: reads the lap again and marks it uploaded only when it
// still equals `uploaded` by `same`, still waits, has no corner generation
// (whose upload marks it itself) and its session is not removed in the cloud.
Result<LapMark> mark_uploaded_lap_synced(Connection& connection, const UploadLapRecord& uploaded,
                                         const SameUploadedLap& same, const core::Clock& clock = system_clock());

}  // namespace zv::storage
