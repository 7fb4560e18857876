#pragma once

// Passes that walk many laps at once and bring their corner generations back
// in step with the laps' upload state: after a session removed in the cloud
// is restored, after uploaded laps are queued again, and at start-up after
// corners are unlinked from braking zones the cloud refuses. Each lap runs in
// its own savepoint; a lap whose stored data can no longer be sealed is
// skipped with a warning and the pass goes on.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// What a session carried as removed in the cloud before a restore.
struct SessionDeletionMarks {
    std::set<std::string> laps;                                 // laps at is_synced 2
    std::map<std::string, std::vector<std::string>> corners;  // lap id -> its corners at is_synced 2

    friend bool operator==(const SessionDeletionMarks&, const SessionDeletionMarks&) = default;
};

// Inside the caller's transaction; read before the marks are cleared.
Result<SessionDeletionMarks> collect_session_deletion_marks(Connection& connection, std::string_view session_id);

struct CornerSnapshotRestore {
    std::vector<std::string> skipped_laps;  // every lap whose generation could not be re-sealed
    // Of those, the laps that were removed in the cloud before the restore and
    // went back to is_synced 2 with their listed corners.
    std::uint32_t laps_put_back = 0;

    friend bool operator==(const CornerSnapshotRestore&, const CornerSnapshotRestore&) = default;
};

// Makes the session's generations that were invalidated because the cloud
// removed their source pending again under new ids. A lap that cannot be
// re-sealed keeps its invalidated generation and, when the marks list it,
// goes back to is_synced 2 with its listed corners. Inside the caller's
// transaction, which it never commits; `now` stamps the generations.
Result<CornerSnapshotRestore> restore_deleted_corner_snapshots(Connection& connection, std::string_view session_id,
                                                               std::string_view now,
                                                               const SessionDeletionMarks& marks);

// Makes the acknowledged generations of laps waiting for upload (is_synced 0,
// session not removed in the cloud) pending again under new ids. Call it in
// the same transaction, after the laps were set back to 0; it never commits.
// A lap that cannot be re-sealed stays marked as uploaded (it and its waiting
// corners go to is_synced 1) and is listed in the result.
Result<std::vector<std::string>> requeue_acked_corner_snapshots(Connection& connection, std::string_view now);

// Once per start: unlinks waiting corners from braking zones that the zone
// check refuses, re-seals those laps' generations, clears the laps' upload
// errors and queues their sessions again. In a transaction of its own; any
// failure other than a lap that cannot be re-sealed rolls it all back.
// The number of laps queued again.
Result<std::uint32_t> unbind_refused_braking_zones(Connection& connection,
                                                   const core::Clock& clock = system_clock());

// The same pass one page at a time, so that the start does not hold the
// database for all of it: the waiting linked corners among the `page_corners`
// corners after `after_corner` in storage order (rowid), and each of their
// laps whole, in a transaction of their own. `last_corner` is where the next
// page starts (the first page starts after 0); none once no corner is left.
inline constexpr std::int64_t kUnbindPageCorners = 20'000;  // the start's page
struct UnbindBatch {
    std::uint32_t queued = 0;
    std::optional<std::int64_t> last_corner;
};
Result<UnbindBatch> unbind_refused_braking_zones_after(Connection& connection, std::int64_t after_corner,
                                                       std::int64_t page_corners,
                                                       const core::Clock& clock = system_clock());

}  // namespace zv::storage
