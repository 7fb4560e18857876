#pragma once

// A lap imported from the telemetry-sharing site as its store keeps it for
// sending to the cloud, and the metadata its file name implies (name, track,
// car, the site's lap id and the lap time), which every cloud reply about
// the save must repeat.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "telemetry/host_failure.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::telemetry {

// The store's `state` column: "prepared", "dispatched", "uncertain".
enum class ImportedSaveState : std::uint8_t { prepared, dispatched, uncertain };

struct ImportedSaveUpload {
    // The owner scope the save was prepared in.
    core::Uuid owner_id;
    std::string environment;
    core::Uuid workspace_id;
    std::string file_name;
    std::string expected_track_name;
    std::optional<std::string> expected_track_config;
    std::optional<std::string> expected_car;
    core::Uuid operation_id;
    core::Uuid anchor_session_id;
    std::uint64_t decoded_size = 0;
    std::string payload;  // gzip bytes, sent as they are
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t sample_count = 0;
    ImportedSaveState state = ImportedSaveState::prepared;
};

struct SaveMetadata {
    std::string name;
    std::string track;
    std::string car;
    std::string garage61_lap_id;
    double lap_time_seconds = 0.0;
    std::optional<std::string> series;
};

// False only when every text is equal byte for byte, the series is absent on
// both sides or equal, and the lap times are equal doubles (a NaN differs
// from everything).
bool save_metadata_differs(const SaveMetadata& a, const SaveMetadata& b);

// Exactly the keys name, track, car, garage61LapId (texts), lapTimeSeconds
// (number) and series (text or null, but present).
std::expected<SaveMetadata, core::JsonError> read_save_metadata(const core::Json& value);

// "…/Garage 61 - <driver> - <car> - <track…> - <m.ss.mmm> - <lap id>.csv":
// the metadata the site's export name carries; invalidData for any other
// name.
std::expected<SaveMetadata, HostFailureKind> parse_garage61_filename(std::string_view file_name);

}  // namespace zv::telemetry
