#pragma once

// What the backend receives about one lap besides its sample blob: the lap
// record read from its stored row, and the JSON body posted to register it.

#include "storage/uploads/lap_upload_rows.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

// One stored lap as the upload works from it (the 18 columns of its row).
using LapUploadRecord = storage::UploadLapRecord;

// The lap registration body, compact, keys in the backend's fixed order:
// chronology (when present), user_id, session_id, client_id (the local lap
// id), lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, fuel_used,
// summary, braking_zones, sector_times, tire_data, telemetry_url,
// track_coverage_pct, official_lap_time_ms, sim_clean. Absent values are
// left out, never sent as null. The lap's own floats go as their shortest
// 32-bit text; the analysis records inside (summary, zones, sectors, tyres)
// go as their upload values: keys in ascending byte order, floats widened.
// The coverage is clamped to 0..1, and an official time is sent only under
// an hour and above 0. `telemetry_url` names the stored sample blob.
std::string lap_upload_body(const LapUploadRecord& lap, std::string_view user_id,
                            std::optional<std::string_view> telemetry_url);

}  // namespace zv::sync
