/*
 * Writes one prepared session with its laps, corners and optional setup snapshot inside a single
 * transaction, so that replaying the same batch either finds matching rows or is refused.
 * store_session_batch opens the transaction and store_in_transaction runs the steps: resolve the
 * session, check for keys that could be confused, write the laps in order, then update the session
 * and source file rows. A lap with no stored match is inserted, a match from an older analysis
 * version is refreshed, and any other match must agree with the prepared payload. That outcome
 * then decides whether the corner rows are inserted, replaced or compared. Failures travel up as
 * ProcessedSessionError, either a database error or a ReplayConflict.
 */
#include "storage/recordings/batch_store.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/recordings/file_rows.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/sessions/session_corners.hpp"
#include "storage/recordings/session_identity.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/sessions/session_totals.hpp"
#include "telemetry/track_coverage.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <limits>
#include <map>
#include <utility>

namespace zv::storage {

namespace {

// Process-wide and starting at zero on each run, so a value is only meaningful when compared with
// another one read in the same process.
std::atomic<std::uint64_t> g_stored_laps_generation{0};

using Outcome = std::expected<void, ProcessedSessionError>;

// Connection calls fail with a DatabaseError while the batch functions return
// ProcessedSessionError, so a database failure is wrapped here by hand before it goes up.
// conflict() builds the other kind, for input that disagrees with stored data or with itself.
ProcessedSessionError database(DatabaseError error) { return {std::move(error)}; }
ProcessedSessionError conflict(std::string text) { return {ReplayConflict{std::move(text)}}; }

// Used only in conflict texts; lap number 7 with a time of 83456 gives "lap 7 at 83456 ms".
std::string lap_label(const PreparedLap& lap) {
    return "lap " + std::to_string(lap.lap_number) + " at " + std::to_string(lap.lap_time_ms) + " ms";
}

std::int64_t i64(std::uint32_t v) { return static_cast<std::int64_t>(v); }

// Every finite float has an exact double, so a value written this way can be narrowed back on
// reading and still pass the bit comparison in revisit_lap. An empty optional stays empty and is
// not turned into 0.
std::optional<double> widened(const std::optional<float>& v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

std::optional<std::int64_t> widened(const std::optional<std::uint32_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Stricter than == in one way and looser in another: 0.0 and -0.0 differ here, while a
// not-a-number matches another one with the same bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Two empty values match; an empty value against a present one does not, even if the present one
// is 0.
bool same_optional_bits(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_bits(*a, *b);
}

// The laps of the session with this number and time that a lap with the
// given chronology text may be (any when it has none).
#define ZV_CANDIDATE_LAPS                                                                   \
    "FROM laps WHERE session_id = ?1 AND lap_number = ?2 AND lap_time_ms = ?3 "              \
    "AND (?4 IS NULL OR chronology_json IS NULL OR chronology_json = ?4)"

// Shares its FROM and WHERE text with kReadCandidate, so the count and the read apply to the same
// rows.
constexpr std::string_view kCountCandidates = "SELECT COUNT(*) " ZV_CANDIDATE_LAPS;
// read_stored_lap reads these columns by position, so the list and its indexes 0 to 13 must change
// together. LIMIT 1 without an ORDER BY is only well defined because write_lap_within_session has
// already refused more than one candidate.
constexpr std::string_view kReadCandidate =
    "SELECT id, is_valid, is_out_lap, is_in_lap, fuel_used, telemetry_blob, summary, braking_zones, sector_times, "
    "tire_data, track_coverage_pct, official_lap_time_ms, analysis_version, chronology_json " ZV_CANDIDATE_LAPS
    " LIMIT 1";
#undef ZV_CANDIDATE_LAPS

// Only a lap of the same source content in another segment may share lap
// number and lap time with a lap that has a chronology.
constexpr std::string_view kChronologyClash =
    "SELECT 1 FROM laps WHERE session_id = ?1 AND lap_number = ?2 AND lap_time_ms = ?3 "
    "AND chronology_json IS NOT NULL AND chronology_json <> ?4 "
    "AND (json_extract(chronology_json, '$.sourceContentSha256') IS NOT ?5 "
    "OR json_extract(chronology_json, '$.sourceSegment') = ?6) LIMIT 1";

// Finds a row stored without any chronology. Such a row could belong to any lap with the same
// number and time, which is what check_batch_duplicates needs to know.
constexpr std::string_view kLegacyLapExists =
    "SELECT 1 FROM laps WHERE session_id = ?1 AND lap_number = ?2 AND lap_time_ms = ?3 "
    "AND chronology_json IS NULL LIMIT 1";

// The placeholders follow the column order, and insert_lap binds its arguments in that same order.
// The sync columns are not listed, so a new lap starts with their defaults.
constexpr std::string_view kInsertLap =
    "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, fuel_used, "
    "telemetry_blob, summary, braking_zones, sector_times, tire_data, created_at, track_coverage_pct, "
    "official_lap_time_ms, analysis_version, ibt_file_id, sim_clean, chronology_json) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)";

// A fill of a value the stored lap lacked changes what the lap uploads, so
// it queues again with a fresh retry budget (a lap removed in the cloud
// stays removed).
#define ZV_REQUEUE "is_synced = CASE WHEN is_synced = 2 THEN 2 ELSE 0 END, sync_error_count = 0, last_sync_error = NULL"
// The IS NULL guard here and in the next two statements means a fill can complete a row but never
// overwrite a value, nor requeue a lap that already had one.
constexpr std::string_view kFillChronology =
    "UPDATE laps SET chronology_json = ?2, " ZV_REQUEUE " WHERE id = ?1 AND chronology_json IS NULL";
constexpr std::string_view kFillCoverage =
    "UPDATE laps SET track_coverage_pct = ?2, " ZV_REQUEUE " WHERE id = ?1 AND track_coverage_pct IS NULL";
constexpr std::string_view kFillOfficialTime =
    "UPDATE laps SET official_lap_time_ms = ?2, " ZV_REQUEUE " WHERE id = ?1 AND official_lap_time_ms IS NULL";
#undef ZV_REQUEUE

// Leaves telemetry_blob, chronology_json and ibt_file_id alone. revisit_lap writes the first two
// itself, before this statement runs, when they need it.
constexpr std::string_view kRefreshStaleLap =
    "UPDATE laps SET is_valid = ?2, is_out_lap = ?3, is_in_lap = ?4, fuel_used = ?5, summary = ?6, "
    "braking_zones = ?7, sector_times = ?8, tire_data = ?9, track_coverage_pct = ?10, official_lap_time_ms = ?11, "
    "sim_clean = ?12, analysis_version = ?13, "
    // is_synced 2 is the user's decision that the lap was deleted from the
    // cloud: a refresh owns the derived payload, not that decision.
    "is_synced = CASE WHEN is_synced = 2 THEN 2 ELSE 0 END, "
    // Every derived column was rewritten, so the retry budget starts over.
    "sync_error_count = 0, last_sync_error = NULL, "
    // A park was a verdict on the old bytes; the refreshed lap queues now.
    "parked_until = NULL "
    "WHERE id = ?1";

// validate_corners pairs these rows with the prepared ones by position, so this ORDER BY and the
// sort there must use the same keys in the same order.
constexpr std::string_view kStoredCorners =
    "SELECT corner_type, corner_index, start_dist, end_dist, entry_speed, apex_speed, exit_speed, max_lateral_g, "
    "steering_corrections, braking_zone_index, metadata_json FROM session_corners WHERE lap_id = ?1 "
    "ORDER BY corner_type, corner_index, start_dist, end_dist";

// The owner is looked up while inserting and becomes NULL when credentials has no row with id 1.
// Placeholder ?27 fills both created_at and updated_at, so 27 bound values cover more columns than
// that.
constexpr std::string_view kInsertSetupSnapshot =
    "INSERT INTO setup_snapshots (id, session_id, owner_user_id, source_run_id, sim, channel, raw_snapshot_gzip, "
    "raw_snapshot_hash, raw_snapshot_size_bytes, raw_snapshot_object_key, content_encoding, algorithm, "
    "fingerprint_version, fingerprint_sha256, car_key, variant_key, value_space, canonical_vector_json, adapter_id, "
    "adapter_version, mapping_coverage, mapping_diagnostics_json, exact_eligible, update_count, "
    "is_potentially_mixed, parse_status, parse_error_code, sync_state, sync_error_count, captured_at, created_at, "
    "updated_at) VALUES (?1, ?2, (SELECT user_id FROM credentials WHERE id = 1), ?3, ?4, ?5, ?6, ?7, ?8, NULL, "
    "'gzip', ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, 0, ?26, ?27, ?27)";

// The stored side of a replay comparison. The flags are optional integers rather than bools so
// that a NULL column stays distinct from false, and a NULL analysis_version can mark the lap as
// stale.
struct StoredLap {
    std::string id;
    std::optional<std::int64_t> is_valid;
    std::optional<std::int64_t> is_out_lap;
    std::optional<std::int64_t> is_in_lap;
    std::optional<float> fuel_used;
    std::vector<std::uint8_t> telemetry_blob;  // NULL fails the read, and with it the batch
    std::string summary;
    std::string braking_zones;
    std::optional<std::string> sector_times;
    std::optional<std::string> tire_data;
    std::optional<float> track_coverage_pct;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<std::int64_t> analysis_version;
    std::optional<std::string> chronology_json;
};

// Returns an empty optional when no row matches, which the caller takes as a new lap; only a
// failed query or an unreadable column is an error. The chronology text must be the same one used
// for the count.
Result<std::optional<StoredLap>> read_stored_lap(Connection& connection, std::string_view session_id,
                                                 const PreparedLap& lap, const std::optional<std::string>& chron) {
    auto stmt = ZV_TRY(connection.prepare(kReadCandidate));
    ZV_TRY(stmt.bind_all(session_id, i64(lap.lap_number), i64(lap.lap_time_ms), chron));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::optional<StoredLap>{};
    StoredLap stored;
    RowReader r(stmt);
    r.read(0, stored.id);
    r.read(1, stored.is_valid);
    r.read(2, stored.is_out_lap);
    r.read(3, stored.is_in_lap);
    r.read_f32(4, stored.fuel_used);
    r.read(5, stored.telemetry_blob);
    r.read(6, stored.summary);
    r.read(7, stored.braking_zones);
    r.read(8, stored.sector_times);
    r.read(9, stored.tire_data);
    r.read_f32(10, stored.track_coverage_pct);
    r.read(11, stored.official_lap_time_ms);
    r.read(12, stored.analysis_version);
    r.read(13, stored.chronology_json);
    // Checked once after the last column, so a partly read row is never handed on.
    if (r.error()) return std::unexpected(*r.error());
    return stored;
}

// Stamps the row with kCurrentLapAnalysisVersion, so a replay under the same version compares
// payloads instead of refreshing. An empty file_id or chron leaves its column NULL.
Result<void> insert_lap(Connection& connection, std::string_view session_id, const PreparedLap& lap,
                        const std::optional<std::string>& chron, const std::optional<std::string>& file_id,
                        std::string_view now) {
    const auto& f = lap.lap_facts;
    auto stmt = ZV_TRY(connection.prepare(kInsertLap));
    ZV_TRY(stmt.bind_all(lap.id, session_id, i64(lap.lap_number), i64(lap.lap_time_ms), lap.is_valid,
                         f.is_out_lap, f.is_in_lap, widened(f.fuel_used), Blob(lap.blob.gzip),
                         lap.summary_json, lap.braking_zones_json, lap.sector_times_json, lap.tire_data_json,
                         now, widened(f.track_coverage_pct), widened(f.official_lap_time_ms),
                         kCurrentLapAnalysisVersion, file_id, f.sim_clean, chron));
    ZV_TRY(stmt.run());
    return {};
}

// A NULL flag matches neither true nor false, and a stored number other than 0 or 1 matches
// nothing.
bool same_flag(const std::optional<std::int64_t>& stored, bool prepared) {
    return stored.has_value() && *stored == (prepared ? 1 : 0);
}

// A lap already stored under this identity: same lap, lap to complete, stale
// lap to refresh, or a disagreement.
std::expected<PreparedLapOutcome, ProcessedSessionError> revisit_lap(Connection& connection, const StoredLap& stored,
                                                                     const PreparedLap& lap,
                                                                     const std::optional<std::string>& chron) {
    // Two encodings count as the same telemetry: the prepared bytes themselves and the form
    // legacy_telemetry_blob derives from them. The second is only computed when the direct
    // comparison fails.
    bool same_blob = stored.telemetry_blob == lap.blob.gzip;
    if (!same_blob) {
        const auto legacy = legacy_telemetry_blob(lap.blob.gzip);
        same_blob = legacy && stored.telemetry_blob == *legacy;
    }
    // A missing version counts as older than any other. If the current version were 5, rows with
    // NULL or 4 would be stale, while 5 and 6 would go through the full comparison below.
    const bool stale = !stored.analysis_version || *stored.analysis_version < kCurrentLapAnalysisVersion;
    // Different bytes are tolerated only on a stale lap, whose blob is replaced further down. On a
    // current lap they mean that another recording claims the same identity.
    if (!same_blob && !stale) return std::unexpected(conflict(lap_label(lap) + " has a different telemetry blob"));

    // Chronology is settled before the stale branch, so a refresh cannot slip past a disagreement.
    // A prepared lap without one changes nothing, and the stored chronology stays.
    if (chron) {
        if (!stored.chronology_json) {
            auto filled = connection.execute(kFillChronology, stored.id, *chron);
            if (!filled) return std::unexpected(database(filled.error()));
        } else if (*stored.chronology_json != *chron) {
            return std::unexpected(conflict("LAP_CHRONOLOGY_CONFLICT"));
        }
    }

    if (stale) {
        if (!same_blob) {
            // The refresh statement does not write the blob, so new bytes have to be stored
            // separately. Without this step the refreshed summary and zones would describe
            // telemetry that the row does not hold.
            auto blob = connection.execute("UPDATE laps SET telemetry_blob = ?2 WHERE id = ?1", stored.id,
                                           Blob(lap.blob.gzip));
            if (!blob) return std::unexpected(database(blob.error()));
        }
        if (auto refreshed = refresh_stale_lap(connection, stored.id, lap); !refreshed) {
            return std::unexpected(database(refreshed.error()));
        }
        // Returns before the payload checks because the stored copy read earlier still holds the
        // old values and would be reported as a conflict.
        return PreparedLapOutcome::Refreshed;
    }

    const auto& f = lap.lap_facts;
    // The JSON columns are compared as text, so a change in key order or number formatting alone
    // makes a replay fail unless the analysis version is raised with it. Coverage and official
    // time are left out here because a missing value there may be filled in below.
    const bool same_payload = same_flag(stored.is_valid, lap.is_valid) && same_flag(stored.is_out_lap, f.is_out_lap) &&
                              same_flag(stored.is_in_lap, f.is_in_lap) &&
                              same_optional_bits(stored.fuel_used, f.fuel_used) && stored.summary == lap.summary_json &&
                              stored.braking_zones == lap.braking_zones_json &&
                              stored.sector_times == lap.sector_times_json && stored.tire_data == lap.tire_data_json;
    if (!same_payload) return std::unexpected(conflict(lap_label(lap) + " differs from the durable replay payload"));

    // A conflict needs a value on both sides. If only the prepared lap has coverage it is filled
    // in, and if only the row has it the row is kept.
    if (stored.track_coverage_pct && f.track_coverage_pct) {
        // An older build stored the same coverage as a percentage; the row keeps
        // it, and its readers take it as the fraction.
        if (!same_bits(*stored.track_coverage_pct, *f.track_coverage_pct) &&
            !telemetry::is_older_coverage_percentage(*stored.track_coverage_pct, *f.track_coverage_pct)) {
            return std::unexpected(conflict(lap_label(lap) + " has conflicting track coverage"));
        }
    } else if (f.track_coverage_pct) {
        auto filled = connection.execute(kFillCoverage, stored.id, static_cast<double>(*f.track_coverage_pct));
        if (!filled) return std::unexpected(database(filled.error()));
    }

    // Same rule as for coverage but with exact integers: 83456 stored against 83457 replayed is
    // refused, while a NULL column takes the replayed time.
    if (stored.official_lap_time_ms && f.official_lap_time_ms) {
        if (*stored.official_lap_time_ms != i64(*f.official_lap_time_ms)) {
            return std::unexpected(conflict(lap_label(lap) + " has a conflicting official lap time (" +
                                            std::to_string(*stored.official_lap_time_ms) + " ms stored, " +
                                            std::to_string(*f.official_lap_time_ms) + " ms replayed)"));
        }
    } else if (f.official_lap_time_ms) {
        auto filled = connection.execute(kFillOfficialTime, stored.id, i64(*f.official_lap_time_ms));
        if (!filled) return std::unexpected(database(filled.error()));
    }
    // Validated does not mean the row is untouched; chronology, coverage or official time may have
    // been filled on the way here.
    return PreparedLapOutcome::Validated;
}

// After a match, id is that of the row already in the table, not the id the preparation gave the
// lap. Corners, the seal and the returned lap ids must use this one, or they would point at a lap
// that was never inserted.
struct WrittenLap {
    PreparedLapOutcome outcome = PreparedLapOutcome::Inserted;
    std::string id;
};

// Decides whether a prepared lap is new or already stored. The order matters: ambiguity is ruled
// out first, then a clashing chronology, and only then is the single candidate read or a row
// inserted.
std::expected<WrittenLap, ProcessedSessionError> write_lap_within_session(Connection& connection,
                                                                          std::string_view session_id,
                                                                          const PreparedLap& lap,
                                                                          const std::optional<std::string>& file_id,
                                                                          std::string_view now) {
    std::optional<std::string> chron;
    if (const auto& c = lap.lap_facts.chronology) {
        if (!telemetry::is_valid_chronology(*c)) return std::unexpected(conflict("LAP_CHRONOLOGY_INVALID"));
        // From here on chronologies are compared as text, both in SQL and in revisit_lap. The
        // serialization must therefore give the same text for the same facts, or replays of stored
        // laps would stop matching.
        chron = telemetry::serialize_divuvedd_lap_chronology(*c);
    }

    // Counts rows this lap could be. With chronology A, a stored A and a stored NULL give 2;
    // without chronology, a stored A and a stored B give 2. Both are refused, since picking one
    // would be a guess. A stored B alone gives 0 for a lap with A and is left to the clash check.
    auto candidates = connection.query_value<std::int64_t>(kCountCandidates, session_id, i64(lap.lap_number),
                                                           i64(lap.lap_time_ms), chron);
    if (!candidates) return std::unexpected(database(candidates.error()));
    if (*candidates > 1) return std::unexpected(conflict(std::string(kLapChronologyAmbiguous)));

    if (chron) {
        const auto& c = *lap.lap_facts.chronology;
        // Looks at rows with the same number and time but another chronology. If the stored row
        // has the same source hash and segment 1 while this lap has segment 2, both may exist and
        // the lap is inserted. The same segment with different text, or another source hash, is a
        // conflict. IS NOT makes a row with no hash in its JSON count as different too.
        auto clash = connection.query_optional<std::int64_t>(kChronologyClash, session_id, i64(lap.lap_number),
                                                             i64(lap.lap_time_ms), *chron, c.source_content_sha256,
                                                             i64(c.source_segment));
        if (!clash) return std::unexpected(database(clash.error()));
        if (*clash) return std::unexpected(conflict("LAP_CHRONOLOGY_CONFLICT"));
    }

    auto stored = read_stored_lap(connection, session_id, lap, chron);
    if (!stored) return std::unexpected(database(stored.error()));
    if (!*stored) {
        if (auto inserted = insert_lap(connection, session_id, lap, chron, file_id, now); !inserted) {
            return std::unexpected(database(inserted.error()));
        }
        return WrittenLap{PreparedLapOutcome::Inserted, lap.id};
    }
    auto outcome = ZV_TRY(revisit_lap(connection, **stored, lap, chron));
    // The id is moved out only after revisit_lap has finished with the stored row.
    return WrittenLap{outcome, std::move((*stored)->id)};
}

// ---- corners ----

bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
    // Compares by value, unlike same_optional_bits, so 0.0 and -0.0 are equal for corners.
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;  // a not-a-number never equals anything
}

// Compares the derived content only; which lap and session the row belongs to is already fixed by
// the query.
bool same_corner(const LapCornerRow& stored, const LapCornerRow& prepared) {
    return stored.corner_type == prepared.corner_type && stored.corner_index == prepared.corner_index &&
           stored.start_dist == prepared.start_dist && stored.end_dist == prepared.end_dist &&
           same_float(stored.entry_speed, prepared.entry_speed) && same_float(stored.apex_speed, prepared.apex_speed) &&
           same_float(stored.exit_speed, prepared.exit_speed) &&
           same_float(stored.max_lateral_g, prepared.max_lateral_g) &&
           stored.steering_corrections == prepared.steering_corrections &&
           stored.braking_zone_index == prepared.braking_zone_index && stored.metadata_json == prepared.metadata_json;
}

// Keeps metadata_json outside the row because the column may be NULL, which the row's own field
// cannot express. validate_corners moves it in once it is known to be present.
struct StoredCorner {
    LapCornerRow row;
    std::optional<std::string> metadata_json;
};

// A lap without corners gives an empty vector, not an error. Rows come back in the order of
// kStoredCorners, which the caller depends on.
Result<std::vector<StoredCorner>> read_stored_corners(Connection& connection, std::string_view lap_id) {
    auto stmt = ZV_TRY(connection.prepare(kStoredCorners));
    ZV_TRY(stmt.bind_all(lap_id));
    std::vector<StoredCorner> rows;
    while (true) {
        auto more = ZV_TRY(stmt.step());
        if (!more) return rows;
        StoredCorner c;
        // The distances are plain floats in the row, so they are read into optionals first to
        // catch a NULL before it is turned into a not-a-number.
        std::optional<float> start;
        std::optional<float> end;
        RowReader r(stmt);
        r.read(0, c.row.corner_type);
        r.read(1, c.row.corner_index);
        r.read_f32(2, start);
        r.read_f32(3, end);
        r.read_f32(4, c.row.entry_speed);
        r.read_f32(5, c.row.apex_speed);
        r.read_f32(6, c.row.exit_speed);
        r.read_f32(7, c.row.max_lateral_g);
        r.read(8, c.row.steering_corrections);
        r.read(9, c.row.braking_zone_index);
        r.read(10, c.metadata_json);
        if (r.error()) return std::unexpected(*r.error());
        // NOT NULL columns; NaN is stored as NULL and then never matches.
        c.row.start_dist = start.value_or(std::numeric_limits<float>::quiet_NaN());
        c.row.end_dist = end.value_or(std::numeric_limits<float>::quiet_NaN());
        rows.push_back(std::move(c));
    }
}

// Used when the lap itself matched. Missing corners are filled in, while existing ones must equal
// the prepared set in number and content.
Outcome validate_corners(Connection& connection, std::string_view session_id, std::string_view lap_id,
                         const PreparedLap& lap, std::string_view now) {
    auto stored = read_stored_corners(connection, lap_id);
    if (!stored) return std::unexpected(database(stored.error()));
    // Only this direction is repaired. Stored corners with none prepared fall through to the size
    // check and become a conflict; none on both sides passes.
    if (stored->empty() && !lap.corner_rows.empty()) {
        if (auto done = insert_lap_corner_rows(connection, session_id, lap_id, lap.corner_rows, now); !done) {
            return std::unexpected(database(done.error()));
        }
        return {};
    }
    // Sorts pointers so the prepared rows are neither copied nor reordered. They stay valid
    // because lap outlives this function and is not changed in it.
    std::vector<const LapCornerRow*> sorted;
    sorted.reserve(lap.corner_rows.size());
    for (const auto& row : lap.corner_rows) sorted.push_back(&row);
    // Mirrors the ORDER BY of kStoredCorners. strong_order is used for the distances because a
    // plain < gives no consistent ordering once a not-a-number is present, which the sort
    // requires.
    std::ranges::stable_sort(sorted, [](const LapCornerRow* a, const LapCornerRow* b) {
        if (auto c = a->corner_type.compare(b->corner_type); c != 0) return c < 0;
        if (a->corner_index != b->corner_index) return a->corner_index < b->corner_index;
        if (auto c = std::strong_order(a->start_dist, b->start_dist); c != 0) return c < 0;
        return std::strong_order(a->end_dist, b->end_dist) < 0;
    });
    // Unequal sizes skip the loop entirely, which also keeps the index into the stored rows in
    // range.
    bool same = stored->size() == sorted.size();
    for (std::size_t i = 0; same && i < sorted.size(); ++i) {
        same = false;  // until this pair is compared
        auto& s = (*stored)[i];
        // Leaving the loop here keeps same at false, so a stored corner with NULL metadata is
        // reported as a mismatch.
        if (!s.metadata_json) break;
        s.row.metadata_json = std::move(*s.metadata_json);
        same = same_corner(s.row, *sorted[i]);
    }
    if (!same) return std::unexpected(conflict("derived corner payload differs for durable lap " + std::string(lap_id)));
    return {};
}

// Brings the corner rows in line with what happened to the lap. Only the Inserted case reaches the
// insert after the switch; the other two return from inside it.
Outcome store_corners(Connection& connection, std::string_view session_id, const WrittenLap& written,
                      const PreparedLap& lap, std::string_view now) {
    switch (written.outcome) {
        case PreparedLapOutcome::Inserted:
            break;
        case PreparedLapOutcome::Validated:
            return validate_corners(connection, session_id, written.id, lap, now);
        case PreparedLapOutcome::Refreshed: {
            // Has to run before the DELETE, which removes the only record of the mark. One marked
            // row is enough: if 1 of 12 old corners has is_synced 2, all the new rows get it
            // below.
            auto removed_in_cloud = connection.query_optional<std::int64_t>(
                "SELECT 1 FROM session_corners WHERE lap_id = ?1 AND is_synced = 2 LIMIT 1", written.id);
            if (!removed_in_cloud) return std::unexpected(database(removed_in_cloud.error()));
            // Replaced as a whole rather than matched up, since a newer analysis may find a
            // different number of corners and old rows would otherwise remain beside the new ones.
            if (auto gone = connection.execute("DELETE FROM session_corners WHERE lap_id = ?1", written.id); !gone) {
                return std::unexpected(database(gone.error()));
            }
            if (auto done = insert_lap_corner_rows(connection, session_id, written.id, lap.corner_rows, now); !done) {
                return std::unexpected(database(done.error()));
            }
            if (*removed_in_cloud) {
                auto kept = connection.execute("UPDATE session_corners SET is_synced = 2 WHERE lap_id = ?1", written.id);
                if (!kept) return std::unexpected(database(kept.error()));
            }
            return {};
        }
    }
    if (auto done = insert_lap_corner_rows(connection, session_id, written.id, lap.corner_rows, now); !done) {
        return std::unexpected(database(done.error()));
    }
    return {};
}

// ---- batch ----

Outcome check_batch_duplicates(Connection& connection, std::string_view session_id,
                               const std::vector<PreparedLap>& laps) {
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    // Maps lap number and time to the chronology of the latest lap seen with them. The pointers
    // refer into laps, so that vector must not change while this runs. The check has to come
    // before any lap is written, because writing could fill the very row that makes the batch
    // ambiguous.
    std::map<Key, const std::optional<telemetry::DivuveddLapChronology>*> last_seen;
    for (const auto& lap : laps) {
        const Key key{lap.lap_number, lap.lap_time_ms};
        const auto* chron = &lap.lap_facts.chronology;
        auto [it, fresh] = last_seen.try_emplace(key, chron);
        if (!fresh) {
            // Suppose two laps numbered 5 at 90000 ms carry chronologies A and B, and a stored row
            // has none. Whichever came first would claim that row, so the batch is refused. Equal
            // chronologies pass, and the second lap is later compared with the row of the first.
            if (*it->second != *chron) {
                auto legacy = connection.query_optional<std::int64_t>(kLegacyLapExists, session_id,
                                                                      i64(lap.lap_number), i64(lap.lap_time_ms));
                if (!legacy) return std::unexpected(database(legacy.error()));
                if (*legacy) return std::unexpected(conflict(std::string(kLapChronologyAmbiguous)));
            }
            // Comparing neighbours is enough: if the laps sharing a key are not all alike, at
            // least one adjacent pair differs and triggers the query.
            it->second = chron;
        }
    }
    return {};
}

// A session holds one snapshot per source run as far as this function is concerned. A replay with
// the same bytes returns the existing id and leaves the row as it is; otherwise a new id is
// created.
std::expected<std::string, ProcessedSessionError> store_setup_snapshot(Connection& connection,
                                                                       std::string_view session_id,
                                                                       const telemetry::SetupSnapshotDivuved& capture,
                                                                       const PreparedSetupSnapshot& prepared,
                                                                       std::string_view now) {
    auto stmt = connection.prepare(
        "SELECT id, raw_snapshot_gzip FROM setup_snapshots WHERE session_id = ?1 AND source_run_id = ?2");
    if (!stmt) return std::unexpected(database(stmt.error()));
    if (auto bound = stmt->bind_all(session_id, capture.source_run_id); !bound) {
        return std::unexpected(database(bound.error()));
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(database(row.error()));
    if (*row) {
        std::string id;
        std::optional<std::vector<std::uint8_t>> gzip;
        RowReader r(*stmt);
        r.read(0, id);
        r.read(1, gzip);
        if (r.error()) return std::unexpected(database(*r.error()));
        // Both sides are optional, so NULL matches a snapshot prepared without bytes, while bytes
        // on one side only are a conflict. No other column is compared.
        if (gzip != prepared.raw_snapshot_gzip) {
            return std::unexpected(conflict("setup snapshot bytes changed for session " + std::string(session_id) +
                                            " and the same source run"));
        }
        return id;
    }

    std::string id = core::new_uuid_v4().to_string();
    std::optional<Blob> gzip;
    if (prepared.raw_snapshot_gzip) gzip = Blob(*prepared.raw_snapshot_gzip);
    // The values must follow ?1 to ?27 of kInsertSetupSnapshot. A snapshot without raw bytes is
    // stored with a NULL blob and marked local_only instead of pending.
    auto inserted = connection.execute(
        kInsertSetupSnapshot, id, session_id, capture.source_run_id, prepared.sim, capture.channel, gzip,
        prepared.raw_snapshot_hash, prepared.raw_snapshot_size_bytes, capture.algorithm, capture.fingerprint_version,
        capture.fingerprint_sha256, capture.car_key, capture.variant_key, capture.value_space,
        prepared.canonical_vector_json, capture.adapter_id, capture.adapter_version, capture.mapping_coverage,
        prepared.mapping_diagnostics_json, prepared.exact_eligible, capture.update_count, capture.potentially_mixed,
        prepared.parse_status, prepared.parse_error_code,
        std::string_view(prepared.raw_snapshot_gzip ? "pending" : "local_only"), rfc3339_text(capture.captured_at),
        now);
    if (!inserted) return std::unexpected(database(inserted.error()));
    return id;
}

// Must run inside the caller's transaction: it returns at the first failure and leaves earlier
// writes for the rollback to undo.
std::expected<StoredSessionBatch, ProcessedSessionError> store_in_transaction(Connection& connection,
                                                                              const PreparedSession& prepared,
                                                                              const BatchStoreOptions& options) {
    const auto& session = prepared.session;
    // Taken once, so the laps, corners and snapshot written by this batch share one timestamp
    // however long the loop takes.
    const std::string now = now_text(*options.clock);

    StoredSessionBatch result;
    auto session_id = ZV_TRY(resolve_batch_session(connection, session));
    result.session_id = std::move(session_id);
    // A reference into result, so result.session_id must keep its value until the end of the
    // function.
    const std::string& sid = result.session_id;

    ZV_TRY(check_legacy_lap_keys(connection, session.legacy_check_keys, sid));
    if (session.source_file_id) {
        // OR IGNORE lets a replay link the same file to the same session again without failing on
        // the existing row.
        auto linked = connection.execute(
            "INSERT OR IGNORE INTO source_file_sessions (file_kind, file_id, session_id) VALUES (?1, ?2, ?3)",
            std::string_view(session.source_is_lmu ? "lmu" : "ibt"), *session.source_file_id, sid);
        if (!linked) return std::unexpected(database(linked.error()));
    }
    ZV_TRY(check_batch_duplicates(connection, sid, prepared.laps));

    // Stays empty for a session without a file reference, which leaves ibt_file_id NULL on its new
    // laps.
    std::optional<std::string> file_id;
    if (session.file_ref) file_id = session.file_ref->file_id;
    result.lap_ids.reserve(prepared.laps.size());
    const auto processing = core::log::target("storage::processing");
    for (std::size_t i = 0; i < prepared.laps.size(); ++i) {
        const PreparedLap& lap = prepared.laps[i];
        auto written = ZV_TRY(write_lap_within_session(connection, sid, lap, file_id, now));
        ZV_TRY(store_corners(connection, sid, written, lap, now));
        // The preparation took these digests of the blob the lap was written with.
        const TelemetryBlobDigests digests{lap.blob.compressed_sha256, lap.blob.decoded_sha256};
        // Runs after the corner rows are in their final state, and for every outcome, including
        // laps that were only validated.
        if (auto sealed = seal_corner_snapshot(connection, written.id, now, digests, lap.blob.gzip); !sealed) {
            return std::unexpected(database(sealed.error()));
        }
        core::log::event(processing, core::log::Level::trace, "Prepared lap persisted in processed-session transaction",
                         {{"batch_lap_index", static_cast<std::uint64_t>(i)},
                          {"lap_number", static_cast<std::uint64_t>(lap.lap_number)},
                          {"outcome", prepared_lap_outcome_name(written.outcome)}});
        // Keeps lap_ids in the order of prepared.laps. Two equal laps in one batch yield the same
        // id twice. The move empties written.id, so nothing after this may use it.
        result.lap_ids.push_back(std::move(written.id));
        // Called while the transaction is still open, so a reported lap can still be rolled back
        // if a later lap or step fails.
        if (options.after_lap) options.after_lap(i, written.outcome);
    }

    // Needs both the capture and its prepared form; with either one absent, setup_snapshot_id
    // keeps its default.
    if (prepared.setup_snapshot && session.setup_snapshot) {
        result.setup_snapshot_id =
            ZV_TRY(store_setup_snapshot(connection, sid, *session.setup_snapshot, *prepared.setup_snapshot, now));
    }

    if (auto facts = upsert_session_race_facts(connection, sid, session.race_facts_json, *options.clock); !facts) {
        return std::unexpected(database(facts.error()));
    }
    if (auto identity = update_session_identity(connection, sid, session, *options.journal); !identity) {
        return std::unexpected(database(identity.error()));
    }
    if (auto ended = update_session_end(connection, sid, session.ended_at); !ended) {
        return std::unexpected(database(ended.error()));
    }
    // Comes last and in the same transaction, so a file is not marked ready for a session whose
    // laps were refused.
    if (session.file_ref) {
        if (auto ready = mark_file_ready(connection, *session.file_ref, sid, session.track_name, session.car_name, now);
            !ready) {
            return std::unexpected(database(ready.error()));
        }
    }
    return result;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run. The return after the switch
// covers a value outside the enumerators.
std::string_view prepared_lap_outcome_name(PreparedLapOutcome outcome) {
    switch (outcome) {
        case PreparedLapOutcome::Inserted:
            return "Inserted";
        case PreparedLapOutcome::Refreshed:
            return "Refreshed";
        case PreparedLapOutcome::Validated:
            return "Validated";
    }
    return "Inserted";
}

std::expected<StoredSessionBatch, ProcessedSessionError> store_session_batch(Connection& connection,
                                                                             PreparedSession prepared,
                                                                             const BatchStoreOptions& options) {
    // Rolls back on every early return: nothing of a refused batch stays.
    auto tx = Transaction::begin(connection, Transaction::Mode::immediate);
    // Immediate mode takes the write lock at the start, so no other writer can add a lap between
    // the candidate checks and the inserts that rely on them.
    if (!tx) return std::unexpected(database(tx.error()));
    auto result = store_in_transaction(connection, prepared, options);
    if (!result) return result;
    if (auto committed = tx->commit(); !committed) return std::unexpected(database(committed.error()));
    // Raised only after the commit, so a reader that sees the new number can also find the rows.
    // It goes up once per batch, not per lap, and also when every lap was merely validated.
    if (!result->lap_ids.empty()) g_stored_laps_generation.fetch_add(1, std::memory_order_acq_rel);
    return result;
}

// Overwrites the derived columns without checking that the lap is stale, so that decision belongs
// to the caller, as do the blob, the chronology and the corner rows. Raising the version in the
// same statement keeps the next replay from refreshing again.
Result<void> refresh_stale_lap(Connection& connection, std::string_view lap_id, const PreparedLap& lap) {
    const auto& f = lap.lap_facts;
    ZV_TRY(connection.execute(kRefreshStaleLap, lap_id, lap.is_valid, f.is_out_lap, f.is_in_lap,
                              widened(f.fuel_used), lap.summary_json, lap.braking_zones_json,
                              lap.sector_times_json, lap.tire_data_json, widened(f.track_coverage_pct),
                              widened(f.official_lap_time_ms), f.sim_clean, kCurrentLapAnalysisVersion));
    return {};
}

// The acquire load pairs with the increment after the commit. Callers should compare for
// inequality with a value they kept, since several batches may have been stored in between.
std::uint64_t stored_laps_generation() { return g_stored_laps_generation.load(std::memory_order_acquire); }

}  // namespace zv::storage
