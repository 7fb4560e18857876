#pragma once

// One processed lap made ready to store, outside the database lock: samples
// sorted and placed, the compressed blob with its digests, the JSON texts of
// its analysis, its corner and straight rows, and a fresh lap id. The batch
// store only binds these values.

#include "storage/lap_corner_rows.hpp"
#include "storage/processing_error.hpp"
#include "storage/sample_blob.hpp"
#include "telemetry/processed.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::storage {

struct PreparedLap {
    std::string id;
    CompressedTelemetryBlob blob;
    std::string summary_json;
    std::string braking_zones_json;
    std::optional<std::string> sector_times_json;
    std::optional<std::string> tire_data_json;
    std::vector<LapCornerRow> corner_rows;
    telemetry::ProcessedLapFacts lap_facts;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool is_valid = false;
};

std::expected<PreparedLap, ProcessedSessionError> prepare_lap(const telemetry::ProcessedLap& lap,
                                                              const telemetry::TrackMapPlacement& track_map,
                                                              double sample_rate_hz);

// The JSON array text of a lap's samples as the blob holds it (before
// compression), or the lap-too-large error when it passes the sample or text
// limits.
std::expected<std::string, ProcessedSessionError> encode_lap_samples(const telemetry::ProcessedLap& lap,
                                                                     const telemetry::TrackMapPlacement& track_map,
                                                                     double sample_rate_hz);

}  // namespace zv::storage
