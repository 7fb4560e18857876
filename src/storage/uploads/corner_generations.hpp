#pragma once

// Corner generations (corner_snapshots): at most one per lap, a sealed copy of
// the lap's corner snapshot payload named by a random generation id, with its
// upload state. This is the row record, reading a generation, comparing it
// with a fresh build, and sealing a lap into a generation.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct CornerSnapshotRow {
    std::uint8_t schema_version = 1;
    std::string codec;
    std::string generation_id;
    std::string session_id;
    std::string lap_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> environment;
    std::uint32_t analysis_version = 0;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::string source_metadata_json;
    std::string source_metadata_sha256;
    std::string corner_snapshot_json;
    std::string corner_snapshot_sha256;
    std::string state;  // "pending", "acked", "invalidated"
    std::optional<std::string> invalidation_reason;  // "deleted", "source_changed"
    std::optional<std::string> expected_generation_id;
    bool expected_head_bound = false;

    bool operator==(const CornerSnapshotRow&) const = default;
};

// The owner must be a canonical UUID; the environment 1 to 256 bytes of
// ASCII letters, digits and "_.:-".
Result<void> validate_corner_generation_keys(const AccountScope& scope);

// The lap's generation, or none. Strict: a payload text that is not TEXT of at
// most 2 MiB reads as the wrong column type.
Result<std::optional<CornerSnapshotRow>> load_corner_snapshot(Connection& connection, std::string_view lap_id);
// The same after refusing a lap id that is not a canonical UUID.
Result<std::optional<CornerSnapshotRow>> load_corner_snapshot_checked(Connection& connection,
                                                                      std::string_view lap_id);
Result<bool> corner_snapshot_exists(Connection& connection, std::string_view lap_id);

// The lap's stored telemetry blob as it is uploaded; no lap, or a value that
// is not a blob, is an error.
Result<std::vector<std::uint8_t>> read_lap_telemetry_blob(Connection& connection, std::string_view lap_id);
// Whether the lap still waits for its upload (is_synced 0); a missing lap does not.
Result<bool> lap_waits_for_upload(Connection& connection, std::string_view lap_id);

// Whether the generation holds exactly this build (session, analysis
// version, blob digests, both texts and their digests); generation id, state,
// owner and binding take no part.
bool corner_snapshot_matches(const CornerSnapshotRow& row, const CornerSnapshotBuild& build);

// Seals the lap's current payload, inside the caller's transaction. A pending
// or acknowledged generation that still matches is left alone; otherwise the
// lap gets a new generation: pending, or invalidated as deleted when the lap,
// its session or a corner was removed in the cloud (or the old generation
// was). A new generation is unbound; owner, schema, codec and created_at stay.
// Cached digests and the bytes they were taken of as in telemetry_blob_digests.
Result<void> seal_corner_snapshot(Connection& connection, std::string_view lap_id, std::string_view now,
                                  const std::optional<TelemetryBlobDigests>& cached = std::nullopt,
                                  std::span<const std::uint8_t> cached_of = {});

}  // namespace zv::storage
