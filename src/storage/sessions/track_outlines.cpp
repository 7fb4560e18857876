/*
 * Keeps track outlines in SQLite and follows their upload through two columns, is_synced and
 * sync_rejected. Storing tries an update by layout first and inserts only when no row matched. The
 * pending query hands out outlines with their layout, and the same layout goes back in to mark the
 * row uploaded or to record a refusal. A separate read with size caps returns the texts of a
 * layout held by exactly one row.
 */
#include "storage/sessions/track_outlines.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

// "IS" matches a missing configuration to a missing one, which the unique key
// of the table does not, so storing such a layout twice keeps one row. The
// refusal reason stays only while the outline is the one refused.
constexpr std::string_view kUpdateOutline =
    "UPDATE track_outlines SET points = ?3, bounds = ?4, created_at = ?5, "
    "sync_rejected = CASE WHEN points = ?3 AND bounds = ?4 THEN sync_rejected ELSE NULL END "
    "WHERE track_id = ?1 AND track_config IS ?2";

// is_synced and sync_rejected are not named, so a new row starts with the table's defaults for
// them.
constexpr std::string_view kInsertOutline =
    "INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// EXISTS yields an outline once however many sessions of its layout qualify, where a join would
// repeat it. A NULL cloud_accepted counts as 0 and does not qualify.
constexpr std::string_view kPendingOutlines =
    "SELECT track_id, track_config, points, bounds FROM track_outlines "
    "WHERE is_synced = 0 AND sync_rejected IS NULL AND EXISTS (SELECT 1 FROM sessions s "
    "WHERE s.track_id = track_outlines.track_id "
    "AND COALESCE(s.track_config, '') = COALESCE(track_outlines.track_config, '') "
    "AND COALESCE(s.cloud_accepted, 0) = 1 AND s.is_synced IN (0, 1))";

// NULL matches only NULL here and an empty text only an empty text, which is stricter than the
// pending query, so the configuration must come back exactly as it was read.
constexpr std::string_view kMarkOutlineSynced =
    "UPDATE track_outlines SET is_synced = 1 "
    "WHERE track_id = ?1 AND (track_config = ?2 OR (?2 IS NULL AND track_config IS NULL))";

// The test on is_synced leaves an uploaded row alone: a refusal that arrives after the upload was
// marked changes 0 rows.
constexpr std::string_view kRejectOutline =
    "UPDATE track_outlines SET sync_rejected = ?3 "
    "WHERE track_id = ?1 AND (track_config = ?2 OR (?2 IS NULL AND track_config IS NULL)) AND is_synced = 0";

}  // namespace

Result<std::vector<PendingTrackOutline>> pending_track_outlines(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare(kPendingOutlines));
    // The indexes follow the column order of kPendingOutlines, so the two change together.
    return read_rows<PendingTrackOutline>(stmt, [](RowReader& r, PendingTrackOutline& outline) {
        r.read(0, outline.track_id);
        r.read(1, outline.track_config);
        r.read(2, outline.points);
        r.read(3, outline.bounds);
    });
}

Result<int> mark_track_outline_synced(Connection& connection, std::int32_t track_id,
                                      const std::optional<std::string>& track_config) {
    return connection.execute(kMarkOutlineSynced, track_id, track_config);
}

Result<int> reject_track_outline(Connection& connection, std::int32_t track_id,
                                 const std::optional<std::string>& track_config, std::string_view reason) {
    return connection.execute(kRejectOutline, track_id, track_config, reason);
}

Result<void> store_track_outline(Connection& connection, std::string_view id, std::int32_t track_id,
                                 const std::optional<std::string>& track_config, const TrackOutlineTexts& outline,
                                 std::string_view created_at) {
    // The caller holds the database lock, so nothing can add the row between the two statements.
    auto updated = ZV_TRY(connection.execute(kUpdateOutline, track_id, track_config, outline.points, outline.bounds,
                                             created_at));
    // SQLite counts a matched row as changed even when the new values equal the old ones, so 0
    // means that the layout has no row yet.
    if (updated > 0) return {};
    ZV_TRY(connection.execute(kInsertOutline, id, track_id, track_config, outline.points, outline.bounds, created_at));
    return {};
}

namespace {

// length() of a text counts characters, so the cast to BLOB is what makes the caps count bytes:
// "é" has length 1 but 2 bytes in UTF-8. LIMIT 2 is enough to tell a single row from several.
constexpr std::string_view kReadOutline =
    "SELECT CASE WHEN length(CAST(points AS BLOB))<=8388608 THEN points ELSE NULL END,"
    "CASE WHEN length(CAST(bounds AS BLOB))<=1024 THEN bounds ELSE NULL END "
    "FROM track_outlines WHERE track_id=?1 AND (track_config=?2 OR (?2 IS NULL AND track_config IS NULL)) LIMIT 2";

static_assert(kMaxStoredOutlinePointsBytes == 8388608 && kMaxStoredOutlineBoundsBytes == 1024, "caps in the statement");

}  // namespace

Result<std::optional<StoredTrackOutlineTexts>> read_stored_track_outline_texts(
    Connection& connection, std::int32_t track_id, const std::optional<std::string>& track_config) {
    auto statement = ZV_TRY(connection.prepare(kReadOutline));
    ZV_TRY(statement.bind_all(static_cast<std::int64_t>(track_id), track_config));
    auto row = ZV_TRY(statement.step());
    if (!row) return std::optional<StoredTrackOutlineTexts>{};
    StoredTrackOutlineTexts texts;
    // A NULL column and a column that fails to read both leave the field absent; neither ends the
    // call with an error.
    if (auto points = statement.get<std::optional<std::string>>(0)) texts.points = std::move(*points);
    if (auto bounds = statement.get<std::optional<std::string>>(1)) texts.bounds = std::move(*bounds);
    // The texts are taken out before this step because it moves the statement off their row.
    auto second = ZV_TRY(statement.step());
    if (second) return std::optional<StoredTrackOutlineTexts>{};
    return std::optional<StoredTrackOutlineTexts>(std::move(texts));
}

}  // namespace zv::storage
