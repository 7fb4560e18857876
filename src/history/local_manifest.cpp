/*
 * Reads stored laps and ties each one's blob, decoded content and identity together before handing
 * them on. For a single lap, read_local_lap_manifest copies the row out in a short transaction,
 * closes it, then decodes, adds the optional session and detail, seals the result and compares it
 * with cloud data. For a session's companion, read_local_manifest gathers state, laps and corners
 * in one transaction and validates the whole. Reads that are given a request scope compare it with
 * the live one before touching the database, and one budget runs through all steps of a call.
 */
#include "history/local_manifest.hpp"

#include "history/budgeted_local_read.hpp"
#include "history/local_laps_page.hpp"
#include "storage/sessions/session_corner_rows.hpp"
#include "core/hash.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/wire_uuid.hpp"
#include "core/try.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zv::history {

namespace {

using telemetry::ColumnUnreadable;
using telemetry::ColumnValue;
using telemetry::LapReadFailure;
using telemetry::ManifestLapColumn;

}  // namespace

std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_session_local_manifest(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache) {
    // The guard is taken before the transaction and so is released after it, as locals are
    // destroyed in reverse order.
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
    // The verdict cache belongs to the caller, so verdicts on blobs can be carried from one call
    // to the next.
    auto entries = ZV_TRY(read_local_manifest_rows(connection, request, budget, cache));
    // The entries are handed out only if the commit succeeds; a failed commit fails the whole
    // read.
    ZV_TRY(map_read_failure(transaction.commit(), budget));
    return entries;
}

namespace {

// Compared with session ids as well as lap ids.
constexpr core::Uuid kNilLapUuid{};

// Scope parts compared one by one, and the given scope valid.
bool same_valid_scope(const core::OwnerScope& record, const core::OwnerScope& scope) {
    // Equality alone would let two equal but invalid scopes through. Testing one of them is
    // enough, since they are equal by then.
    return record == scope && core::is_valid_owner_scope(scope);
}

// The blob is kept apart from the other columns because it is moved into decoding, while the row
// goes unchanged into the result.
struct LocalLapBlobRow {
    std::vector<std::uint8_t> blob;
    LocalLapRow row;
};

// The state query, then the row query, inside the caller's transaction.
std::expected<LocalLapBlobRow, LapReadFailure> read_local_lap_blob_row(storage::Connection& connection,
                                                                       const LocalLapManifestRequest& request,
                                                                       const core::OwnerScope& current_scope,
                                                                       const telemetry::ReadBudget& budget) {
    const std::string lap_id = request.lap_id.to_string();
    const std::string session_id = request.session_id.to_string();
    {
        // Fetches sync states and blob size without the blob itself, so a removed or oversized lap
        // is refused before its bytes are loaded. This is also where the owner scope is applied;
        // the row query below goes by the ids alone.
        auto state = ZV_TRY(storage::read_scoped_lap_blob_state(connection, lap_id, session_id, current_scope, budget));
        if (!state) return std::unexpected(LapReadFailure::blob_missing);
        const storage::ScopedLapBlobState& stored = *state;
        // NULL becomes -1, which is neither live nor removed, and so ends as invalid data below.
        auto sync_state = [](const std::optional<std::int64_t>& value) { return value.value_or(-1); };
        // Both states are tested for removal before either is tested for range: a lap in state 7
        // under a session in state 2 is tombstoned, not invalid.
        if (sync_state(stored.lap_synced) == 2 || sync_state(stored.session_synced) == 2) {
            return std::unexpected(LapReadFailure::tombstoned);
        }
        for (std::int64_t synced : {sync_state(stored.lap_synced), sync_state(stored.session_synced)}) {
            if (synced != 0 && synced != 1) return std::unexpected(LapReadFailure::invalid_data);
        }
        if (stored.blob_bytes == 0) return std::unexpected(LapReadFailure::blob_missing);
        // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
        if (stored.blob_bytes < 0 || static_cast<std::uint64_t>(stored.blob_bytes) > kSampleLimits.max_compressed_bytes) {
            return std::unexpected(LapReadFailure::too_large);
        }
    }
    // A spent budget stops here, before the blob is loaded.
    ZV_TRY(telemetry::check_read_budget(budget));

    auto stored = ZV_TRY(storage::read_stored_lap_blob_row(connection, lap_id, session_id, budget));
    if (!stored) return std::unexpected(LapReadFailure::blob_missing);
    storage::StoredLapBlobRow& row = *stored;
    // The blob may have changed between the two statements of a deferred
    // transaction only if another writer got in; bound it again.
    if (row.blob.empty()) return std::unexpected(LapReadFailure::blob_missing);
    if (row.blob.size() > kSampleLimits.max_compressed_bytes) return std::unexpected(LapReadFailure::too_large);

    LocalLapBlobRow result;
    result.blob = std::move(row.blob);
    // A NULL or unknown simulator is no error yet; it becomes an empty value, which later fails
    // the comparison with the requested simulator.
    result.row.sim = row.sim ? core::parse_simulator_kind(*row.sim) : std::nullopt;
    result.row.lap_time_ms = row.lap_time_ms;
    result.row.official_lap_time_ms = row.official_lap_time_ms;
    result.row.sim_clean = row.sim_clean;
    result.row.analysis_version = row.analysis_version;
    result.row.chronology_json = std::move(row.chronology_json);
    return result;
}

}  // namespace

std::expected<void, LocalReadFailure> check_lap_identity_for_scope(const LapIdentityRecord& record,
                                                                   const core::OwnerScope& scope) {
    // The scope goes first, so a record of another scope is reported as a scope change even if its
    // other fields are bad as well.
    if (!same_valid_scope(record.scope, scope)) return std::unexpected(LapReadFailure::scope_changed);
    // Session and lap need two different, non-nil ids and a known simulator. The metadata revision
    // may be absent, but if given it must be a printable label.
    if (record.session_id == kNilLapUuid || record.lap_id == kNilLapUuid || record.session_id == record.lap_id ||
        !record.sim || (record.metadata_revision && !telemetry::is_printable_label(*record.metadata_revision))) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    const std::optional<core::Uuid>& owner = record.owner.verified_id;
    // A cloud lap needs a verified owner equal to the scope's owner. A local lap may have none and
    // then fits any valid scope, but a verified owner on it must match: with owner A and a scope
    // without an owner, it is refused.
    const bool owner_fits = record.source == LapSource::cloud
                                ? owner && scope.owner_id && *owner == *scope.owner_id
                                : !owner || (scope.owner_id && *owner == *scope.owner_id);
    if (!owner_fits) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

namespace {

// Steps 1 to 4 of sealing: the budget, the identity, the digest texts and no
// extra text, the limits.
std::expected<void, LocalReadFailure> check_lap_for_sealing(std::span<const std::uint8_t> blob,
                                                            const DecodedLapBlob& decoded,
                                                            const core::OwnerScope& scope,
                                                            const LapIdentityRecord& record,
                                                            const telemetry::ReadBudget& budget) {
    // The tests run from budget to identity to digests to sizes and do no hashing, so a lap that
    // cannot be sealed is turned away cheaply.
    ZV_TRY(telemetry::check_read_budget(budget));
    ZV_TRY(check_lap_identity_for_scope(record, scope));
    // Only the form of the digests is tested here, not whether they match the content;
    // build_lap_manifest compares them itself.
    if (!core::is_lower_hex_sha256(decoded.compressed_sha256) ||
        !core::is_lower_hex_sha256(decoded.decoded_sha256) || decoded.extra_text) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The compressed bytes, the decoded text and the sample count each have a limit of their own,
    // and a value equal to its limit passes.
    if (blob.size() > kSampleLimits.max_compressed_bytes ||
        decoded.decoded_json.size() > kSampleLimits.max_decoded_bytes ||
        decoded.samples.size() > kSampleLimits.max_samples) {
        return std::unexpected(LapReadFailure::too_large);
    }
    return {};
}

}  // namespace

// For a blob and a decode that reach the caller separately, so nothing the decode says is taken as
// given: both digests are computed again and the blob is decoded a second time. A lap held as an
// OwnDecodedLap goes through seal_decoded_lap, which does without this work.
std::expected<LapManifest, LocalReadFailure> build_lap_manifest(std::vector<std::uint8_t> blob,
                                                                DecodedLapBlob decoded,
                                                                const core::OwnerScope& scope,
                                                                LapIdentityRecord record,
                                                                const telemetry::ReadBudget& budget) {
    ZV_TRY(check_lap_for_sealing(blob, decoded, scope, record, budget));
    auto compressed = ZV_TRY(telemetry::sha256_hex_within_budget(blob, budget));
    // The digest claimed by the decode must be that of these very bytes; otherwise blob and decode
    // come from different content.
    if (compressed != decoded.compressed_sha256) return std::unexpected(LapReadFailure::content_changed);
    auto text = ZV_TRY(telemetry::sha256_hex_within_budget(decoded.decoded_json, budget));
    if (text != decoded.decoded_sha256) return std::unexpected(LapReadFailure::content_changed);

    // Matching digests say nothing about the parsed samples, so the blob is decoded afresh and the
    // whole result compared.
    auto fresh = ZV_TRY(decode_stored_lap_blob(blob, kSampleLimits, budget));
    if (fresh != decoded) return std::unexpected(LapReadFailure::content_changed);
    ZV_TRY(telemetry::check_read_budget(budget));
    // Blob, decode and record are moved only now, after the last check that reads them.
    return LapManifest{.identity = std::move(record),
                       .compressed_blob = std::move(blob),
                       .decoded = std::move(decoded),
                       .budget = budget};
}

std::expected<OwnDecodedLap, LocalReadFailure> decode_lap_for_sealing(std::vector<std::uint8_t> blob,
                                                                      const telemetry::ReadBudget& budget,
                                                                      std::optional<std::string_view> blob_sha256) {
    // The decode reads the blob in place, so it has to finish before the blob is moved into the
    // result. Binding the two here is what lets seal_decoded_lap skip a second decode.
    auto decoded = ZV_TRY(decode_stored_lap_blob(blob, kSampleLimits, budget, blob_sha256));
    return OwnDecodedLap(std::move(blob), std::move(decoded));
}

std::expected<OwnDecodedLap, LocalReadFailure> own_arrived_lap(std::vector<std::uint8_t> blob, DecodedLapBlob decoded,
                                                               const telemetry::ReadBudget& budget) {
    // No decoding or hashing happens here. The pair is taken as belonging together, so the caller
    // must pass the decode made from this very blob.
    ZV_TRY(telemetry::check_read_budget(budget));
    // An empty blob is refused with the same failure as one over the limit.
    if (blob.empty() || blob.size() > kSampleLimits.max_compressed_bytes) {
        return std::unexpected(LocalReadFailure::too_large);
    }
    return OwnDecodedLap(std::move(blob), std::move(decoded));
}

std::expected<LapManifest, LocalReadFailure> seal_decoded_lap(OwnDecodedLap lap, const core::OwnerScope& scope,
                                                              LapIdentityRecord record,
                                                              const telemetry::ReadBudget& budget) {
    // Checks identity, digest form and limits, but neither hashes nor decodes again; it relies on
    // OwnDecodedLap holding a blob together with its own decode.
    ZV_TRY(check_lap_for_sealing(lap.blob_, lap.decoded_, scope, record, budget));
    return LapManifest{.identity = std::move(record),
                       .compressed_blob = std::move(lap.blob_),
                       .decoded = std::move(lap.decoded_),
                       .budget = budget};
}

std::expected<LocalLapManifestRead, LocalReadFailure> read_local_lap_manifest(
    storage::Connection& connection, const LocalLapManifestRequest& request, const core::OwnerScope& current_scope,
    const telemetry::ReadBudget& budget) {
    // From here on the request's scope and the current one are equal, so it makes no difference
    // which of them a later step is given.
    if (!same_valid_scope(request.scope, current_scope)) return std::unexpected(LapReadFailure::scope_changed);
    // The expected digest is later compared as text, so it must be lower-case hex; an upper-case
    // one is refused here and not mistaken for changed content.
    if (request.lap_id == kNilLapUuid || request.session_id == kNilLapUuid ||
        (request.expected_compressed_sha256 &&
         !core::is_lower_hex_sha256(*request.expected_compressed_sha256))) {
        return std::unexpected(LapReadFailure::invalid_data);
    }

    // Declared outside the block so that the row outlives the transaction. The initial failure is
    // a placeholder that the read below replaces.
    std::expected<LocalLapBlobRow, LapReadFailure> stored = std::unexpected(LapReadFailure::source_unavailable);
    {
        // The block ends the transaction and releases the guard before the slow decoding starts.
        // It also has to be over before read_local_history_detail, which opens a guard and a
        // transaction of its own on this connection.
        auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
        auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
        stored = read_local_lap_blob_row(connection, request, current_scope, budget);
        if (!stored) return std::unexpected(stored.error());
        ZV_TRY(telemetry::check_read_budget(budget));
        // The commit comes after the row has been copied out, so nothing below depends on the
        // transaction.
        ZV_TRY(map_read_failure(transaction.commit(), budget));
    }

    // The blob is moved out of the stored row here; only the row's other columns may be used
    // afterwards.
    auto decoded = ZV_TRY(decode_lap_for_sealing(std::move(stored->blob), budget));
    // Compares the digest found in decoding with the one the caller expects, so a lap rewritten
    // since the caller learned its digest is reported as changed.
    if (request.expected_compressed_sha256 &&
        *request.expected_compressed_sha256 != decoded.decoded().compressed_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }
    ZV_TRY(telemetry::check_read_budget(budget));

    LapIdentityRecord record;
    record.scope = current_scope;
    record.session_id = request.session_id;
    record.lap_id = request.lap_id;
    record.source = LapSource::local;
    record.sim = stored->row.sim;
    // An empty simulator equals no requested one, so a NULL or unknown column fails here too. This
    // comes before the optional reads, which would be wasted on the wrong simulator.
    if (record.sim != request.sim) return std::unexpected(LapReadFailure::invalid_data);

    std::optional<SessionManifest> session;
    if (request.want_session_context) {
        auto read = ZV_TRY(read_session_manifest(connection, request.session_id, request.scope, current_scope, budget));
        session = std::move(read);
    }
    std::optional<telemetry::HistoricalDetailEnvelope> detail;
    // The offset is also the switch: offset 0 asks for the first page of the detail, and only an
    // absent offset leaves the detail out.
    if (request.detail_inventory_offset) {
        auto read =
            ZV_TRY(read_local_history_detail(connection, request.scope, current_scope, request.session_id,
                request.lap_id, request.sim, *request.detail_inventory_offset, budget));
        detail = std::move(read);
    }

    // The decoded lap and the record are moved from here; the checks that follow work on the
    // manifest.
    auto manifest = ZV_TRY(seal_decoded_lap(std::move(decoded), current_scope, std::move(record), budget));
    // Needs the sealed manifest, since the context is compared with its identity and digests.
    if (request.cloud_context) {
        ZV_TRY(check_analysis_lap_against_manifest(*request.cloud_context, manifest, current_scope, budget));
    }
    std::optional<AnalysisManifestEntry> listing;
    // Once a listing is given, the lap must be in it: an empty listing fails the read with invalid
    // data, while no listing skips the check.
    if (request.analysis_manifest) {
        auto listed = ZV_TRY(check_manifest_listing(manifest, current_scope, *request.analysis_manifest, budget));
        listing = std::move(listed);
    }
    return LocalLapManifestRead{.manifest = std::move(manifest),
                                .row = std::move(stored->row),
                                .session = std::move(session),
                                .detail = std::move(detail),
                                .listing = std::move(listing)};
}

std::expected<void, LocalReadFailure> check_analysis_lap_against_manifest(const CloudLapContext& context,
                                                                          const LapManifest& manifest,
                                                                          const core::OwnerScope& scope,
                                                                          const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    const LapIdentityRecord& identity = manifest.identity;
    if (!same_valid_scope(identity.scope, scope)) return std::unexpected(LapReadFailure::scope_changed);
    // The owner must be equal as well, not only the ids and the simulator. Malformed digests are
    // refused here, so content_changed below means that two well-formed digests differ.
    if (identity.owner != context.owner || identity.session_id != context.session_id ||
        identity.lap_id != context.lap_id || identity.sim != context.sim ||
        !core::is_lower_hex_sha256(context.compressed_sha256) ||
        !core::is_lower_hex_sha256(context.decoded_sha256)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The identity already matched, so a difference here means the same lap with other content.
    if (manifest.decoded.compressed_sha256 != context.compressed_sha256 ||
        manifest.decoded.decoded_sha256 != context.decoded_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }
    return {};
}

std::expected<AnalysisManifestEntry, LocalReadFailure> check_manifest_listing(
    const LapManifest& manifest, const core::OwnerScope& scope, const std::vector<AnalysisManifestEntry>& listing,
    const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    const LapIdentityRecord& identity = manifest.identity;
    if (!same_valid_scope(identity.scope, scope)) return std::unexpected(LapReadFailure::scope_changed);
    for (const AnalysisManifestEntry& entry : listing) {
        // All seven values must agree in one entry. An entry with the right ids and digests but a
        // decoded size one byte off does not match, and the search goes on.
        if (entry.lap_id == identity.lap_id && entry.session_id == identity.session_id && entry.sim == identity.sim &&
            entry.compressed_sha256 == manifest.decoded.compressed_sha256 &&
            entry.decoded_sha256 == manifest.decoded.decoded_sha256 &&
            entry.compressed_bytes == manifest.compressed_blob.size() &&
            entry.decoded_bytes == manifest.decoded.decoded_json.size()) {
            // Returned as a copy, so the result does not depend on the listing's lifetime; with
            // duplicates the first one wins.
            return entry;
        }
    }
    // Nothing here tells an unlisted lap from one listed with other content; both are invalid
    // data.
    return std::unexpected(LapReadFailure::invalid_data);
}

namespace {

// A sync state column: NULL reads as 0; 2 is removed in the cloud; above 2
// (or unreadable) is invalid data.
std::expected<void, LapReadFailure> manifest_sync_state(const storage::StoredColumn<std::int64_t>& state) {
    // An unreadable column is refused first, because only a readable one can be tested for NULL.
    if (!state) return std::unexpected(LapReadFailure::invalid_data);
    const std::int64_t value = state->value_or(0);
    if (value == 2) return std::unexpected(LapReadFailure::tombstoned);
    // Negative values are refused as well, which leaves 0 and 1 as the states that pass.
    if (value < 0 || value > 2) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

std::expected<core::SimulatorKind, LapReadFailure> read_manifest_session(storage::Connection& connection,
                                                                         const std::string& session_id,
                                                                         const core::OwnerScope& scope,
                                                                         const telemetry::ReadBudget& budget) {
    // The owner scope is applied in this query, so a session of another owner looks like one that
    // does not exist.
    auto session = ZV_TRY(storage::read_manifest_session_columns(connection, session_id, scope, budget));
    if (!session) return std::unexpected(LapReadFailure::blob_missing);
    const storage::StoredColumn<std::string>& sim = session->sim;
    if (!sim) return std::unexpected(LapReadFailure::invalid_data);
    // A NULL simulator counts as nothing to read, unlike an unreadable column or an unknown name,
    // which are invalid data.
    if (!*sim) return std::unexpected(LapReadFailure::blob_missing);
    // Comes before the simulator is parsed, so a removed session with an unknown simulator is
    // still reported as tombstoned.
    ZV_TRY(manifest_sync_state(session->is_synced));
    auto kind = core::parse_simulator_kind(**sim);
    if (!kind) return std::unexpected(LapReadFailure::invalid_data);
    return *kind;
}

// The manifest's rows inside the caller's transaction.
std::expected<LocalManifest, LapReadFailure> read_local_manifest_in_transaction(
    storage::Connection& connection, const core::OwnerScope& scope, const core::Uuid& session_id,
    const core::Uuid& lap_id, const telemetry::ReadBudget& budget) {
    const std::string session_text = session_id.to_string();
    const std::string lap_text = lap_id.to_string();
    // Must come first: the queries after it are given ids and no owner scope, so this read is what
    // ties them to the owner.
    auto sim = ZV_TRY(read_manifest_session(connection, session_text, scope, budget));
    {
        // The selected lap has to exist in this session and be live before the wider listing is
        // worth reading.
        auto selected = ZV_TRY(storage::read_lap_sync_column(connection, lap_text, session_text, budget));
        if (!selected) return std::unexpected(LapReadFailure::blob_missing);
        ZV_TRY(manifest_sync_state(*selected));
    }
    LocalManifest manifest;
    manifest.session_id = session_id;
    manifest.lap_id = lap_id;
    manifest.sim = sim;
    {
        // Counts the session's live laps without the row limit, which is how a shortened list is
        // noticed below.
        auto total = ZV_TRY(storage::count_live_laps_of_session(connection, session_text, budget));
        manifest.total_laps = total;
    }
    telemetry::LocalManifestRequest rows_request;
    rows_request.session_id = session_id;
    rows_request.requested_lap_id = lap_id;
    // At most this many laps are listed; the lap the caller asked for is named in the request
    // beside the limit.
    rows_request.row_limit = static_cast<std::uint32_t>(telemetry::kMaxCompanionLaps);
    // Lives for this call alone, so no verdict on a blob is carried over from an earlier read.
    telemetry::BlobVerdictCache verdicts;
    auto laps = ZV_TRY(read_local_manifest_rows(connection, rows_request, budget, verdicts));
    manifest.laps = std::move(laps);

    auto corners = ZV_TRY(storage::read_local_manifest_corners(connection, session_text, lap_text, budget));
    // Only the list is moved out; the dropped and counted numbers are still read below.
    manifest.corners = std::move(corners.held);
    manifest.dropped_corners = corners.dropped;
    // A total equal to the limit is still complete; one lap more and the inventory is marked
    // incomplete.
    manifest.inventory_complete = manifest.total_laps <= telemetry::kMaxCompanionLaps;
    // Two things make the corners incomplete: more counted than the limit allows, or even one
    // dropped.
    manifest.corners_complete = corners.counted <= telemetry::kMaxCompanionCorners && corners.dropped == 0;
    // Runs last because the rules look at the finished manifest, completeness flags included.
    if (!telemetry::validate_historical_companion(manifest)) return std::unexpected(LapReadFailure::invalid_data);
    return manifest;
}

}  // namespace

std::expected<LocalManifest, LocalReadFailure> read_local_manifest(storage::Connection& connection,
                                                                   const core::OwnerScope& request_scope,
                                                                   const core::OwnerScope& live_scope,
                                                                   const core::Uuid& session_id,
                                                                   const core::Uuid& lap_id,
                                                                   const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    // Checked before the guard is armed, so a request made under an earlier scope does not reach
    // the database.
    if (!same_valid_scope(request_scope, live_scope)) return std::unexpected(LapReadFailure::scope_changed);
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
    // Uses this call's transaction, so the lap total, the lap rows and the corners come from the
    // same state.
    auto manifest = ZV_TRY(read_local_manifest_in_transaction(connection, live_scope, session_id, lap_id, budget));
    ZV_TRY(map_read_failure(transaction.commit(), budget));
    // Checked once more after the commit, so a manifest finished too late is dropped and not
    // returned.
    ZV_TRY(telemetry::check_read_budget(budget));
    return manifest;
}

std::string local_manifest_revision(const LocalManifest& manifest) {
    // The revision is the digest of the canonical text, so two manifests that are written alike
    // share it, and a change that does not reach that text leaves it as it was.
    return core::sha256_hex(telemetry::write_canonical_companion(manifest));
}

std::expected<telemetry::HistoricalDetailEnvelope, LocalReadFailure> read_local_history_detail(
    storage::Connection& connection, const core::OwnerScope& request_scope, const core::OwnerScope& live_scope,
    const core::Uuid& session_id, const core::Uuid& lap_id, core::SimulatorKind sim, std::uint64_t offset,
    const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    if (!same_valid_scope(request_scope, live_scope)) return std::unexpected(LapReadFailure::scope_changed);
    // Refused before the database is touched; an offset equal to the maximum is still accepted.
    if (offset > telemetry::kMaxHistoryCount) return std::unexpected(LapReadFailure::invalid_data);
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
    const LocalLapsPageRequest request{live_scope, session_id, lap_id};
    // The page functions open no transaction of their own. The one held here makes the header, the
    // inventory and the selected lap agree.
    auto document = ZV_TRY(build_local_history_detail(connection, request, sim, offset, budget));
    ZV_TRY(telemetry::check_read_budget(budget));
    // The document is complete by now, but a failed commit still discards it.
    ZV_TRY(map_read_failure(transaction.commit(), budget));
    return document;
}

}  // namespace zv::history
