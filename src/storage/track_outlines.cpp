#include "storage/track_outlines.hpp"

namespace zv::storage {

namespace {

// "IS" matches a missing configuration to a missing one, which the unique key
// of the table does not, so storing such a layout twice keeps one row. The
// refusal reason stays only while the outline is the one refused.
constexpr std::string_view kUpdateOutline =
    "UPDATE track_outlines SET points = ?3, bounds = ?4, created_at = ?5, "
    "sync_rejected = CASE WHEN points = ?3 AND bounds = ?4 THEN sync_rejected ELSE NULL END "
    "WHERE track_id = ?1 AND track_config IS ?2";

constexpr std::string_view kInsertOutline =
    "INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

Result<void> store_track_outline(Connection& connection, std::string_view id, std::int32_t track_id,
                                 const std::optional<std::string>& track_config, const TrackOutlineTexts& outline,
                                 std::string_view created_at) {
    // The caller holds the database lock, so nothing can add the row between the two statements.
    auto updated = connection.execute(kUpdateOutline, track_id, track_config, outline.points, outline.bounds,
                                      created_at);
    if (!updated) return std::unexpected(updated.error());
    if (*updated > 0) return {};
    auto inserted =
        connection.execute(kInsertOutline, id, track_id, track_config, outline.points, outline.bounds, created_at);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

}  // namespace zv::storage
