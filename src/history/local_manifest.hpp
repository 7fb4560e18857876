#pragma once

// The local lap manifest of one stored session as seen from one requested
// lap: an entry for each lap that is not removed in the cloud (up to the
// request's row limit, the requested lap first, then by id), each checked
// and digested from what is stored, read in one deferred transaction under
// the request's read budget. Also the proven form of one stored lap
// (`LapManifest`: who may see it, which lap it is, its blob as stored and the
// blob decoded again before it is trusted) and the read of one local lap
// into that form.

#include "history/history_blocks.hpp"
#include "history/public_sample_codec.hpp"
#include "history/session_manifest.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_reads.hpp"
#include "telemetry/blob_verdict_cache.hpp"
#include "telemetry/historical_companion.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"
#include "telemetry/stored_lap_verification.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::history {

// Runs on the blocking pool with the database lock held. The cache belongs
// to the caller's read context and is shared by all its reads. The first
// failing row ends the read with its kind; a stored lap id that is not the
// canonical lower-case hyphenated text of a UUID is invalid data.
std::expected<std::vector<telemetry::HistoricalLapDto>, telemetry::LapReadFailure> read_session_local_manifest(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache);

// The same rows for a caller that has armed the budgeted read and opened the
// transaction itself, to read more in the same snapshot.
using storage::read_local_manifest_rows;

// ---- the proven form of one lap -----------------------------------------------

// Who may see a lap and which lap it is.
struct LapIdentityRecord {
    core::OwnerScope scope;
    std::optional<std::string> metadata_revision;
    core::Uuid session_id;
    core::Uuid lap_id;
    LapSource source = LapSource::local;
    LapOwner owner;
    std::optional<core::SimulatorKind> sim;  // none: neither simulator

    bool operator==(const LapIdentityRecord&) const = default;
};

// Made only by build_lap_manifest and never changed afterwards. The budget
// copy shares the caller's cancel flag, so later steps keep the same bounds.
struct LapManifest {
    LapIdentityRecord identity;
    std::vector<std::uint8_t> compressed_blob;
    DecodedLapBlob decoded;
    telemetry::ReadBudget budget;
};

// Nothing when the record belongs to the scope and is well formed. Scope
// changed: the record's scope is not the given one in every part, or the
// given one is not valid. Invalid data: a nil or shared session and lap id,
// a simulator that is neither, a metadata revision that is not a printable
// label of 1 to 96 bytes; a cloud lap without a verified owner equal to the
// scope's owner, or a local lap whose verified owner is not the scope's.
std::expected<void, LocalReadFailure> check_lap_identity_for_scope(const LapIdentityRecord& record,
                                                                   const core::OwnerScope& scope);

// Re-derives the manifest from the blob and a decoded blob that claims to
// come from it: the budget, the identity, both digest texts (64 lower-case
// hex digits) and no extra text (invalid data), the sample limits (too
// large), both digests recomputed (content changed), and the blob decoded
// again, which must give the same digests, text, samples and evidence
// (content changed). The decoder's and the budget's failures pass through.
std::expected<LapManifest, LocalReadFailure> build_lap_manifest(std::vector<std::uint8_t> blob,
                                                                DecodedLapBlob decoded,
                                                                const core::OwnerScope& scope,
                                                                LapIdentityRecord record,
                                                                const telemetry::ReadBudget& budget);

// A blob held with the decoding that decode_stored_lap_blob made of exactly
// its bytes. Only decode_lap_for_sealing makes one, so sealing it has nothing
// to re-derive: build_lap_manifest's digests and second decode would only
// prove the pair against itself.
class OwnDecodedLap {
public:
    std::span<const std::uint8_t> blob() const { return blob_; }
    const DecodedLapBlob& decoded() const { return decoded_; }

private:
    OwnDecodedLap(std::vector<std::uint8_t> blob, DecodedLapBlob decoded)
        : blob_(std::move(blob)), decoded_(std::move(decoded)) {}

    friend std::expected<OwnDecodedLap, LocalReadFailure> decode_lap_for_sealing(
        std::vector<std::uint8_t> blob, const telemetry::ReadBudget& budget, std::optional<std::string_view> blob_sha256);
    friend std::expected<OwnDecodedLap, LocalReadFailure> own_arrived_lap(std::vector<std::uint8_t> blob,
                                                                          DecodedLapBlob decoded,
                                                                          const telemetry::ReadBudget& budget);
    friend std::expected<LapManifest, LocalReadFailure> seal_decoded_lap(OwnDecodedLap lap,
                                                                         const core::OwnerScope& scope,
                                                                         LapIdentityRecord record,
                                                                         const telemetry::ReadBudget& budget);

    std::vector<std::uint8_t> blob_;
    DecodedLapBlob decoded_;
};

// A blob kept with the decoding an ArrivingLapBlob took of it as it arrived:
// the same checks before decoding as decode_lap_for_sealing, whose decoding
// of these bytes this stands for.
std::expected<OwnDecodedLap, LocalReadFailure> own_arrived_lap(std::vector<std::uint8_t> blob, DecodedLapBlob decoded,
                                                               const telemetry::ReadBudget& budget);

// decode_stored_lap_blob of the blob with the full sample limits, kept with
// the blob. `blob_sha256` is the caller's own digest of exactly these bytes,
// when it has taken one.
std::expected<OwnDecodedLap, LocalReadFailure> decode_lap_for_sealing(
    std::vector<std::uint8_t> blob, const telemetry::ReadBudget& budget,
    std::optional<std::string_view> blob_sha256 = std::nullopt);

// build_lap_manifest of a blob and its own decoding: the budget, the
// identity, the digest texts and extra text, and the limits.
std::expected<LapManifest, LocalReadFailure> seal_decoded_lap(OwnDecodedLap lap, const core::OwnerScope& scope,
                                                              LapIdentityRecord record,
                                                              const telemetry::ReadBudget& budget);

// The facts of a local lap's row beside its blob. A simulator text other
// than the two reads as none; a chronology over 65,536 bytes as none.
struct LocalLapRow {
    std::optional<core::SimulatorKind> sim;
    std::optional<std::int64_t> lap_time_ms;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<std::int64_t> sim_clean;
    std::optional<std::int64_t> analysis_version;
    std::optional<std::string> chronology_json;

    bool operator==(const LocalLapRow&) const = default;
};

// What the lap read already knows of a lap from the cloud side: who owns
// it, which lap it is and the digests it was announced with.
struct CloudLapContext {
    LapOwner owner;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<core::SimulatorKind> sim;
    std::string compressed_sha256;
    std::string decoded_sha256;
};

// One lap listed by the analysis manifest of a read, with the facts the
// listing adds to the lap's record.
struct AnalysisManifestEntry {
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<core::SimulatorKind> sim;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t decoded_bytes = 0;
    std::optional<std::string> metadata_revision;

    bool operator==(const AnalysisManifestEntry&) const = default;
};

// The budget; the manifest's scope the given one and valid (scope changed);
// its owner, session id, lap id and simulator the context's, and the
// context's digests well formed (invalid data); the manifest's digests the
// context's (content changed).
std::expected<void, LocalReadFailure> check_analysis_lap_against_manifest(const CloudLapContext& context,
                                                                          const LapManifest& manifest,
                                                                          const core::OwnerScope& scope,
                                                                          const telemetry::ReadBudget& budget);

// The budget; the manifest's scope the given one and valid (scope changed);
// then the entry listing this lap (its ids, simulator, both digests and both
// sizes the manifest's), or invalid data when none does.
std::expected<AnalysisManifestEntry, LocalReadFailure> check_manifest_listing(
    const LapManifest& manifest, const core::OwnerScope& scope, const std::vector<AnalysisManifestEntry>& listing,
    const telemetry::ReadBudget& budget);

struct LocalLapManifestRequest {
    core::OwnerScope scope;  // the request's
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<std::string> expected_compressed_sha256;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    // The lap's session read beside it.
    bool want_session_context = false;
    // A detail read: the session's lap inventory from this offset on.
    std::optional<std::uint64_t> detail_inventory_offset;
    // Checks the caller asks for against what it knows of the lap already.
    std::optional<CloudLapContext> cloud_context;
    std::optional<std::vector<AnalysisManifestEntry>> analysis_manifest;
};

struct LocalLapManifestRead {
    LapManifest manifest;
    LocalLapRow row;
    std::optional<SessionManifest> session;
    std::optional<telemetry::HistoricalDetailEnvelope> detail;
    std::optional<AnalysisManifestEntry> listing;  // the entry that lists the lap
};

// One local lap read for the analysis lap read, on the blocking pool with
// the database lock held: the request's scope must be the current one
// (scope changed); the ids and the expected digest well formed (invalid
// data); then, armed with the budgeted read, one deferred transaction reads
// the lap's state (no row of the scope: blob missing; removed in the cloud:
// tombstoned; another sync state: invalid data; no blob: blob missing; over
// 8 MiB: too large) and its row; the blob is decoded (a digest other than
// the expected one: content changed), the record built (local, owner
// unknown, the row's simulator, which must be the requested one). The
// session (when wanted) and, for a detail read, the session's lap
// inventory at the offset (below 2^53, else invalid data) are read next,
// their failures ending the read; then the record is sealed with
// build_lap_manifest, and checked against the cloud context and listed in
// the analysis manifest when the caller gave them.
std::expected<LocalLapManifestRead, LocalReadFailure> read_local_lap_manifest(
    storage::Connection& connection, const LocalLapManifestRequest& request, const core::OwnerScope& current_scope,
    const telemetry::ReadBudget& budget);

// ---- the local manifest of a session seen from one lap --------------------------

// Up to 100 laps of the session not removed in the cloud (the selected lap
// first, then by id) with their digests and headline values, and up to 64
// corners of the selected lap: the same record, rules and canonical JSON
// form as a cloud lap's companion. The lower-case hex SHA-256 of that JSON
// text is a local lap's metadata revision.
using LocalManifest = telemetry::HistoricalCompanionDto;

using storage::kLocalManifestCornerRowLimit;

// The manifest of `lap_id` in `session_id`, read in one deferred transaction
// under the budget. The request's scope must be the live one and valid
// (scope changed). A session of another account or not stored, or without
// a simulator, and a selected lap not stored in it, are blob missing; a
// session, the selected lap or any of its corner rows removed in the cloud
// is tombstoned; another sync state, a simulator that is neither, a lap id
// that is not canonical text, or a manifest that breaks its rules is invalid
// data. Corner rows that cannot be taken are dropped (a straight silently);
// at most 10,000 are looked at.
std::expected<LocalManifest, LocalReadFailure> read_local_manifest(storage::Connection& connection,
                                                                   const core::OwnerScope& request_scope,
                                                                   const core::OwnerScope& live_scope,
                                                                   const core::Uuid& session_id,
                                                                   const core::Uuid& lap_id,
                                                                   const telemetry::ReadBudget& budget);

// The lower-case hex SHA-256 of the manifest's canonical JSON text.
std::string local_manifest_revision(const LocalManifest& manifest);

// The local history detail document of a lap at an inventory offset, in its
// own frame: the budget, the request's scope the live one and valid (scope
// changed), the offset below 2^53 (invalid data), then the document built in
// one deferred transaction under the budgeted read (a payload over 196,608
// bytes or nested deeper than 32: too large).
std::expected<telemetry::HistoricalDetailEnvelope, LocalReadFailure> read_local_history_detail(
    storage::Connection& connection, const core::OwnerScope& request_scope, const core::OwnerScope& live_scope,
    const core::Uuid& session_id, const core::Uuid& lap_id, core::SimulatorKind sim, std::uint64_t offset,
    const telemetry::ReadBudget& budget);

}  // namespace zv::history
