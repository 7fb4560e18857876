#pragma once

// Readers of the stored texts of a lap's tyre snapshots (`tire_data`) and
// sector times (`sector_times`), the counterparts of their writers in
// stint_records.hpp.

#include "core/json.hpp"
#include "telemetry/stint_records.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace zv::telemetry {

// {"sectors":[{"sectorNum":..,"timeMs":..},..]}.
std::expected<LapSectorTimes, core::JsonError> deserialize_sector_times(std::string_view text);

// The array of snapshots. A wheel value written as null (it was not finite)
// reads back as NaN.
std::expected<std::vector<TireSnapshot>, core::JsonError> deserialize_tire_snapshots(std::string_view text);

}  // namespace zv::telemetry
