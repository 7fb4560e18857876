#pragma once

// The payload of a lap's corner generation: the lap's source metadata and its
// detected corners as two compact JSON texts, with the digests of the lap's
// stored telemetry blob. Built from the stored rows with strict type and size
// checks, and written deterministically, so that building unchanged data twice
// gives the same bytes and a stored generation can be compared with a fresh
// build byte for byte.

#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::string_view kCornerSnapshotProtocol = "divuved-corner-snapshot-v1";
// The codec identifier of the payloads (compact JSON, version 1): the `codec`
// column of corner_snapshots accepts nothing else, and every upload of a
// generation names it.
inline constexpr std::string_view kCornerSnapshotCodec = "serde-json-compact-v1";

// Bounds of what a build reads and writes.
inline constexpr std::int64_t kMaxPayloadJsonColumnBytes = 262'144;
inline constexpr std::size_t kMaxPayloadTextBytes = 2'097'152;
inline constexpr std::size_t kMaxSnapshotCorners = 10'000;

// Ok when `text` is a UUID (any version, not nil) in its canonical form:
// lower-case hexadecimal digits in groups of 8-4-4-4-12. Else invalid data.
Result<void> require_canonical_uuid(std::string_view text);

struct TelemetryBlobDigests {
    std::string compressed_sha256;  // of the blob as stored
    std::string decoded_sha256;     // of what it decodes to

    bool operator==(const TelemetryBlobDigests&) const = default;
};

struct CornerSnapshotBuild {
    std::string session_id;
    std::uint32_t analysis_version = 0;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::string source_metadata_json;
    std::string corner_snapshot_json;
    // The lap, its session or one of its corners was removed in the cloud.
    bool deleted = false;

    bool operator==(const CornerSnapshotBuild&) const = default;
};

// Reads the lap, its session and its corners through `connection` (inside
// whatever transaction the caller holds) and builds the payload. Every
// refusal is invalid data; a lap that does not exist gives no row. Cached
// digests and the bytes they were taken of as in telemetry_blob_digests.
Result<CornerSnapshotBuild> build_corner_snapshot(Connection& connection, std::string_view lap_id,
                                                  const std::optional<TelemetryBlobDigests>& cached = std::nullopt,
                                                  std::span<const std::uint8_t> cached_of = {});

// The digests of a stored blob of 1 byte to 8 MiB. Cached digests are taken
// when the blob is byte for byte `cached_of`, the bytes they were taken of
// (a blob the caller has just written), or when their compressed digest is
// the blob's; otherwise the blob is decoded (at most 20 MiB of UTF-8). Any
// refusal is invalid data.
Result<TelemetryBlobDigests> telemetry_blob_digests(std::span<const std::uint8_t> blob,
                                                    const std::optional<TelemetryBlobDigests>& cached,
                                                    std::span<const std::uint8_t> cached_of = {});

// The lap values the source metadata carries, as read.
struct SourceMetadata {
    std::string session_id;
    std::string lap_id;
    std::string sim;
    std::uint32_t analysis_version = 0;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    std::optional<std::uint32_t> official_lap_time_ms;
    std::int64_t is_valid = 0;
    std::int64_t is_out_lap = 0;
    std::int64_t is_in_lap = 0;
    std::optional<double> fuel_used;
    std::optional<double> track_coverage_pct;
    std::optional<std::int64_t> sim_clean;
    std::optional<std::string> chronology_json;
    std::string summary_json;
    std::string braking_zones_json;
    std::optional<std::string> sector_times_json;
    std::optional<std::string> tire_data_json;
};

// One corner row of the lap, as read.
struct SnapshotCorner {
    std::string id;
    std::string session_id;
    std::string lap_id;
    std::int32_t corner_index = 0;
    std::string corner_type;
    double start_dist = 0.0;
    double end_dist = 0.0;
    std::optional<double> entry_speed;
    std::optional<double> apex_speed;
    std::optional<double> exit_speed;
    std::optional<double> max_lateral_g;
    std::optional<std::int32_t> steering_corrections;
    std::optional<std::int32_t> braking_zone_index;
    std::optional<std::string> metadata_json;
};

// The two texts; a text over 2 MiB is invalid data.
Result<std::string> serialize_source_metadata(const SourceMetadata& lap, const TelemetryBlobDigests& digests);
Result<std::string> serialize_corner_rows(std::span<const SnapshotCorner> corners);

// A column that must hold TEXT of valid UTF-8: NULL is invalid data, another
// storage class the wrong column type.
Result<std::string> required_text_column(const Statement& row, int column);
// The same where NULL is allowed.
Result<std::optional<std::string>> optional_text_column(const Statement& row, int column);

// Reads text columns of one row through the two readers above, keeping the
// first failure; later reads then do nothing.
class TextColumns {
public:
    explicit TextColumns(const Statement& row) : row_(row) {}
    void required(int column, std::string& out) { take(required_text_column(row_, column), out); }
    void optional(int column, std::optional<std::string>& out) { take(optional_text_column(row_, column), out); }
    const std::optional<DatabaseError>& error() const { return error_; }

private:
    template <class T>
    void take(Result<T> value, T& out) {
        if (error_) return;
        if (value) {
            out = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
    }
    const Statement& row_;
    std::optional<DatabaseError> error_;
};

}  // namespace zv::storage
