/*
 * Reads stored laps out of the local database in two ways: as the manifest rows of a whole
 * session, and as one lap sealed with its blob. Both work inside a budgeted guard and a
 * transaction and turn storage errors into read failures. The single-lap path first checks the
 * lap's state, then fetches the row, and decodes only after the transaction has ended. Its result
 * passes through build_lap_manifest, which takes any blob with its decoded form and proves that
 * they belong together under the given scope.
 */
#include "analysis/local_manifest.hpp"

#include "analysis/budgeted_local_read.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/wire_uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zv::analysis {

namespace {

using telemetry::ColumnUnreadable;
using telemetry::ColumnValue;
using telemetry::LapReadFailure;
using telemetry::ManifestLapColumn;

// The current row of the lap query, each column read only when asked for.
class StatementLapRow final : public telemetry::StoredLapRow {
public:
    // Borrows the statement, so this view must not outlive it, and the next step changes what it
    // reads.
    explicit StatementLapRow(const storage::Statement& row) : row_(row) {}

    ColumnValue<std::int64_t> integer(ManifestLapColumn column) const override { return read<std::int64_t>(column); }
    ColumnValue<double> real(ManifestLapColumn column) const override { return read<double>(column); }
    ColumnValue<std::string> text(ManifestLapColumn column) const override { return read<std::string>(column); }
    ColumnValue<std::vector<std::uint8_t>> blob(ManifestLapColumn column) const override {
        return read<std::vector<std::uint8_t>>(column);
    }

private:
    template <class T>
    ColumnValue<T> read(ManifestLapColumn column) const {
        // The enumerator's value is the column index, so its order has to match the query's select
        // list. Asking for an optional keeps a NULL apart from a failed fetch: the NULL goes on as
        // an empty value, the failure becomes ColumnUnreadable.
        auto value = row_.get<std::optional<T>>(static_cast<int>(column));
        if (!value) return std::unexpected(ColumnUnreadable{});
        return std::move(*value);
    }

    const storage::Statement& row_;
};

}  // namespace

// Opens no transaction of its own; read_session_local_manifest wraps it in one. A single failing
// row ends the whole read, so a caller gets the full list or an error, and an empty list when the
// query has no rows.
std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_local_manifest_rows(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache) {
    auto statement = map_read_failure(connection.prepare(kLocalManifestLapQuery), budget);
    if (!statement) return std::unexpected(statement.error());
    const std::string requested_lap_id = request.requested_lap_id.to_string();
    // The values are bound by position: session, requested lap, row limit, blob size limit. Their
    // order must stay that of the query's parameters.
    auto bound = map_read_failure(statement->bind_all(request.session_id.to_string(), requested_lap_id,
                                                      static_cast<std::int64_t>(request.row_limit),
                                                      static_cast<std::int64_t>(telemetry::kMaxManifestBlobBytes)),
                                  budget);
    if (!bound) return std::unexpected(bound.error());

    std::vector<telemetry::HistoricalLapDto> entries;
    while (true) {
        auto has_row = map_read_failure(statement->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        // Checked for each row, so a session with many laps stops between rows once the budget
        // ends.
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());

        auto id_text = statement->get<std::string>(static_cast<int>(ManifestLapColumn::id));
        // Two later steps rest on this check: the parsed id is dereferenced without a test, and
        // the requested lap is recognised by comparing text, which works only if both sides are
        // written in the same canonical form.
        if (!id_text || !telemetry::is_canonical_uuid_text(*id_text)) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        const core::Uuid lap_id = *core::parse_uuid(*id_text);
        auto entry = telemetry::read_local_manifest_lap(StatementLapRow(*statement), lap_id, *id_text == requested_lap_id,
                                                        request, budget, cache);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_session_local_manifest(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache) {
    // Declared before the transaction and so destroyed after it: the guard covers the
    // transaction's whole life, including an early return that leaves without a commit.
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    auto transaction = map_read_failure(storage::Transaction::begin(connection), budget);
    if (!transaction) return std::unexpected(transaction.error());
    auto entries = read_local_manifest_rows(connection, request, budget, cache);
    if (!entries) return std::unexpected(entries.error());
    // Rows already read are given up when the commit fails.
    if (auto committed = map_read_failure(transaction->commit(), budget); !committed) {
        return std::unexpected(committed.error());
    }
    return entries;
}

namespace {

constexpr core::Uuid kNilLapUuid{};

// Scope parts compared one by one, and the given scope valid.
bool same_valid_scope(const core::OwnerScope& record, const core::OwnerScope& scope) {
    return record == scope && core::is_valid_owner_scope(scope);
}

// A fetch that fails becomes invalid_data. Columns that may be NULL are asked for as an optional
// T, so that NULL arrives as an empty value.
template <class T>
std::expected<T, LapReadFailure> lap_row_column(const storage::Statement& row, int column) {
    auto value = row.get<T>(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// The blob is kept apart from the row because it moves into the manifest, while the row is
// returned beside it.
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
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(current_scope);
    {
        // The state query brings the length but not the blob, so a deleted, empty or oversized lap
        // is refused before its bytes are loaded. The inner block ends this statement before the
        // next one is prepared.
        auto state = connection.prepare(kLocalLapStateQuery);
        if (!state || !state->bind_all(lap_id, session_id, keys.owner, keys.environment)) {
            return std::unexpected(telemetry::failure_after_query_error(budget));
        }
        auto has_row = map_read_failure(state->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
        auto lap_synced = lap_row_column<std::optional<std::int64_t>>(*state, 0);
        auto session_synced = lap_row_column<std::optional<std::int64_t>>(*state, 1);
        auto length = lap_row_column<std::int64_t>(*state, 2);
        if (!lap_synced || !session_synced || !length) return std::unexpected(LapReadFailure::invalid_data);
        // NULL becomes -1, which is none of the accepted states and ends as invalid_data below.
        auto sync_state = [](const std::optional<std::int64_t>& value) { return value.value_or(-1); };
        // Tested before the range check, so a tombstone on either side wins over a bad value on
        // the other. With 2 for the lap and NULL for the session the answer is tombstoned; with 1
        // and NULL it is invalid_data.
        if (sync_state(*lap_synced) == 2 || sync_state(*session_synced) == 2) {
            return std::unexpected(LapReadFailure::tombstoned);
        }
        for (std::int64_t synced : {sync_state(*lap_synced), sync_state(*session_synced)}) {
            if (synced != 0 && synced != 1) return std::unexpected(LapReadFailure::invalid_data);
        }
        if (*length == 0) return std::unexpected(LapReadFailure::blob_missing);
        // The sign is tested first because the cast would turn -1 into 18446744073709551615. A
        // negative length is reported as too_large as well; zero has already left as blob_missing.
        if (*length < 0 || static_cast<std::uint64_t>(*length) > kSampleLimits.max_compressed_bytes) {
            return std::unexpected(LapReadFailure::too_large);
        }
    }
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());

    // This query is bound to the lap and session alone, without the owner and environment keys. It
    // relies on the state query above having matched them in the same transaction, so the two must
    // stay together and in this order.
    auto statement = connection.prepare(kLocalLapRowQuery);
    if (!statement || !statement->bind_all(lap_id, session_id)) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    auto has_row = map_read_failure(statement->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
    const storage::Statement& row = *statement;
    auto blob = lap_row_column<std::vector<std::uint8_t>>(row, 0);
    auto sim = lap_row_column<std::optional<std::string>>(row, 1);
    auto lap_time = lap_row_column<std::optional<std::int64_t>>(row, 2);
    auto official = lap_row_column<std::optional<std::int64_t>>(row, 3);
    auto clean = lap_row_column<std::optional<std::int64_t>>(row, 4);
    auto version = lap_row_column<std::optional<std::int64_t>>(row, 5);
    auto chronology = lap_row_column<std::optional<std::string>>(row, 6);
    // Only the blob is fetched as a plain value; the other six may be NULL and still pass. What is
    // refused here is a column that could not be fetched as its type.
    if (!blob || !sim || !lap_time || !official || !clean || !version || !chronology) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The blob may have changed between the two statements of a deferred
    // transaction only if another writer got in; bound it again.
    if (blob->empty()) return std::unexpected(LapReadFailure::blob_missing);
    if (blob->size() > kSampleLimits.max_compressed_bytes) return std::unexpected(LapReadFailure::too_large);

    LocalLapBlobRow result;
    result.blob = std::move(*blob);
    // A NULL name leaves the simulator empty; the caller compares it with the request's.
    result.row.sim = *sim ? core::parse_simulator_kind(**sim) : std::nullopt;
    result.row.lap_time_ms = *lap_time;
    result.row.official_lap_time_ms = *official;
    result.row.sim_clean = *clean;
    result.row.analysis_version = *version;
    result.row.chronology_json = std::move(*chronology);
    return result;
}

}  // namespace

// Answers whether a record may be used under a scope. The scope is compared first, so a record
// from another scope gives scope_changed even when its other fields are malformed; every later
// refusal is invalid_data.
std::expected<void, LocalReadFailure> check_lap_identity_for_scope(const LapIdentityRecord& record,
                                                                   const core::OwnerScope& scope) {
    if (!same_valid_scope(record.scope, scope)) return std::unexpected(LapReadFailure::scope_changed);
    // The two ids must be set and differ from each other, and the simulator must be known. A
    // metadata revision may be absent here, but one that is present has to be a printable label.
    if (record.session_id == kNilLapUuid || record.lap_id == kNilLapUuid || record.session_id == record.lap_id ||
        !record.sim || (record.metadata_revision && !telemetry::is_printable_label(*record.metadata_revision))) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    const std::optional<core::Uuid>& owner = record.owner.verified_id;
    // A cloud lap needs a verified owner equal to the scope's owner. A local lap may have none, so
    // one without an owner passes even under a scope without an owner id; if it does name one,
    // that must be the scope's.
    const bool owner_fits = record.source == LapSource::cloud
                                ? owner && scope.owner_id && *owner == *scope.owner_id
                                : !owner || (scope.owner_id && *owner == *scope.owner_id);
    if (!owner_fits) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

// Takes the blob and its decoded form as claims and checks them against each other before sealing.
// The checks go from cheap to costly: budget, identity, digest form, sizes, two hashes and then a
// full decode. All parts are taken by value and moved into the manifest at the end, so nothing may
// use them after that.
std::expected<LapManifest, LocalReadFailure> build_lap_manifest(std::vector<std::uint8_t> blob,
                                                                DecodedLapBlob decoded,
                                                                const core::OwnerScope& scope,
                                                                LapIdentityRecord record,
                                                                const telemetry::ReadBudget& budget) {
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    if (auto identity = check_lap_identity_for_scope(record, scope); !identity) {
        return std::unexpected(identity.error());
    }
    if (!telemetry::is_lower_hex_sha256(decoded.compressed_sha256) ||
        !telemetry::is_lower_hex_sha256(decoded.decoded_sha256) || decoded.extra_text) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The sizes are bounded before any hashing, which limits the work the following steps can be
    // made to do.
    if (blob.size() > kSampleLimits.max_compressed_bytes ||
        decoded.decoded_json.size() > kSampleLimits.max_decoded_bytes ||
        decoded.samples.size() > kSampleLimits.max_samples) {
        return std::unexpected(LapReadFailure::too_large);
    }
    // Both digests are worked out again from the bytes at hand: the first ties the blob to its
    // recorded digest, the second does the same for the decoded text. A difference in either is
    // content_changed.
    auto compressed = telemetry::sha256_hex_within_budget(blob, budget);
    if (!compressed) return std::unexpected(compressed.error());
    if (*compressed != decoded.compressed_sha256) return std::unexpected(LapReadFailure::content_changed);
    auto text = telemetry::sha256_hex_within_budget(decoded.decoded_json, budget);
    if (!text) return std::unexpected(text.error());
    if (*text != decoded.decoded_sha256) return std::unexpected(LapReadFailure::content_changed);

    // Matching digests say nothing about the samples, which are not hashed here. Decoding the blob
    // again and comparing the whole structure shows that the samples and other decoded fields
    // really come from these bytes.
    auto fresh = decode_stored_lap_blob(blob, kSampleLimits, budget);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh != decoded) return std::unexpected(LapReadFailure::content_changed);
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    return LapManifest{.identity = std::move(record),
                       .compressed_blob = std::move(blob),
                       .decoded = std::move(decoded),
                       .budget = budget};
}

// Reads one lap in two stages, database first and decoding second. Request errors are found before
// the connection is touched, and the caller's current scope, not just the request's copy, is what
// the record is built with.
std::expected<LocalLapManifestRead, LocalReadFailure> read_local_lap_manifest(
    storage::Connection& connection, const LocalLapManifestRequest& request, const core::OwnerScope& current_scope,
    const telemetry::ReadBudget& budget) {
    if (!same_valid_scope(request.scope, current_scope)) return std::unexpected(LapReadFailure::scope_changed);
    if (request.lap_id == kNilLapUuid || request.session_id == kNilLapUuid ||
        (request.expected_compressed_sha256 &&
         !telemetry::is_lower_hex_sha256(*request.expected_compressed_sha256))) {
        return std::unexpected(LapReadFailure::invalid_data);
    }

    // This starting error is never returned: each exit before the assignment below gives its own
    // error, and the assignment replaces it.
    std::expected<LocalLapBlobRow, LapReadFailure> stored = std::unexpected(LapReadFailure::source_unavailable);
    {
        // The guard and transaction end with this block. The row has been copied into stored by
        // then, so decoding and hashing a large blob do not hold the transaction open.
        auto guard = begin_budgeted_local_read(connection, budget);
        if (!guard) return std::unexpected(guard.error());
        auto transaction = map_read_failure(storage::Transaction::begin(connection), budget);
        if (!transaction) return std::unexpected(transaction.error());
        stored = read_local_lap_blob_row(connection, request, current_scope, budget);
        if (!stored) return std::unexpected(stored.error());
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        if (auto committed = map_read_failure(transaction->commit(), budget); !committed) {
            return std::unexpected(committed.error());
        }
    }

    auto decoded = decode_stored_lap_blob(stored->blob, kSampleLimits, budget);
    if (!decoded) return std::unexpected(decoded.error());
    // A caller that names a digest wants exactly those bytes, so a blob replaced since then gives
    // content_changed. Without a digest, whatever is stored now is accepted.
    if (request.expected_compressed_sha256 && *request.expected_compressed_sha256 != decoded->compressed_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());

    LapIdentityRecord record;
    record.scope = current_scope;
    record.session_id = request.session_id;
    record.lap_id = request.lap_id;
    record.source = LapSource::local;
    record.sim = stored->row.sim;
    // The simulator comes from the stored row and must equal the requested one; the request's
    // value is never used to fill a gap in the row.
    if (record.sim != request.sim) return std::unexpected(LapReadFailure::invalid_data);

    // The blob is decoded a second time in here, so a local read pays for two decodes. The row's
    // simulator was copied into the record above, which leaves the row whole for the move into the
    // result below.
    auto manifest = build_lap_manifest(std::move(stored->blob), std::move(*decoded), current_scope,
                                       std::move(record), budget);
    if (!manifest) return std::unexpected(manifest.error());
    return LocalLapManifestRead{.manifest = std::move(*manifest), .row = std::move(stored->row)};
}

}  // namespace zv::analysis
