/*
 * Flattens the measured corners and straights of a lap into one list of storage rows. Both loops
 * go through new_row, which appends a row with the fields the two kinds share; each loop then sets
 * what its own kind measures, and optional fields it does not touch stay empty.
 */
#include "storage/sessions/lap_corner_rows.hpp"

#include "core/uuid.hpp"
#include "storage/internal/json_object_text.hpp"

namespace zv::storage {

namespace {

// The reference points into `rows` and is good only until the next append, so callers finish with
// it inside one loop pass.
LapCornerRow& new_row(std::vector<LapCornerRow>& rows, const char* type, std::int32_t index, float start, float end) {
    LapCornerRow& row = rows.emplace_back();
    row.id = core::new_uuid_v4().to_string();
    row.corner_type = type;
    row.corner_index = index;
    row.start_dist = start;
    row.end_dist = end;
    return row;
}

}  // namespace

std::vector<LapCornerRow> build_lap_corner_rows(std::span<const telemetry::LapCorner> corners,
                                                std::span<const telemetry::LapStraight> straights) {
    std::vector<LapCornerRow> rows;
    rows.reserve(corners.size() + straights.size());
    for (const telemetry::LapCorner& c : corners) {
        LapCornerRow& row = new_row(rows, "corner", c.corner_index, c.start_dist_pct, c.end_dist_pct);
        row.entry_speed = c.entry_speed;
        row.apex_speed = c.apex_speed;
        row.exit_speed = c.exit_speed;
        row.max_lateral_g = c.max_lateral_g;
        row.steering_corrections = c.steering_corrections;
        if (c.braking_zone_index) row.braking_zone_index = *c.braking_zone_index;
        // The manifest corner query in local_lap_reads.cpp passes max_lateral_g on only when this
        // object holds "acceleration_unit" once with the text "g"; without the entry the stored
        // value would read as none.
        row.metadata_json = JsonObjectText()
                                .real("abs_activation_pct", c.abs_activation_pct)
                                .text("acceleration_unit", "g")
                                .real("avg_steering", c.avg_steering)
                                .real("duration_secs", c.duration)
                                .real("peak_steering", c.peak_steering)
                                .real("tc_activation_pct", c.tc_activation_pct)
                                .finish();
    }
    for (const telemetry::LapStraight& s : straights) {
        LapCornerRow& row = new_row(rows, "straight", s.straight_index, s.start_dist_pct, s.end_dist_pct);
        row.entry_speed = s.max_speed;
        row.metadata_json =
            JsonObjectText().real("avg_speed", s.avg_speed).real("duration_secs", s.duration).finish();
    }
    return rows;
}

}  // namespace zv::storage
