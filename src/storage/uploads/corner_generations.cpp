/*
 * Keeps one corner payload per lap and reads it back under strict column checks. Sealing builds
 * the payload from the lap's rows, compares it with the stored generation, and either leaves that
 * row alone or writes a new generation id and payload over it. The content comparison and the
 * scope check also serve the guarded upload moves, which load a row through this code before they
 * decide.
 */
#include "storage/uploads/corner_generations.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/internal/schema.hpp"

#include <algorithm>

namespace zv::storage {

namespace {

// The column order is tied to the index numbers in load_corner_snapshot, so both must change
// together. The cast to BLOB makes length count bytes instead of characters: in a UTF-8 database
// "é" counts as 2, not 1. A JSON text above 2097152 bytes comes back as NULL instead of being
// loaded.
constexpr std::string_view kSelectGeneration =
    "SELECT schema_version, codec, generation_id, session_id, lap_id, owner_user_id, environment, "
    "analysis_version, compressed_sha256, decoded_sha256, "
    "CASE WHEN typeof(source_metadata_json) = 'text' AND length(CAST(source_metadata_json AS BLOB)) <= 2097152 "
    "THEN source_metadata_json END, source_metadata_sha256, "
    "CASE WHEN typeof(corner_snapshot_json) = 'text' AND length(CAST(corner_snapshot_json AS BLOB)) <= 2097152 "
    "THEN corner_snapshot_json END, corner_snapshot_sha256, "
    "state, invalidation_reason, expected_generation_id, expected_head_bound "
    "FROM corner_snapshots WHERE lap_id = ?1";

constexpr std::string_view kGenerationExists = "SELECT EXISTS (SELECT 1 FROM corner_snapshots WHERE lap_id = ?1)";

// On a conflict the codec, schema version, creation time, owner and environment keep their stored
// values, so sealing an owned lap again does not need a new adoption. The expected binding is
// cleared, because it was made for the generation being replaced. A first insert names no owner.
constexpr std::string_view kUpsertGeneration =
    "INSERT INTO corner_snapshots (lap_id, session_id, generation_id, schema_version, codec, analysis_version, "
    "compressed_sha256, decoded_sha256, source_metadata_json, source_metadata_sha256, corner_snapshot_json, "
    "corner_snapshot_sha256, state, invalidation_reason, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14) "
    "ON CONFLICT(lap_id) DO UPDATE SET session_id = excluded.session_id, generation_id = excluded.generation_id, "
    "analysis_version = excluded.analysis_version, compressed_sha256 = excluded.compressed_sha256, "
    "decoded_sha256 = excluded.decoded_sha256, source_metadata_json = excluded.source_metadata_json, "
    "source_metadata_sha256 = excluded.source_metadata_sha256, "
    "corner_snapshot_json = excluded.corner_snapshot_json, "
    "corner_snapshot_sha256 = excluded.corner_snapshot_sha256, state = excluded.state, "
    "invalidation_reason = excluded.invalidation_reason, updated_at = excluded.updated_at, "
    "expected_generation_id = NULL, expected_head_bound = 0";

// Fixed ASCII ranges keep the answer independent of the locale: "test-1.a" passes, while a slash,
// a space or a byte above 127 does not.
bool environment_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
}

}  // namespace

Result<std::vector<std::uint8_t>> read_lap_telemetry_blob(Connection& connection, std::string_view lap_id) {
    return connection.query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1", lap_id);
}

// An unknown lap id answers false, the same as a lap already uploaded, since EXISTS gives 0 for
// both.
Result<bool> lap_waits_for_upload(Connection& connection, std::string_view lap_id) {
    return connection.query_value<bool>("SELECT EXISTS (SELECT 1 FROM laps WHERE id = ?1 AND is_synced = 0)", lap_id);
}

Result<void> validate_corner_generation_keys(const AccountScope& scope) {
    if (auto owner = require_canonical_uuid(scope.owner); !owner) return owner;
    const std::string& env = scope.environment;
    // The length is 1 to 256 bytes. The empty text needs its own test because all_of is true for
    // an empty range.
    if (env.empty() || env.size() > 256 ||
        !std::all_of(env.begin(), env.end(), [](char c) { return environment_byte(static_cast<unsigned char>(c)); })) {
        return std::unexpected(DatabaseError::invalid_data(""));
    }
    return {};
}

// No row is an empty optional; a row that breaks a column rule is an error, so callers can tell a
// lap without a generation from a damaged one. One step is enough, since the lap id is the
// conflict key of the upsert.
Result<std::optional<CornerSnapshotRow>> load_corner_snapshot(Connection& connection, std::string_view lap_id) {
    auto stmt = ZV_TRY(connection.prepare(kSelectGeneration));
    ZV_TRY(stmt.bind_all(lap_id));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<CornerSnapshotRow>{};

    CornerSnapshotRow row;
    RowReader r(stmt);
    r.read(0, row.schema_version);
    r.read(7, row.analysis_version);
    r.read(17, row.expected_head_bound);
    if (r.error()) return std::unexpected(*r.error());
    // A NULL where text is required is a storage-class mismatch here (the
    // capped payload columns arrive NULL when over their bound).
    for (int column : {1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14}) {
        // Columns 5, 6, 15 and 16 are not in the list because NULL is a valid value there. A
        // metadata text of 2097153 bytes arrives as NULL and fails here as column 10.
        if (stmt.column_is_null(column)) {
            return std::unexpected(DatabaseError::other(OtherErrorKind::wrong_column_type,
                                                        "Column " + std::to_string(column) + " is not TEXT"));
        }
    }
    TextColumns texts(stmt);
    texts.required(1, row.codec);
    texts.required(2, row.generation_id);
    texts.required(3, row.session_id);
    texts.required(4, row.lap_id);
    texts.optional(5, row.owner_user_id);
    texts.optional(6, row.environment);
    texts.required(8, row.compressed_sha256);
    texts.required(9, row.decoded_sha256);
    texts.required(10, row.source_metadata_json);
    texts.required(11, row.source_metadata_sha256);
    texts.required(12, row.corner_snapshot_json);
    texts.required(13, row.corner_snapshot_sha256);
    texts.required(14, row.state);
    texts.optional(15, row.invalidation_reason);
    texts.optional(16, row.expected_generation_id);
    if (texts.error()) return std::unexpected(*texts.error());
    return std::optional<CornerSnapshotRow>(std::move(row));
}

Result<std::optional<CornerSnapshotRow>> load_corner_snapshot_checked(Connection& connection,
                                                                      std::string_view lap_id) {
    ZV_TRY(require_canonical_uuid(lap_id));
    return load_corner_snapshot(connection, lap_id);
}

Result<bool> corner_snapshot_exists(Connection& connection, std::string_view lap_id) {
    return connection.query_value<bool>(kGenerationExists, lap_id);
}

// Compares content only: generation id, state, owner and binding play no part. The two hashes come
// last, so they are computed only once the JSON texts agree, and they then catch a row whose
// stored hash does not belong to its own text.
bool corner_snapshot_matches(const CornerSnapshotRow& row, const CornerSnapshotBuild& build) {
    return row.session_id == build.session_id && row.analysis_version == build.analysis_version &&
           row.compressed_sha256 == build.compressed_sha256 && row.decoded_sha256 == build.decoded_sha256 &&
           row.source_metadata_json == build.source_metadata_json &&
           row.corner_snapshot_json == build.corner_snapshot_json &&
           row.source_metadata_sha256 == core::sha256_hex(build.source_metadata_json) &&
           row.corner_snapshot_sha256 == core::sha256_hex(build.corner_snapshot_json);
}

// Opens no transaction itself, so the load and the upsert form one unit only when the caller
// already holds one.
Result<void> seal_corner_snapshot(Connection& connection, std::string_view lap_id, std::string_view now,
                                  const std::optional<TelemetryBlobDigests>& cached,
                                  std::span<const std::uint8_t> cached_of) {
    auto build = ZV_TRY(build_corner_snapshot(connection, lap_id, cached, cached_of));
    auto existing = ZV_TRY(load_corner_snapshot(connection, lap_id));
    // A matching pending or acked generation keeps its id, state and binding, so sealing unchanged
    // data again causes no new upload. An invalidated one goes on to the upsert even when its
    // content matches.
    if (existing && (existing->state == "pending" || existing->state == "acked") &&
        corner_snapshot_matches(*existing, build)) {
        return {};
    }
    // A generation invalidated because the cloud removed its source keeps
    // that reason until a restore clears it.
    const bool deleted = build.deleted || (existing && existing->invalidation_reason == "deleted");
    const std::optional<std::string_view> reason =
        deleted ? std::optional<std::string_view>("deleted") : std::nullopt;
    // Every write takes a fresh id, which makes a GenerationKey held from the earlier row stop
    // matching. For example, an acked lap whose data changed returns to pending under a new id,
    // while one with the reason "deleted" gets a new id but stays invalidated.
    ZV_TRY(connection.execute(
        kUpsertGeneration, lap_id, build.session_id, core::new_uuid_v4().to_string(), kCornerSnapshotCodec,
        static_cast<std::int64_t>(build.analysis_version), build.compressed_sha256, build.decoded_sha256,
        build.source_metadata_json, core::sha256_hex(build.source_metadata_json), build.corner_snapshot_json,
        core::sha256_hex(build.corner_snapshot_json), deleted ? "invalidated" : "pending", reason, now));
    return {};
}

}  // namespace zv::storage
