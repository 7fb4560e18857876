/*
 * Checks a companion record as a whole and writes it as one JSON object. Both functions build on
 * the per-record code for laps and corners: validation adds the counts, completeness flags and
 * uniqueness that no single record can show, and writing nests each record's text in an array.
 * They are independent of each other, so the writer also serialises a record the validator
 * rejects.
 */
#include "telemetry/historical_companion.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace zv::telemetry {

namespace {

bool corner_table_is_consistent(const HistoricalCompanionDto& c) {
    if (c.corners_complete) return c.dropped_corners == 0;
    // An incomplete table with nothing dropped passes only at the row cap: 64 rows with
    // dropped_corners 0 are accepted, 10 rows with 0 are not.
    return c.dropped_corners > 0 || c.corners.size() == kMaxCompanionCorners;
}

}  // namespace

bool validate_historical_companion(const HistoricalCompanionDto& c) {
    if (c.schema_version != 1 || c.session_id == core::Uuid{} || c.lap_id == core::Uuid{}) return false;
    if (c.laps.size() > kMaxCompanionLaps || c.corners.size() > kMaxCompanionCorners) return false;
    if (c.total_laps > kMaxCompanionTotalLaps) return false;
    // Ties the row count to the total: 250 laps need exactly 100 rows and a false inventory flag,
    // 30 laps need 30 rows and a true one.
    if (c.laps.size() != std::min<std::uint64_t>(c.total_laps, kMaxCompanionLaps)) return false;
    if (c.inventory_complete != (c.total_laps <= kMaxCompanionLaps)) return false;
    if (c.dropped_corners > kMaxCompanionDroppedCorners || !corner_table_is_consistent(c)) return false;
    std::set<core::Uuid> lap_ids;
    for (const auto& lap : c.laps) {
        if (!lap_ids.insert(lap.lap_id).second || !validate_historical_lap_dto(lap)) return false;
    }
    // With total_laps 0 the set is empty, so this lookup also rejects an empty inventory.
    if (!lap_ids.contains(c.lap_id)) return false;
    // The views point into c.corners, which must stay unchanged while the set lives.
    std::set<std::string_view> row_ids;
    for (const auto& corner : c.corners) {
        if (!row_ids.insert(corner.row_id).second || !validate_historical_corner_dto(corner)) return false;
    }
    return true;
}

// The digest is taken over this text, so moving a key or changing a number's format changes the
// digest of equal data.
std::string write_canonical_companion(const HistoricalCompanionDto& c) {
    std::string out;
    out.reserve(256 + c.laps.size() * 512 + c.corners.size() * 256);
    bool first = true;
    out.push_back('{');
    core::append_json_key(out, first, "schemaVersion");
    out += std::to_string(c.schema_version);
    core::append_json_key(out, first, "sessionId");
    core::append_json_string(out, c.session_id.to_string());
    core::append_json_key(out, first, "lapId");
    core::append_json_string(out, c.lap_id.to_string());
    core::append_json_key(out, first, "sim");
    core::append_json_string(out, core::simulator_kind_text(c.sim));
    core::append_json_key(out, first, "inventoryComplete");
    out += c.inventory_complete ? "true" : "false";
    core::append_json_key(out, first, "totalLaps");
    out += std::to_string(c.total_laps);
    core::append_json_key(out, first, "cornersComplete");
    out += c.corners_complete ? "true" : "false";
    if (c.dropped_corners != 0) {
        core::append_json_key(out, first, "droppedCorners");
        out += std::to_string(c.dropped_corners);
    }
    core::append_json_key(out, first, "laps");
    out.push_back('[');
    for (std::size_t i = 0; i < c.laps.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_historical_lap_json(out, c.laps[i]);
    }
    out.push_back(']');
    core::append_json_key(out, first, "corners");
    out.push_back('[');
    for (std::size_t i = 0; i < c.corners.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_historical_corner_json(out, c.corners[i]);
    }
    out += "]}";
    return out;
}

}  // namespace zv::telemetry
