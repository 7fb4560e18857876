#include "storage/requeue.hpp"

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "storage/corner_generations.hpp"
#include "storage/corner_snapshot_payload.hpp"
#include "storage/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"
#include "storage/internal/id_list.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/internal/try.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

constexpr std::string_view kFileSession = "SELECT session_id FROM ibt_files WHERE id = ?1";
constexpr std::string_view kSessionExists = "SELECT COUNT(*) > 0 FROM sessions WHERE id = ?1";
constexpr std::string_view kLapSession = "SELECT session_id FROM laps WHERE id = ?1";

constexpr std::string_view kRemovedLaps = "SELECT id FROM laps WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRemovedCorners =
    "SELECT lap_id,id FROM session_corners WHERE session_id=?1 AND is_synced=2 AND lap_id IS NOT NULL";

constexpr std::string_view kRestoreLaps =
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = ?1 AND is_synced = 2";
constexpr std::string_view kRestoreSession =
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0, cloud_restore_requested = 1, sync_error_count = 0, "
    "last_sync_error = NULL, sync_retry_after = NULL WHERE id = ?1 AND is_synced = 2";
constexpr std::string_view kClearSessionRetry = "UPDATE sessions SET sync_retry_after = NULL WHERE id = ?1";
constexpr std::string_view kRestoreCorners = "UPDATE session_corners SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreReports = "UPDATE engineer_reports SET is_synced=0 WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRestoreProgramResults =
    "UPDATE program_results SET is_synced=0 WHERE session_id=?1 AND is_synced=2";

constexpr std::string_view kDeletedGenerations =
    "SELECT lap_id FROM corner_snapshots WHERE session_id=?1 AND state='invalidated' AND invalidation_reason='deleted'";
constexpr std::string_view kReopenGeneration =
    "UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', invalidation_reason = NULL, "
    "expected_generation_id = NULL, expected_head_bound = 0, updated_at = ?2 WHERE lap_id = ?3";
constexpr std::string_view kPutLapBack = "UPDATE laps SET is_synced=2 WHERE id=?1";
constexpr std::string_view kPutCornerBack = "UPDATE session_corners SET is_synced=2 WHERE id=?1 AND is_synced=0";

constexpr std::string_view kRequeueSession =
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0 WHERE id = ?1 AND is_synced = 1";
// The uploaded laps first, then those still waiting with failures; parking stays.
constexpr std::string_view kRequeueSessionRows[] = {
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL "
    "WHERE session_id = ?1 AND is_synced = 0 AND COALESCE(sync_error_count, 0) > 0",
    "UPDATE session_corners SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE engineer_reports SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
    "UPDATE program_results SET is_synced = 0 WHERE session_id = ?1 AND is_synced = 1",
};

constexpr std::string_view kStuckLapsAmongIds = " AND laps.session_id IN (SELECT value FROM json_each(:ids))";
constexpr std::string_view kStuckSessionsAmongIds = " AND sessions.id IN (SELECT value FROM json_each(:ids))";

constexpr std::string_view kOpenLapFrame = "SAVEPOINT corner_snapshot_lap";
constexpr std::string_view kCloseLapFrame = "RELEASE corner_snapshot_lap";
constexpr std::string_view kUndoLapFrame = "ROLLBACK TO corner_snapshot_lap; RELEASE corner_snapshot_lap";

// Data of this one lap that cannot be sealed costs only the lap; anything
// else (SQLite failures, out-of-range integers) ends the pass.
bool skippable(const DatabaseError& error) {
    const OtherError* other = error.other_error();
    return other != nullptr &&
           (other->kind == OtherErrorKind::wrong_column_type || other->kind == OtherErrorKind::invalid_data);
}

template <class T>
T or_nullopt_on_error(Result<T> value) {
    return value ? std::move(*value) : T{};
}

Result<void> reopen_and_seal(Connection& connection, std::string_view lap_id, std::string_view now) {
    auto build = build_corner_snapshot(connection, lap_id);
    if (!build) return std::unexpected(build.error());
    if (build->deleted) {
        return std::unexpected(DatabaseError::invalid_data("the lap, its session or a corner is removed in the cloud"));
    }
    ZV_STORAGE_TRY(connection.execute(kReopenGeneration, core::new_uuid_v4().to_string(), now, lap_id));
    // The generation is pending again, so the seal writes only when the stored texts moved on.
    return seal_corner_snapshot(connection, lap_id, now);
}

Result<std::uint32_t> changed_rows(Connection& connection, std::string_view sql, std::string_view session_id) {
    auto changed = connection.execute(sql, session_id);
    if (!changed) return std::unexpected(changed.error());
    return static_cast<std::uint32_t>(*changed);
}

}  // namespace

std::optional<std::string> ibt_file_session(Connection& connection, std::string_view file_id) {
    const auto linked =
        or_nullopt_on_error(connection.query_optional<std::optional<std::string>>(kFileSession, file_id));
    if (!linked || !*linked) return std::nullopt;
    const std::string& id = **linked;
    auto exists = connection.query_value<bool>(kSessionExists, id);
    if (!exists) return std::nullopt;
    if (*exists) return id;
    const auto of_lap = or_nullopt_on_error(connection.query_optional<std::string>(kLapSession, id));
    return of_lap;
}

Result<SessionDeletionMarks> collect_session_deletion_marks(Connection& connection, std::string_view session_id) {
    SessionDeletionMarks marks;
    {
        auto stmt = connection.prepare(kRemovedLaps);
        if (!stmt) return std::unexpected(stmt.error());
        ZV_STORAGE_TRY(stmt->bind_all(session_id));
        auto ids = read_text_column(*stmt);
        if (!ids) return std::unexpected(ids.error());
        marks.laps.insert(ids->begin(), ids->end());
    }
    auto stmt = connection.prepare(kRemovedCorners);
    if (!stmt) return std::unexpected(stmt.error());
    ZV_STORAGE_TRY(stmt->bind_all(session_id));
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) return marks;
        std::string lap_id;
        std::string corner_id;
        RowReader r(*stmt);
        r.read(0, lap_id);
        r.read(1, corner_id);
        if (r.error()) return std::unexpected(*r.error());
        marks.corners[lap_id].push_back(std::move(corner_id));
    }
}

Result<CornerSnapshotRestore> restore_corner_snapshots_for_resync(Connection& connection,
                                                                  std::string_view session_id, std::string_view now,
                                                                  const SessionDeletionMarks& marks) {
    std::vector<std::string> laps;
    {
        auto stmt = connection.prepare(kDeletedGenerations);
        if (!stmt) return std::unexpected(stmt.error());
        ZV_STORAGE_TRY(stmt->bind_all(session_id));
        auto ids = read_text_column(*stmt);
        if (!ids) return std::unexpected(ids.error());
        laps = std::move(*ids);
    }

    CornerSnapshotRestore outcome;
    for (const std::string& lap_id : laps) {
        ZV_STORAGE_TRY(connection.execute_batch(kOpenLapFrame));
        auto sealed = reopen_and_seal(connection, lap_id, now);
        if (sealed) {
            ZV_STORAGE_TRY(connection.execute_batch(kCloseLapFrame));
            continue;
        }
        if (!skippable(sealed.error())) {
            (void)connection.execute_batch(kUndoLapFrame);
            return std::unexpected(sealed.error());
        }
        ZV_STORAGE_TRY(connection.execute_batch(kUndoLapFrame));
        core::log::event(core::log::target("storage::corner_snapshots"), core::log::Level::warn,
                         fmt::format("Corner snapshot could not be re-sealed; skipping this lap and continuing: {}",
                                     sealed.error().text()),
                         {{"lap_id", lap_id}, {"operation", "restore"}});
        if (marks.laps.contains(lap_id)) {
            ZV_STORAGE_TRY(connection.execute(kPutLapBack, lap_id));
            if (const auto corners = marks.corners.find(lap_id); corners != marks.corners.end()) {
                for (const std::string& corner_id : corners->second) {
                    ZV_STORAGE_TRY(connection.execute(kPutCornerBack, corner_id));
                }
            }
            ++outcome.laps_put_back;
        }
        outcome.skipped_laps.push_back(lap_id);
    }
    return outcome;
}

Result<SessionResyncRestore> restore_session_for_resync(Connection& connection, std::string_view session_id,
                                                        std::string_view now) {
    auto tx = Transaction::begin(connection, Transaction::Mode::immediate);
    if (!tx) return std::unexpected(tx.error());
    auto marks = collect_session_deletion_marks(connection, session_id);
    if (!marks) return std::unexpected(marks.error());

    SessionResyncRestore restore;
    auto laps = changed_rows(connection, kRestoreLaps, session_id);
    if (!laps) return std::unexpected(laps.error());
    restore.laps_restored = *laps;
    auto session = changed_rows(connection, kRestoreSession, session_id);
    if (!session) return std::unexpected(session.error());
    restore.sessions_restored = *session;
    // Restored laps upload at once, whatever back-off the session had.
    if (restore.laps_restored > 0) ZV_STORAGE_TRY(connection.execute(kClearSessionRetry, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreCorners, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreReports, session_id));
    ZV_STORAGE_TRY(connection.execute(kRestoreProgramResults, session_id));

    auto snapshots = restore_corner_snapshots_for_resync(connection, session_id, now, *marks);
    if (!snapshots) return std::unexpected(snapshots.error());
    restore.snapshots = std::move(*snapshots);
    ZV_STORAGE_TRY(tx->commit());
    return restore;
}

Result<bool> requeue_session_upload(Connection& connection, std::string_view session_id) {
    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());
    // Moving the session first means one that was not uploaded leaves every row as it was.
    auto moved = connection.execute(kRequeueSession, session_id);
    if (!moved) return std::unexpected(moved.error());
    if (*moved == 0) {
        ZV_STORAGE_TRY(tx->commit());
        return false;
    }
    // The lap statements come before the corner requeue, which picks its laps by is_synced 0.
    for (const std::string_view sql : kRequeueSessionRows) ZV_STORAGE_TRY(connection.execute(sql, session_id));
    // Last, the acknowledged corner generations of the laps now waiting become
    // pending again (the laps it skips are dropped); the pass is one of the
    // corner snapshot passes:
    // ZV_STORAGE_TRY(requeue_acked_corner_snapshots(connection, now_text()));
    ZV_STORAGE_TRY(tx->commit());
    return true;
}

Result<std::uint32_t> reset_stuck_lap_uploads(Connection& connection,
                                              const std::optional<std::vector<std::string>>& ids,
                                              const std::optional<AccountScope>& scope) {
    if (ids && ids->empty()) return 0U;
    std::vector<NamedParam> params = account_scope_params(scope);
    if (ids) params.push_back({":ids", ids_json(*ids)});

    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());
    // A lap of a session removed in the cloud never uploads again, so it is not reset.
    const std::string laps_sql = fmt::format(
        "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL, parked_until = NULL WHERE is_synced = 0 AND "
        "COALESCE(sync_error_count, 0) >= :max AND sync_rejected IS NULL AND {} AND laps.session_id NOT IN "
        "(SELECT id FROM sessions WHERE is_synced = 2){}",
        scoped_session_id_clause("laps.session_id", scope), ids ? kStuckLapsAmongIds : "");
    std::vector<NamedParam> lap_params = params;
    lap_params.push_back({":max", std::int64_t{kLapErrorBudget}});
    auto laps = connection.prepare(laps_sql);
    if (!laps) return std::unexpected(laps.error());
    ZV_STORAGE_TRY(laps->bind_named(lap_params));
    auto reset = laps->run();
    if (!reset) return std::unexpected(reset.error());
    if (*reset > 0) {
        const std::string sessions_sql = fmt::format(
            "UPDATE sessions SET is_synced = 0 WHERE is_synced = 1 AND {}{} AND sessions.id IN "
            "(SELECT DISTINCT session_id FROM laps WHERE is_synced = 0)",
            account_scope_clause("sessions", scope), ids ? kStuckSessionsAmongIds : "");
        auto sessions = connection.prepare(sessions_sql);
        if (!sessions) return std::unexpected(sessions.error());
        ZV_STORAGE_TRY(sessions->bind_named(params));
        ZV_STORAGE_TRY(sessions->run());
    }
    ZV_STORAGE_TRY(tx->commit());
    return static_cast<std::uint32_t>(*reset);
}

}  // namespace zv::storage
