/*
 * Brings corner generations back in step with laps whose upload state changed: after a session
 * restore, after uploaded laps were queued again, and after corners lose links to refused braking
 * zones. Each pass first collects its lap ids and then takes the laps one by one through
 * run_in_lap_frame, which keeps or undoes a lap's writes with a savepoint. The restore and requeue
 * passes run inside the caller's transaction, while the two unbind passes begin and commit their
 * own. Deletion marks must be collected before a restore clears them, since a lap that fails to
 * re-seal is put back from those marks alone.
 */
#include "storage/uploads/corner_snapshot_passes.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "storage/internal/row_reader.hpp"
#include "telemetry/zone_selection.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

namespace zv::storage {

namespace {

// is_synced is 2 for a row removed in the cloud, 0 for one waiting for upload and 1 for one
// uploaded; the statements below select by these values and move rows between them.
constexpr std::string_view kRemovedLaps = "SELECT id FROM laps WHERE session_id=?1 AND is_synced=2";
constexpr std::string_view kRemovedCorners =
    "SELECT lap_id,id FROM session_corners WHERE session_id=?1 AND is_synced=2 AND lap_id IS NOT NULL";

// A generation invalidated as source_changed is not selected, so a restore leaves it invalidated.
constexpr std::string_view kDeletedGenerations =
    "SELECT lap_id FROM corner_snapshots WHERE session_id=?1 AND state='invalidated' AND invalidation_reason='deleted'";
// The fresh generation_id gives the reopened row a new identity, and clearing the expected head
// leaves it unbound, as a newly sealed generation is. The payload texts stay untouched here; the
// seal that follows compares them with the lap.
constexpr std::string_view kReopenGeneration =
    "UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', invalidation_reason = NULL, "
    "expected_generation_id = NULL, expected_head_bound = 0, updated_at = ?2 WHERE lap_id = ?3";
constexpr std::string_view kPutLapBack = "UPDATE laps SET is_synced=2 WHERE id=?1";
// Touches a corner only while it waits at 0, so a corner already at 1 or 2 keeps its mark.
constexpr std::string_view kPutCornerBack = "UPDATE session_corners SET is_synced=2 WHERE id=?1 AND is_synced=0";

// IS NOT 2 also holds for a session whose is_synced is NULL, where a plain <> 2 would drop its
// laps from the result.
constexpr std::string_view kAckedWaitingLaps =
    "SELECT g.lap_id FROM corner_snapshots g JOIN laps l ON l.id = g.lap_id JOIN sessions s ON s.id = l.session_id "
    "WHERE g.state = 'acked' AND l.is_synced = 0 AND s.is_synced IS NOT 2";
constexpr std::string_view kRequeueGeneration =
    "UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', expected_generation_id = NULL, "
    "expected_head_bound = 0, updated_at = ?2 WHERE lap_id = ?3 AND state = 'acked'";
constexpr std::string_view kKeepLapUploaded = "UPDATE laps SET is_synced=1 WHERE id=?1 AND is_synced=0";
constexpr std::string_view kKeepCornersUploaded =
    "UPDATE session_corners SET is_synced=1 WHERE lap_id=?1 AND is_synced=0";

// The waiting linked corners are gathered once: a subquery per lap took the
// is_synced index and read every waiting corner once per lap (a quarter of an
// hour at start-up for 100,000 laps).
constexpr std::string_view kLapsWithLinkedCorners =
    "SELECT l.id FROM laps l JOIN sessions s ON s.id = l.session_id WHERE l.is_synced = 0 AND s.is_synced IS NOT 2 "
    "AND l.id IN (SELECT c.lap_id FROM session_corners c WHERE c.is_synced = 0 AND c.braking_zone_index IS NOT NULL)";
// The last corner of the next page of corners in storage order: a page is a
// stretch of the table read in sequence, as the whole pass reads it.
constexpr std::string_view kCornerPageEnd =
    "SELECT max(rowid) FROM (SELECT rowid FROM session_corners WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)";
// kLapsWithLinkedCorners for the corners of one page, by their rowid range,
// and the laps by their key (never the is_synced index, which reads them all).
constexpr std::string_view kLapsWithLinkedCornersInPage =
    "SELECT l.id FROM laps l JOIN sessions s ON s.id = l.session_id WHERE +l.is_synced = 0 AND s.is_synced IS NOT 2 "
    "AND l.id IN (SELECT c.lap_id FROM session_corners c WHERE c.rowid > ?1 AND c.rowid <= ?2 "
    "AND +c.is_synced = 0 AND +c.braking_zone_index IS NOT NULL)";
// Anything but text counts as no zones at all.
constexpr std::string_view kLapZones =
    "SELECT CASE WHEN typeof(braking_zones) = 'text' THEN braking_zones END FROM laps WHERE id = ?1";
// An index stored as anything but an integer can never equal a zone number.
constexpr std::string_view kLinkedCorners =
    "SELECT id, CASE WHEN typeof(braking_zone_index) = 'integer' THEN braking_zone_index END FROM session_corners "
    "WHERE lap_id = ?1 AND +is_synced = 0 AND braking_zone_index IS NOT NULL";  // by the lap_id index
constexpr std::string_view kUnlinkCorner = "UPDATE session_corners SET braking_zone_index = NULL WHERE id = ?1";
constexpr std::string_view kClearLapUploadErrors =
    "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL, sync_rejected = NULL, parked_until = NULL "
    "WHERE id = ?1";
// Moves only a session at 1 back to 0: one at 0 is waiting already, and one at 2 was removed in
// the cloud and must not be queued by this pass.
constexpr std::string_view kQueueLapSession =
    "UPDATE sessions SET is_synced = 0 WHERE id = (SELECT session_id FROM laps WHERE id = ?1) AND is_synced = 1";

constexpr std::string_view kOpenLapFrame = "SAVEPOINT corner_snapshot_lap";
constexpr std::string_view kCloseLapFrame = "RELEASE corner_snapshot_lap";
// ROLLBACK TO undoes the writes but leaves the savepoint open in SQLite, so the RELEASE after it
// is needed to close the frame; without it the next lap would open its savepoint nested in this
// one.
constexpr std::string_view kUndoLapFrame = "ROLLBACK TO corner_snapshot_lap; RELEASE corner_snapshot_lap";

const auto& pass_log() { return core::log::logger<"storage::corner_snapshots">(); }

// Data of this one lap that cannot be sealed costs only the lap; anything
// else (SQLite failures, out-of-range integers) ends the pass.
bool unsealable_lap_data(const DatabaseError& error) {
    // An error that carries no OtherError yields null here and therefore ends the pass.
    const OtherError* other = error.other_error();
    return other != nullptr &&
           (other->kind == OtherErrorKind::wrong_column_type || other->kind == OtherErrorKind::invalid_data ||
            other->kind == OtherErrorKind::conversion_failed);
}

// One lap of a pass in the savepoint "corner_snapshot_lap": `steps` either go
// through (released; true) or, when the lap's data cannot be sealed, are
// undone, warned about and followed by `skip_steps` (false). Any other
// failure undoes the lap and ends the pass; the laps before it stay done.
template <class Steps, class SkipSteps>
Result<bool> run_in_lap_frame(Connection& connection, std::string_view lap_id, std::string_view operation,
                              Steps&& steps, SkipSteps&& skip_steps) {
    // The savepoint nests in the transaction already open around the pass, so releasing it commits
    // nothing by itself.
    ZV_TRY(connection.execute_batch(kOpenLapFrame));
    Result<void> done = std::forward<Steps>(steps)();
    if (done) {
        ZV_TRY(connection.execute_batch(kCloseLapFrame));
        return true;
    }
    // The lap's writes are undone here too, but the result of that is dropped so that the caller
    // gets the error that caused it.
    if (!unsealable_lap_data(done.error())) {
        (void)connection.execute_batch(kUndoLapFrame);
        return std::unexpected(std::move(done).error());
    }
    // If the undo itself fails, the pass ends: going on would leave the half-done writes of this
    // lap among those of the others.
    ZV_TRY(connection.execute_batch(kUndoLapFrame));
    core::log::event(pass_log(), core::log::Level::warn,
                     fmt::format("Corner snapshot could not be re-sealed; skipping this lap and continuing: {}",
                                 done.error().text()),
                     {{"lap_id", lap_id}, {"operation", operation}});
    // Runs after the savepoint is gone, so its writes last even though those of the steps were
    // rolled back. A failure in it ends the pass.
    ZV_TRY(std::forward<SkipSteps>(skip_steps)());
    return false;
}

Result<std::vector<std::string>> lap_ids(Connection& connection, std::string_view sql) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    return read_text_column(stmt);
}

Result<std::vector<std::string>> lap_ids(Connection& connection, std::string_view sql, std::string_view session_id) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(session_id));
    return read_text_column(stmt);
}

// Builds the lap's payload and turns a removed source into invalid_data, a kind that
// run_in_lap_frame answers by skipping the lap. Sealing such a lap directly would succeed and
// store an invalidated generation instead.
Result<CornerSnapshotBuild> live_build(Connection& connection, std::string_view lap_id) {
    auto build = ZV_TRY(build_corner_snapshot(connection, lap_id));
    if (build.deleted) {
        return std::unexpected(DatabaseError::invalid_data("the lap, its session or a corner is removed in the cloud"));
    }
    return build;
}

Result<void> reopen_deleted_generation(Connection& connection, std::string_view lap_id, std::string_view now) {
    // Only the check matters here and the build is dropped: a lap with a corner still at is_synced
    // 2, for example, fails before the generation is touched.
    ZV_TRY(live_build(connection, lap_id));
    // Must come before the seal, which would carry the old 'deleted' invalidation over to the new
    // generation if the row still had it.
    ZV_TRY(connection.execute(kReopenGeneration, core::new_uuid_v4().to_string(), now, lap_id));
    // The generation is pending again, so the seal writes only when the stored texts moved on.
    return seal_corner_snapshot(connection, lap_id, now);
}

// Gives an acknowledged generation a new id and the pending state. The seal alone is not enough,
// because it leaves an acknowledged generation that still matches as it is.
Result<void> requeue_acked_generation(Connection& connection, std::string_view lap_id, std::string_view now) {
    auto row = ZV_TRY(load_corner_snapshot(connection, lap_id));
    if (!row) return std::unexpected(DatabaseError::invalid_data("the lap has no corner generation"));
    auto build = ZV_TRY(live_build(connection, lap_id));
    // With an unchanged payload only the id, state and binding are rewritten; with a changed one
    // the seal below replaces the whole generation.
    if (corner_snapshot_matches(*row, build)) {
        ZV_TRY(connection.execute(kRequeueGeneration, core::new_uuid_v4().to_string(), now, lap_id));
        return {};
    }
    return seal_corner_snapshot(connection, lap_id, now);
}

// The lap's waiting corners linked to a zone that the zone check refuses.
Result<std::vector<std::string>> refused_corners(Connection& connection, std::string_view lap_id) {
    auto zones_text = ZV_TRY(connection.query_value<std::optional<std::string>>(kLapZones, lap_id));
    // Zones that are missing, not text or not strict JSON stay null, and the check below gets that
    // null value as the zone list.
    core::Json zones = nullptr;
    if (zones_text) {
        if (auto parsed = core::parse_strict(*zones_text)) zones = std::move(*parsed);
    }
    auto stmt = ZV_TRY(connection.prepare(kLinkedCorners));
    ZV_TRY(stmt.bind_all(lap_id));
    std::vector<std::string> refused;
    while (true) {
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return refused;
        std::string corner_id;
        std::optional<std::int64_t> index;
        RowReader r(stmt);
        r.read(0, corner_id);
        r.read(1, index);
        if (r.error()) return std::unexpected(*r.error());
        // An index stored as the text 'two' reads as NULL through the CASE and is refused without
        // asking the check; an integer such as 3 is refused only if the check rejects it against
        // these zones.
        if (!index || !telemetry::validate_zone_selection(core::Json(*index), zones)) {
            refused.push_back(std::move(corner_id));
        }
    }
}

Result<void> unbind_lap(Connection& connection, std::string_view lap_id, const std::vector<std::string>& corners,
                        bool has_generation, std::string_view now) {
    // The links go first because the seal reads the stored corners: sealed earlier, the new
    // generation would still carry the refused zone numbers.
    for (const std::string& corner_id : corners) ZV_TRY(connection.execute(kUnlinkCorner, corner_id));
    // A lap without a generation does not get one here, since the seal would otherwise create it.
    if (has_generation) ZV_TRY(seal_corner_snapshot(connection, lap_id, now));
    ZV_TRY(connection.execute(kClearLapUploadErrors, lap_id));
    ZV_TRY(connection.execute(kQueueLapSession, lap_id));
    return {};
}

}  // namespace

// Reads the removed laps and the removed corners separately, so the marks can hold corners of a
// lap that is not itself listed as removed. Corners without a lap id are left out, as they could
// not be filed under one.
Result<SessionDeletionMarks> collect_session_deletion_marks(Connection& connection, std::string_view session_id) {
    SessionDeletionMarks marks;
    auto laps = ZV_TRY(lap_ids(connection, kRemovedLaps, session_id));
    marks.laps.insert(laps.begin(), laps.end());

    auto stmt = ZV_TRY(connection.prepare(kRemovedCorners));
    ZV_TRY(stmt.bind_all(session_id));
    while (true) {
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return marks;
        std::string lap_id;
        std::string corner_id;
        RowReader r(stmt);
        r.read(0, lap_id);
        r.read(1, corner_id);
        if (r.error()) return std::unexpected(*r.error());
        marks.corners[lap_id].push_back(std::move(corner_id));
    }
}

Result<CornerSnapshotRestore> restore_deleted_corner_snapshots(Connection& connection, std::string_view session_id,
                                                               std::string_view now,
                                                               const SessionDeletionMarks& marks) {
    // The ids are read out in full before the loop, because re-sealing changes the very columns
    // this query selects by.
    auto laps = ZV_TRY(lap_ids(connection, kDeletedGenerations, session_id));

    CornerSnapshotRestore outcome;
    for (const std::string& lap_id : laps) {
        const auto put_back = [&]() -> Result<void> {
            // A lap that was not removed itself stays as the restore left it; it is still reported
            // as skipped, but not counted in laps_put_back.
            if (!marks.laps.contains(lap_id)) return {};
            ZV_TRY(connection.execute(kPutLapBack, lap_id));
            if (const auto corners = marks.corners.find(lap_id); corners != marks.corners.end()) {
                for (const std::string& corner_id : corners->second) {
                    ZV_TRY(connection.execute(kPutCornerBack, corner_id));
                }
            }
            ++outcome.laps_put_back;
            return {};
        };
        auto resealed = ZV_TRY(run_in_lap_frame(
            connection, lap_id, "restore", [&] { return reopen_deleted_generation(connection, lap_id, now); },
            put_back));
        // Takes in the laps that were put back as well, so laps_put_back can never exceed the
        // length of this list.
        if (!resealed) outcome.skipped_laps.push_back(lap_id);
    }
    return outcome;
}

Result<std::vector<std::string>> requeue_acked_corner_snapshots(Connection& connection, std::string_view now) {
    auto laps = ZV_TRY(lap_ids(connection, kAckedWaitingLaps));

    std::vector<std::string> skipped;
    for (const std::string& lap_id : laps) {
        // Setting the lap back to 1 takes it out of the upload queue, where it would otherwise
        // wait beside a generation that is still acknowledged.
        const auto keep_uploaded = [&]() -> Result<void> {
            ZV_TRY(connection.execute(kKeepLapUploaded, lap_id));
            ZV_TRY(connection.execute(kKeepCornersUploaded, lap_id));
            return {};
        };
        auto requeued = ZV_TRY(run_in_lap_frame(
            connection, lap_id, "requeue", [&] { return requeue_acked_generation(connection, lap_id, now); },
            keep_uploaded));
        if (!requeued) skipped.push_back(lap_id);
    }
    return skipped;
}

namespace {

// Shared by the whole pass and the paged one, both of which pass one timestamp for all laps.
// Returns how many laps were changed, which leaves out laps with no refused corner and laps that
// were skipped.
Result<std::uint32_t> unbind_laps(Connection& connection, std::span<const std::string> laps, const std::string& now) {
    std::uint32_t queued = 0;
    for (const std::string& lap_id : laps) {
        // Runs outside the savepoint, so a failure while reading the corners ends the pass even if
        // only this lap's data is at fault.
        auto corners = ZV_TRY(refused_corners(connection, lap_id));
        if (corners.empty()) continue;
        auto has_generation = ZV_TRY(corner_snapshot_exists(connection, lap_id));

        // Nothing follows a skipped lap: the undo has already restored its links and upload
        // errors, so a later pass will find it again.
        auto unbound = ZV_TRY(run_in_lap_frame(
            connection, lap_id, "unbind_braking_zone",
            [&] { return unbind_lap(connection, lap_id, corners, has_generation, now); },
            []() -> Result<void> { return {}; }));
        if (!unbound) continue;
        core::log::event(pass_log(), core::log::Level::info,
                         "Unlinked corners from braking zones the cloud refuses; the lap uploads again",
                         {{"lap_id", lap_id}, {"corners", static_cast<std::int64_t>(corners.size())}});
        ++queued;
    }
    return queued;
}

}  // namespace

// Lap selection and all changes share one transaction, so the list cannot go stale between the
// query and the loop.
Result<std::uint32_t> unbind_refused_braking_zones(Connection& connection, const core::Clock& clock) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    auto laps = ZV_TRY(lap_ids(connection, kLapsWithLinkedCorners));
    auto queued = ZV_TRY(unbind_laps(connection, laps, now_text(clock)));
    ZV_TRY(tx.commit());
    return queued;
}

Result<UnbindBatch> unbind_refused_braking_zones_after(Connection& connection, std::int64_t after_corner,
                                                       std::int64_t page_corners, const core::Clock& clock) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    UnbindBatch batch;
    // With 50,000 corners at rowids 1 to 50,000 and pages of 20,000, calls after 0, 20,000 and
    // 40,000 return 20,000, 40,000 and 50,000. Gaps between rowids do no harm, as the page counts
    // rows and not numbers.
    batch.last_corner =
        ZV_TRY(connection.query_value<std::optional<std::int64_t>>(kCornerPageEnd, after_corner, page_corners));
    // max() over no rows gives NULL, which marks the end of the table. A page_corners of 0 would
    // give the same answer, so it has to be positive for the walk to advance.
    if (!batch.last_corner) return batch;
    // The range excludes after_corner and includes last_corner, so consecutive pages neither
    // overlap nor leave out a corner between them.
    auto stmt = ZV_TRY(connection.prepare(kLapsWithLinkedCornersInPage));
    ZV_TRY(stmt.bind_all(after_corner, *batch.last_corner));
    auto laps = ZV_TRY(read_text_column(stmt));
    // A lap whose corners reach into the next page is done whole here; the
    // next page finds nothing left on it.
    batch.queued = ZV_TRY(unbind_laps(connection, laps, now_text(clock)));
    ZV_TRY(tx.commit());
    return batch;
}

}  // namespace zv::storage
