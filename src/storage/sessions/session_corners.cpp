/*
 * Writes the corner rows of a session and carries them through upload. A NULL lap_id marks a
 * template row; the other rows belong to a lap. The pending query picks rows that are ready, and
 * their ids then come back either to be marked as synced or to be refused with a reason. Both
 * updates touch only rows still at is_synced 0. Storing a template opens its own transaction,
 * while inserting lap rows relies on the caller's.
 */
#include "storage/sessions/session_corners.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/internal/json_object_text.hpp"
#include "storage/internal/row_reader.hpp"

#include <algorithm>

namespace zv::storage {

namespace {

// The lap_id condition is what spares the measured rows of the session's laps.
constexpr std::string_view kDeleteTemplateCorners =
    "DELETE FROM session_corners WHERE session_id = ?1 AND lap_id IS NULL";

// Exit speed, lateral g, steering corrections and braking zone stay NULL for a template row; its
// mean exit speed is kept only in metadata_json. is_synced is not listed, so it takes the table's
// default.
constexpr std::string_view kInsertTemplateCorner =
    "INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, "
    "entry_speed, apex_speed, exit_speed, max_lateral_g, steering_corrections, braking_zone_index, metadata_json, "
    "created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, NULL, NULL, ?9, ?10)";

constexpr std::string_view kInsertLapCorner =
    "INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, "
    "entry_speed, apex_speed, exit_speed, max_lateral_g, steering_corrections, braking_zone_index, metadata_json, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// A row qualifies when it is at 0 and unrefused, its session belongs to the account, was accepted
// and is at 0 or 1, and its lap, if it has one, is at 1. A lap still at 0 therefore holds back its
// own corners but not the template rows.
constexpr std::string_view kPendingSessionCorners =
    "SELECT id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, entry_speed, apex_speed, "
    "exit_speed, max_lateral_g, steering_corrections, braking_zone_index, metadata_json, is_synced "
    "FROM session_corners WHERE is_synced = 0 "
    "AND session_corners.session_id IN (SELECT id FROM sessions WHERE owner_user_id = :owner AND "
    "owner_environment = :env) "
    "AND session_corners.sync_rejected IS NULL AND EXISTS (SELECT 1 FROM sessions s WHERE "
    "s.id = session_corners.session_id AND COALESCE(s.cloud_accepted, 0) = 1 AND s.is_synced IN (0, 1)) "
    "AND (session_corners.lap_id IS NULL OR EXISTS (SELECT 1 FROM laps l WHERE l.id = session_corners.lap_id AND "
    "l.session_id = session_corners.session_id AND l.is_synced = 1)) "
    "ORDER BY session_id, created_at, id";

// json_each unpacks one bound JSON array, so the statement needs two parameters however many ids
// there are and no chunking. A refused row drops out of the pending query through sync_rejected.
constexpr std::string_view kRejectSessionCorners =
    "UPDATE session_corners SET sync_rejected = ?2 WHERE id IN (SELECT value FROM json_each(?1)) AND is_synced = 0";

// Keeps every statement below SQLite's limit of bound parameters.
constexpr std::size_t kSyncedChunk = 500;

// Float to double is exact, so widening does not alter the value; an empty value stays empty.
std::optional<double> widened_f32(const std::optional<float>& v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

}  // namespace

Result<std::vector<PendingSessionCorner>> pending_session_corners(Connection& connection, const AccountScope& account) {
    auto stmt = ZV_TRY(connection.prepare(kPendingSessionCorners));
    ZV_TRY(stmt.bind_named(account_scope_params(account)));
    // The indexes follow the select list of kPendingSessionCorners. Its last column, is_synced, is
    // not read, since the query already fixes it at 0.
    return read_rows<PendingSessionCorner>(stmt, [](RowReader& r, PendingSessionCorner& c) {
        double start_dist = 0.0;
        double end_dist = 0.0;
        r.read(0, c.id);
        r.read(1, c.session_id);
        r.read(2, c.lap_id);
        r.read(3, c.corner_index);
        r.read(4, c.corner_type);
        r.read(5, start_dist);
        r.read(6, end_dist);
        r.read_f32(7, c.entry_speed);
        r.read_f32(8, c.apex_speed);
        r.read_f32(9, c.exit_speed);
        r.read_f32(10, c.max_lateral_g);
        r.read(11, c.steering_corrections);
        r.read(12, c.braking_zone_index);
        r.read(13, c.metadata_json);
        // The distances are read as doubles into locals and narrowed here, because the record
        // holds 32-bit values.
        c.start_dist = core::json_detail::to_f32(start_dist);
        c.end_dist = core::json_detail::to_f32(end_dist);
    });
}

// An empty list becomes an empty JSON array, which matches no row. A row that was marked as synced
// in the meantime keeps its state.
Result<int> reject_session_corners(Connection& connection, std::span<const std::string> ids, std::string_view reason) {
    core::Json list = core::Json::array();
    for (const auto& id : ids) list.push_back(id);
    return connection.execute(kRejectSessionCorners, core::write_json(list), reason);
}

// Keys are written in alphabetical order. That is why the chain is interrupted for
// linked_corner_index, which belongs between is_template and min_speed_std_dev.
std::string template_corner_metadata(const telemetry::TemplateCorner& c) {
    JsonObjectText object;
    object.real("avg_brake_point_dist", c.brake_point_mean)
        .real("avg_entry_speed", c.entry_speed_mean)
        .real("avg_exit_speed", c.exit_speed_mean)
        .real("avg_max_brake", c.max_brake_mean)
        .real("avg_min_speed", c.min_speed_mean)
        .real("avg_peak_yaw_rate", c.yaw_rate_mean)
        .real("brake_point_std_dev", c.brake_point_std_dev)
        .real("consistency_pct", c.consistency)
        .text("direction", c.direction)
        .boolean("has_yaw_rotation", c.has_rotation)
        .boolean("is_template", true);
    // The key is written in both cases, with null when the corner has no reference.
    if (c.reference_corner_index) {
        object.integer("linked_corner_index", *c.reference_corner_index);
    } else {
        object.null("linked_corner_index");
    }
    return object.real("min_speed_std_dev", c.min_speed_std_dev)
        .integer("template_version", 1)
        .text("zone_classification", c.classification)
        .finish();
}

Result<void> store_session_corners(Connection& connection, std::string_view session_id,
                                   std::span<const telemetry::TemplateCorner> corners, const core::Clock& clock) {
    // The delete and the inserts share one commit, and a failing insert returns before reaching
    // it.
    auto tx = ZV_TRY(Transaction::begin(connection));
    ZV_TRY(connection.execute(kDeleteTemplateCorners, session_id));
    // Read once, so all rows of a template share one creation text; the pending query then orders
    // them among themselves by id, not by corner index.
    const std::string now = now_text(clock);
    for (const telemetry::TemplateCorner& c : corners) {
        // Each row gets a fresh random id, so storing a template again does not keep earlier ids.
        // The mean minimum speed fills the apex_speed column.
        ZV_TRY(connection.execute(kInsertTemplateCorner, core::new_uuid_v4().to_string(), session_id,
                                  static_cast<std::int64_t>(c.index), c.classification,
                                  static_cast<double>(c.mean_start_dist_pct),
                                  static_cast<double>(c.mean_end_dist_pct),
                                  static_cast<double>(c.entry_speed_mean),
                                  static_cast<double>(c.min_speed_mean), template_corner_metadata(c), now));
    }
    return tx.commit();
}

Result<void> insert_lap_corner_rows(Connection& connection, std::string_view session_id, std::string_view lap_id,
                                    std::span<const LapCornerRow> rows, std::string_view created_at) {
    // Stops at the first failing row. Rows inserted before it remain in the open transaction, so
    // undoing them is up to the caller. Ids arrive ready in the rows and are not created here.
    for (const LapCornerRow& row : rows) {
        ZV_TRY(connection.execute(
            kInsertLapCorner, row.id, session_id, lap_id, static_cast<std::int64_t>(row.corner_index),
            row.corner_type, static_cast<double>(row.start_dist), static_cast<double>(row.end_dist),
            widened_f32(row.entry_speed), widened_f32(row.apex_speed), widened_f32(row.exit_speed), widened_f32(row.max_lateral_g),
            row.steering_corrections, row.braking_zone_index, row.metadata_json, created_at));
    }
    return {};
}

Result<void> mark_session_corners_synced(Connection& connection, std::span<const std::string> ids) {
    // 1,200 ids run as three statements of 500, 500 and 200; an empty list runs none.
    for (std::size_t start = 0; start < ids.size(); start += kSyncedChunk) {
        const std::span<const std::string> chunk = ids.subspan(start, std::min(kSyncedChunk, ids.size() - start));
        std::string sql = "UPDATE session_corners SET is_synced = 1 WHERE id IN (";
        // Builds "?1, ?2, ?3" for three ids. Only placeholders enter the SQL text, and numbering
        // restarts at 1 in each chunk.
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (i > 0) sql += ", ";
            sql += '?';
            sql += std::to_string(i + 1);
        }
        // Looser on laps than the pending query: a lap at 0 is accepted here as well as one at 1,
        // but a lap or session at 2 leaves the row unmarked. Skipped rows raise no error.
        sql +=
            ") AND is_synced = 0 "
            "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id=session_corners.session_id AND s.is_synced IN (0,1)) "
            "AND (lap_id IS NULL OR EXISTS (SELECT 1 FROM laps l WHERE l.id=session_corners.lap_id "
            "AND l.session_id=session_corners.session_id AND l.is_synced IN (0,1)))";
        // Prepared anew for each chunk, since the last one may have fewer placeholders.
        auto stmt = ZV_TRY(connection.prepare(sql));
        // The same i + 1 as in the placeholder text, which ties each id to its own parameter.
        for (std::size_t i = 0; i < chunk.size(); ++i) ZV_TRY(stmt.bind(static_cast<int>(i + 1), chunk[i]));
        ZV_TRY(stmt.run());
    }
    return {};
}

}  // namespace zv::storage
