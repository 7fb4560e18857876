#pragma once

// One processed lap made ready to store, outside the database lock: samples
// sorted and placed, the compressed blob with its digests, the JSON texts of
// its analysis, its corner and straight rows, and a fresh lap id. The batch
// store only binds these values.

#include "core/async.hpp"
#include "storage/sessions/lap_corner_rows.hpp"
#include "storage/recordings/processing_error.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "telemetry/processed.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// Every lap prepared, in the laps' order. The calling thread prepares laps
// itself; with `helpers`, tasks posted there take laps too, so that up to
// min(laps, hardware threads) threads work at once: deflate is the cost and it
// is bound to a core, so more threads than cores gain nothing, and each
// thread holds one lap's sample text (about 200 bytes a sample). The call
// waits only for laps a helper has already begun, never for a task still
// queued, so it may run on the helpers' own pool (the runtime's blocking pool)
// even when that pool is full. The error is that of the first failing lap in
// lap order, and an exception from a lap is rethrown here; no lap after a
// failed one is begun. When the call returns no lap is being prepared: a
// helper task that starts later finds none left. The track-map functions are
// called from several threads at once.
std::expected<std::vector<PreparedLap>, ProcessedSessionError> prepare_laps(
    std::span<const telemetry::ProcessedLap> laps, const telemetry::TrackMapPlacement& track_map,
    double sample_rate_hz, const std::optional<core::async::Executor>& helpers);

// The JSON array text of a lap's samples as the blob holds it (before
// compression), or the lap-too-large error when it passes the sample or text
// limits.
std::expected<std::string, ProcessedSessionError> encode_lap_samples(const telemetry::ProcessedLap& lap,
                                                                     const telemetry::TrackMapPlacement& track_map,
                                                                     double sample_rate_hz);

}  // namespace zv::storage
