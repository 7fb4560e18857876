/*
 * Reads and replaces the cached SVG path and the calibration of a track, each kept as one row per
 * track id. Both reads go through track_row, which hands back a statement standing on the row, and
 * then copy the columns by position with read_into. Column positions in the code and the order in
 * the SQL texts must therefore change together. A track without a row gives an empty optional,
 * while a database error travels up through ZV_TRY.
 */
#include "storage/sessions/track_maps.hpp"

#include "core/try.hpp"

#include <string_view>

namespace zv::storage {

namespace {

// Read by position as columns 0 to 3. The upsert below lists svg_hash before path_d, so the two
// orders are not interchangeable.
constexpr std::string_view kReadTrackPath =
    "SELECT path_d, svg_hash, total_length, created_at FROM track_path_cache WHERE track_id = ?1";

// ON CONFLICT needs a unique track_id. An existing row has all its other columns overwritten,
// created_at included, so that time is the one of the latest write.
constexpr std::string_view kUpsertTrackPath =
    "INSERT INTO track_path_cache (track_id, svg_hash, path_d, total_length, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(track_id) DO UPDATE SET svg_hash = excluded.svg_hash, path_d = excluded.path_d, "
    "total_length = excluded.total_length, created_at = excluded.created_at";

// Column 0 is the hash, 1 to 9 are the real numbers and 10 is the creation time; the read function
// depends on this layout.
constexpr std::string_view kReadTrackCalibration =
    "SELECT svg_hash, svg_min_x, svg_max_x, svg_min_y, svg_max_y, gps_min_lat, gps_max_lat, "
    "gps_min_lon, gps_max_lon, rotation, created_at FROM track_calibrations WHERE track_id = ?1";

constexpr std::string_view kUpsertTrackCalibration =
    "INSERT INTO track_calibrations (track_id, svg_hash, svg_min_x, svg_max_x, svg_min_y, svg_max_y, "
    "gps_min_lat, gps_max_lat, gps_min_lon, gps_max_lon, rotation, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(track_id) DO UPDATE SET svg_hash = excluded.svg_hash, "
    "svg_min_x = excluded.svg_min_x, svg_max_x = excluded.svg_max_x, "
    "svg_min_y = excluded.svg_min_y, svg_max_y = excluded.svg_max_y, "
    "gps_min_lat = excluded.gps_min_lat, gps_max_lat = excluded.gps_max_lat, "
    "gps_min_lon = excluded.gps_min_lon, gps_max_lon = excluded.gps_max_lon, "
    "rotation = excluded.rotation, created_at = excluded.created_at";

// The statement stepped onto the track's row; nullopt when there is none.
Result<std::optional<Statement>> track_row(Connection& connection, std::string_view sql, std::int32_t track_id) {
    // A single step is enough, as there is at most one row per track. The statement is moved out
    // while still on that row, so callers read columns without stepping again.
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(track_id));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<Statement>{};
    return std::optional<Statement>(std::move(stmt));
}

// Reads column `column` of the current row into `out`.
template <class T>
Result<void> read_into(const Statement& stmt, int column, T& out) {
    // The type of the target field selects the type that is read. On an error the field keeps its
    // old value.
    auto value = ZV_TRY(stmt.template get<T>(column));
    out = std::move(value);
    return {};
}

}  // namespace

Result<std::optional<TrackPathRow>> read_track_path_row(Connection& connection, std::int32_t track_id) {
    auto stmt = ZV_TRY(track_row(connection, kReadTrackPath, track_id));
    if (!stmt) return std::optional<TrackPathRow>{};
    const Statement& found = *stmt;
    TrackPathRow row;
    ZV_TRY(read_into(found, 0, row.path_d));
    ZV_TRY(read_into(found, 1, row.svg_hash));
    ZV_TRY(read_into(found, 2, row.total_length));
    ZV_TRY(read_into(found, 3, row.created_at));
    return std::optional<TrackPathRow>(std::move(row));
}

Result<void> upsert_track_path_row(Connection& connection, std::int32_t track_id, const TrackPathRow& row) {
    ZV_TRY(connection.execute(kUpsertTrackPath, track_id, row.svg_hash, row.path_d, row.total_length, row.created_at));
    return {};
}

Result<std::optional<TrackCalibrationRow>> read_track_calibration_row(Connection& connection,
                                                                      std::int32_t track_id) {
    auto stmt = ZV_TRY(track_row(connection, kReadTrackCalibration, track_id));
    if (!stmt) return std::optional<TrackCalibrationRow>{};
    const Statement& found = *stmt;
    TrackCalibrationRow row;
    ZV_TRY(read_into(found, 0, row.svg_hash));
    // Lists the fields in the column order of the select. Swapping two entries would still
    // compile, since all are doubles, but would mix up the values.
    double* const reals[] = {&row.svg_min_x,   &row.svg_max_x,   &row.svg_min_y,   &row.svg_max_y,
                             &row.gps_min_lat, &row.gps_max_lat, &row.gps_min_lon, &row.gps_max_lon,
                             &row.rotation};
    // Starts after the hash in column 0. Nine reads take it from 1 to 10, which is then the column
    // of created_at.
    int column = 1;
    for (double* real : reals) ZV_TRY(read_into(found, column++, *real));
    ZV_TRY(read_into(found, column, row.created_at));
    return std::optional<TrackCalibrationRow>(std::move(row));
}

Result<void> upsert_track_calibration_row(Connection& connection, std::int32_t track_id,
                                          const TrackCalibrationRow& row) {
    // The arguments fill ?1 to ?12 in order, with the track id first and the creation time last.
    ZV_TRY(connection.execute(kUpsertTrackCalibration, track_id, row.svg_hash, row.svg_min_x, row.svg_max_x,
                              row.svg_min_y, row.svg_max_y, row.gps_min_lat, row.gps_max_lat,
                              row.gps_min_lon, row.gps_max_lon, row.rotation, row.created_at));
    return {};
}

}  // namespace zv::storage
