/*
 * Builds the payload of a lap's corner generation from the database: a metadata JSON text, a JSON
 * array of its corners, and two digests of its telemetry blob. The build reads and checks the lap
 * row first, then digests the blob, because the metadata text contains the digests, and reads the
 * corners last, checking each against the lap. Limits are applied in SQL, on the rows read and
 * again on the finished texts, so oversized data is refused rather than cut short. Nothing is
 * written here, and a source removed in the cloud does not stop the build but sets its deleted
 * flag.
 */
#include "storage/uploads/corner_snapshot_payload.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "storage/internal/json_object_text.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "telemetry/track_coverage.hpp"

#include <algorithm>
#include <cmath>

namespace zv::storage {

namespace {

DatabaseError invalid(std::string_view reason) { return DatabaseError::invalid_data(std::string(reason)); }

DatabaseError not_utf8(int column) {
    return DatabaseError::other(OtherErrorKind::general,
                                "Column " + std::to_string(column) + " holds text that is not valid UTF-8");
}

// The lap and its session, with every value over its cap read as NULL.
constexpr std::string_view kSelectLap =
    "SELECT "
    "CASE WHEN typeof(l.session_id) = 'text' AND length(CAST(l.session_id AS BLOB)) = 36 THEN l.session_id END, "
    "CASE WHEN typeof(s.sim) = 'text' AND length(CAST(s.sim AS BLOB)) <= 16 THEN s.sim END, "
    "l.analysis_version, l.lap_number, l.lap_time_ms, l.official_lap_time_ms, l.is_valid, l.is_out_lap, "
    "l.is_in_lap, l.fuel_used, l.track_coverage_pct, l.sim_clean, "
    "CASE WHEN length(CAST(l.chronology_json AS BLOB)) <= 262144 THEN l.chronology_json END, "
    "CASE WHEN length(CAST(l.summary AS BLOB)) <= 262144 THEN l.summary END, "
    "CASE WHEN length(CAST(l.braking_zones AS BLOB)) <= 262144 THEN l.braking_zones END, "
    "CASE WHEN length(CAST(l.sector_times AS BLOB)) <= 262144 THEN l.sector_times END, "
    "CASE WHEN length(CAST(l.tire_data AS BLOB)) <= 262144 THEN l.tire_data END, "
    "CASE WHEN length(CAST(l.telemetry_blob AS BLOB)) <= ?2 THEN l.telemetry_blob END, "
    "l.is_synced, s.is_synced, "
    "COALESCE(length(CAST(l.chronology_json AS BLOB)), 0), COALESCE(length(CAST(l.sector_times AS BLOB)), 0), "
    "COALESCE(length(CAST(l.tire_data AS BLOB)), 0) "
    "FROM laps l JOIN sessions s ON s.id = l.session_id WHERE l.id = ?1";

// CAST AS BLOB makes length() count bytes, where a text would be counted in characters. Sorting by
// corner_index and then id fixes the order even when two corners share an index, so the same rows
// give the same text. The LIMIT bounds the read, and the build refuses a lap with more corners
// than it allows.
constexpr std::string_view kSelectCorners =
    "SELECT "
    "CASE WHEN typeof(id) = 'text' AND length(CAST(id AS BLOB)) = 36 THEN id END, "
    "CASE WHEN typeof(session_id) = 'text' AND length(CAST(session_id AS BLOB)) = 36 THEN session_id END, "
    "CASE WHEN typeof(lap_id) = 'text' AND length(CAST(lap_id AS BLOB)) = 36 THEN lap_id END, "
    "corner_index, "
    "CASE WHEN typeof(corner_type) = 'text' AND length(CAST(corner_type AS BLOB)) <= 64 THEN corner_type END, "
    "start_dist, end_dist, entry_speed, apex_speed, exit_speed, max_lateral_g, steering_corrections, "
    "braking_zone_index, "
    "CASE WHEN length(CAST(metadata_json AS BLOB)) <= 262144 THEN metadata_json END, "
    "is_synced, COALESCE(length(CAST(metadata_json AS BLOB)), 0) "
    "FROM session_corners WHERE lap_id = ?1 ORDER BY corner_index, id LIMIT 10001";

bool zero_or_one(std::int64_t v) { return v == 0 || v == 1; }
// NaN and the infinities have no form in JSON, so such a value has to be refused before the texts
// are written; an absent value passes.
bool finite_or_absent(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// Reads the lap row into `lap` and its blob; the checks of the build.
struct LapRead {
    SourceMetadata lap;
    std::vector<std::uint8_t> blob;
    bool deleted = false;
};

Result<LapRead> read_lap(const Statement& row, std::string_view lap_id) {
    // Over-long optional texts are refused rather than read as absent.
    for (int length_column : {20, 21, 22}) {
        // Columns 20 to 22 hold the true byte lengths of the chronology, sector times and tyre
        // data, with 0 for NULL. A chronology of 300,000 bytes comes back as NULL in column 12,
        // but its length here shows that it was there.
        auto length = ZV_TRY(row.get<std::int64_t>(length_column));
        if (length > kMaxPayloadJsonColumnBytes) {
            return std::unexpected(invalid("a JSON column of the lap is over its size limit"));
        }
    }
    // Zero is refused along with NULL, because a version of 0 stands for none.
    auto analysis_version = ZV_TRY(row.get<std::optional<std::uint32_t>>(2));
    if (!analysis_version || *analysis_version == 0) {
        return std::unexpected(invalid("the lap has no analysis version"));
    }

    LapRead out;
    SourceMetadata& lap = out.lap;
    lap.lap_id = std::string(lap_id);
    lap.analysis_version = *analysis_version;
    // The summary and braking zones are required and need no length column: over the cap they read
    // as NULL and fail as missing.
    TextColumns texts(row);
    texts.required(0, lap.session_id);
    texts.required(1, lap.sim);
    texts.optional(12, lap.chronology_json);
    texts.required(13, lap.summary_json);
    texts.required(14, lap.braking_zones_json);
    texts.optional(15, lap.sector_times_json);
    texts.optional(16, lap.tire_data_json);
    if (texts.error()) return std::unexpected(*texts.error());

    RowReader r(row);
    r.read(3, lap.lap_number);
    r.read(4, lap.lap_time_ms);
    r.read(5, lap.official_lap_time_ms);
    r.read(6, lap.is_valid);
    r.read(7, lap.is_out_lap);
    r.read(8, lap.is_in_lap);
    r.read(9, lap.fuel_used);
    r.read(10, lap.track_coverage_pct);
    // Converted before the finite check further down, so that check sees the value that goes into
    // the payload and not the one in the column.
    if (lap.track_coverage_pct) lap.track_coverage_pct = telemetry::track_coverage_fraction(*lap.track_coverage_pct);
    r.read(11, lap.sim_clean);
    if (r.error()) return std::unexpected(*r.error());

    // A blob over the limit bound as ?2 also reads as NULL, so it ends in this same error.
    auto blob = ZV_TRY(row.get<std::optional<std::vector<std::uint8_t>>>(17));
    if (!blob) return std::unexpected(invalid("the lap has no telemetry blob"));
    out.blob = std::move(*blob);

    auto lap_synced = ZV_TRY(row.get<std::optional<std::int64_t>>(18));
    auto session_synced = ZV_TRY(row.get<std::optional<std::int64_t>>(19));
    // Either mark is enough. A NULL is_synced compares unequal to 2 and so does not count as
    // removed.
    out.deleted = lap_synced == 2 || session_synced == 2;

    if (!require_canonical_uuid(lap.session_id)) {
        return std::unexpected(invalid("the session id is not a canonical UUID"));
    }
    if (lap.sim != "lmu" && lap.sim != "iracing") {
        return std::unexpected(invalid("the session's simulator is neither lmu nor iracing"));
    }
    if (!zero_or_one(lap.is_valid) || !zero_or_one(lap.is_out_lap) || !zero_or_one(lap.is_in_lap) ||
        (lap.sim_clean && !zero_or_one(*lap.sim_clean))) {
        return std::unexpected(invalid("a lap flag is not 0 or 1"));
    }
    if (!finite_or_absent(lap.fuel_used) || !finite_or_absent(lap.track_coverage_pct)) {
        return std::unexpected(invalid("a lap value is not a finite number"));
    }
    return out;
}

// Turns one row of kSelectCorners into a corner, with column numbers that follow that SELECT;
// columns 14 and 15 are left to the caller. `lap` must have passed read_lap already, because the
// corner is checked against its ids.
Result<SnapshotCorner> read_corner(const Statement& row, const SourceMetadata& lap) {
    SnapshotCorner c;
    TextColumns texts(row);
    texts.required(0, c.id);
    texts.required(1, c.session_id);
    texts.required(2, c.lap_id);
    texts.required(4, c.corner_type);
    texts.optional(13, c.metadata_json);
    if (texts.error()) return std::unexpected(*texts.error());
    RowReader r(row);
    r.read(3, c.corner_index);
    r.read(5, c.start_dist);
    r.read(6, c.end_dist);
    r.read(7, c.entry_speed);
    r.read(8, c.apex_speed);
    r.read(9, c.exit_speed);
    r.read(10, c.max_lateral_g);
    r.read(11, c.steering_corrections);
    r.read(12, c.braking_zone_index);
    if (r.error()) return std::unexpected(*r.error());

    // Only the corner's own id needs the UUID check: the other two have to equal the lap's ids,
    // which were checked before. An id of the wrong type or length was read as NULL and has
    // already failed as missing.
    if (!require_canonical_uuid(c.id) || c.session_id != lap.session_id || c.lap_id != lap.lap_id ||
        c.corner_type.size() > 64) {
        return std::unexpected(invalid("a corner row does not belong to the lap or is malformed"));
    }
    if (!std::isfinite(c.start_dist) || !std::isfinite(c.end_dist) || !finite_or_absent(c.entry_speed) ||
        !finite_or_absent(c.apex_speed) || !finite_or_absent(c.exit_speed) || !finite_or_absent(c.max_lateral_g)) {
        return std::unexpected(invalid("a corner value is not a finite number"));
    }
    return c;
}

// Passes a text through unchanged when it is at most kMaxPayloadTextBytes long; exactly that
// length is still accepted.
Result<std::string> capped(std::string text) {
    if (text.size() > kMaxPayloadTextBytes) {
        return std::unexpected(invalid("a text of the payload is over its size limit"));
    }
    return text;
}

}  // namespace

// Accepts only the one spelling that to_string gives back. Ids are compared as plain text, so a
// second spelling of the same UUID would count as a different id.
Result<void> require_canonical_uuid(std::string_view text) {
    const auto uuid = core::parse_uuid(text);
    // A default-constructed Uuid is refused even though it parses, so it cannot serve as an id.
    if (!uuid || *uuid == core::Uuid{} || uuid->to_string() != text) {
        return std::unexpected(invalid("an id is not a canonical UUID"));
    }
    return {};
}

// NULL is tested before the read so that it gives invalid_data with a clear reason. The text is
// checked for UTF-8 because SQLite does not enforce it on stored text.
Result<std::string> required_text_column(const Statement& row, int column) {
    if (row.column_is_null(column)) return std::unexpected(invalid("a required text is missing"));
    auto text = ZV_TRY(row.get<std::string>(column));
    if (!core::is_valid_utf8(text)) return std::unexpected(not_utf8(column));
    return text;
}

// Only NULL counts as absent; an empty text is a value and stays one.
Result<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
    if (row.column_is_null(column)) return std::optional<std::string>{};
    auto text = ZV_TRY(required_text_column(row, column));
    return std::optional<std::string>(std::move(text));
}

// Gets the digests in up to three steps, cheapest first: compare the bytes, then hash the blob,
// then decompress it and hash the result. `cached` must hold the digests of exactly the bytes in
// `cached_of`, as the first step returns it on equal bytes without checking. With no `cached_of`
// the cache can still help in the second step.
Result<TelemetryBlobDigests> telemetry_blob_digests(std::span<const std::uint8_t> blob,
                                                    const std::optional<TelemetryBlobDigests>& cached,
                                                    std::span<const std::uint8_t> cached_of) {
    if (blob.empty() || blob.size() > kMaxCompressedBlobBytes) {
        return std::unexpected(invalid("the telemetry blob is empty or over its size limit"));
    }
    // The same bytes have the same digests: a comparison instead of a SHA-256 pass.
    if (cached && !cached_of.empty() && std::ranges::equal(blob, cached_of)) return *cached;
    std::string compressed = core::sha256_hex(blob);
    // An equal compressed digest means equal bytes, so the cached decoded digest holds as well and
    // the blob need not be decompressed.
    if (cached && cached->compressed_sha256 == compressed) return *cached;
    // The limit applies to the output, so a small blob that expands far beyond it is refused
    // instead of filling memory.
    auto decoded = core::gzip_decompress(blob, kMaxDecodedBlobBytes);
    if (!decoded) return std::unexpected(invalid("the telemetry blob does not decompress within its limit"));
    const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (!core::is_valid_utf8(text)) return std::unexpected(invalid("the decoded telemetry is not UTF-8"));
    return TelemetryBlobDigests{std::move(compressed), core::sha256_hex(text)};
}

// Writes the lap as one JSON object. A stored generation is matched against a new build by this
// text, so a change to a key, the order of the fields or a number's form makes existing
// generations stop matching and be sealed anew.
Result<std::string> serialize_source_metadata(const SourceMetadata& lap, const TelemetryBlobDigests& digests) {
    // Widening to 64 bits keeps the full unsigned range: 4,294,967,295 would not fit a signed
    // 32-bit integer. An absent value stays absent and does not become 0.
    const auto optional_u32 = [](const std::optional<std::uint32_t>& v) {
        return v ? std::optional<std::int64_t>(*v) : std::nullopt;
    };
    return capped(JsonObjectText()
                      .integer("schemaVersion", 1)
                      .text("protocolRevision", kCornerSnapshotProtocol)
                      .text("producer", "divuved")
                      .text("sessionId", lap.session_id)
                      .text("lapId", lap.lap_id)
                      .text("sim", lap.sim)
                      .integer("analysisVersion", lap.analysis_version)
                      .integer("lapNumber", lap.lap_number)
                      .integer("derivedLapTimeMs", lap.lap_time_ms)
                      .integer("officialLapTimeMs", optional_u32(lap.official_lap_time_ms))
                      .integer("isValid", lap.is_valid)
                      .integer("isOutLap", lap.is_out_lap)
                      .integer("isInLap", lap.is_in_lap)
                      .real("fuelUsed", lap.fuel_used)
                      .real("trackCoveragePct", lap.track_coverage_pct)
                      .integer("simClean", lap.sim_clean)
                      .text("chronologyJson", lap.chronology_json)
                      .text("summaryJson", lap.summary_json)
                      .text("brakingZonesJson", lap.braking_zones_json)
                      .text("sectorTimesJson", lap.sector_times_json)
                      .text("tireDataJson", lap.tire_data_json)
                      .text("compressedSha256", digests.compressed_sha256)
                      .text("decodedSha256", digests.decoded_sha256)
                      .finish());
}

// Writes the corners as a JSON array in the order given; no corners give "[]". Like the metadata,
// this text is compared with the stored one, so the caller has to pass a stable order.
Result<std::string> serialize_corner_rows(std::span<const SnapshotCorner> corners) {
    const auto optional_i32 = [](const std::optional<std::int32_t>& v) {
        return v ? std::optional<std::int64_t>(*v) : std::nullopt;
    };
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (const SnapshotCorner& c : corners) {
        // Just the opening bracket makes a size of 1, so the first corner gets no comma and each
        // later one does.
        if (out.size() > 1) out.push_back(',');
        out += JsonObjectText()
                   .text("rowId", c.id)
                   .text("sessionId", c.session_id)
                   .text("lapId", c.lap_id)
                   .integer("cornerIndex", c.corner_index)
                   .text("cornerType", c.corner_type)
                   .real("startDist", c.start_dist)
                   .real("endDist", c.end_dist)
                   .real("entrySpeed", c.entry_speed)
                   .real("apexSpeed", c.apex_speed)
                   .real("exitSpeed", c.exit_speed)
                   .real("maxLateralG", c.max_lateral_g)
                   .integer("steeringCorrections", optional_i32(c.steering_corrections))
                   .integer("brakingZoneIndex", optional_i32(c.braking_zone_index))
                   .text("metadataJson", c.metadata_json)
                   .finish();
        // Stops at the first corner that goes over the limit instead of building the rest of a
        // text that would be refused anyway.
        if (out.size() > kMaxPayloadTextBytes) return std::unexpected(invalid("the payload is over its size limit"));
    }
    out.push_back(']');
    // The closing bracket counts too: rows that fill the limit exactly pass the check in the loop,
    // but come out one byte over and are refused here.
    return capped(std::move(out));
}

// Reads the lap and its corners with two separate statements, so both have to run in one
// transaction if they are to describe the same state. A missing lap gives no_row and not
// invalid_data, which callers can tell apart.
Result<CornerSnapshotBuild> build_corner_snapshot(Connection& connection, std::string_view lap_id,
                                                  const std::optional<TelemetryBlobDigests>& cached,
                                                  std::span<const std::uint8_t> cached_of) {
    ZV_TRY(require_canonical_uuid(lap_id));

    // Declared outside the block so that the lap's data outlives its statement, which is closed
    // before the slower digest work and the corner query begin.
    LapRead read;
    {
        auto stmt = ZV_TRY(connection.prepare(kSelectLap));
        ZV_TRY(stmt.bind_all(lap_id, static_cast<std::int64_t>(kMaxCompressedBlobBytes)));
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
        auto lap = ZV_TRY(read_lap(stmt, lap_id));
        read = std::move(lap);
    }

    auto digests = ZV_TRY(telemetry_blob_digests(read.blob, cached, cached_of));
    auto metadata = ZV_TRY(serialize_source_metadata(read.lap, digests));

    std::vector<SnapshotCorner> corners;
    bool deleted = read.deleted;
    {
        auto stmt = ZV_TRY(connection.prepare(kSelectCorners));
        ZV_TRY(stmt.bind_all(lap_id));
        std::int64_t metadata_bytes = 0;
        while (true) {
            auto has_row = ZV_TRY(stmt.step());
            if (!has_row) break;
            // Checked after a row has arrived and before it is added, so a lap with exactly
            // kMaxSnapshotCorners corners is accepted and one more row is refused.
            if (corners.size() == kMaxSnapshotCorners) return std::unexpected(invalid("the lap has too many corners"));
            auto length = ZV_TRY(stmt.get<std::int64_t>(15));
            // Adds up the stored lengths before the texts are kept, which bounds the memory for
            // many corners that are each within their own limit. The length column also exposes
            // metadata that the SELECT turned into NULL for being too long.
            metadata_bytes += length;
            if (length > kMaxPayloadJsonColumnBytes ||
                metadata_bytes > static_cast<std::int64_t>(kMaxPayloadTextBytes)) {
                return std::unexpected(invalid("the corners' metadata is over its size limit"));
            }
            auto synced = ZV_TRY(stmt.get<std::int64_t>(14));
            // One removed corner marks the whole build as deleted, yet the corner stays in the
            // snapshot and the loop goes on, so the texts are complete either way.
            if (synced == 2) deleted = true;
            auto corner = ZV_TRY(read_corner(stmt, read.lap));
            corners.push_back(std::move(corner));
        }
    }
    // Comes after the corner statement is closed and works only on the copies in `corners`.
    auto snapshot = ZV_TRY(serialize_corner_rows(corners));

    CornerSnapshotBuild build;
    // The moves empty `read` and `digests`, which is fine only because both texts have been
    // written by now; serializing after this point would use emptied fields.
    build.session_id = std::move(read.lap.session_id);
    build.analysis_version = read.lap.analysis_version;
    build.compressed_sha256 = std::move(digests.compressed_sha256);
    build.decoded_sha256 = std::move(digests.decoded_sha256);
    build.source_metadata_json = std::move(metadata);
    build.corner_snapshot_json = std::move(snapshot);
    build.deleted = deleted;
    return build;
}

}  // namespace zv::storage
