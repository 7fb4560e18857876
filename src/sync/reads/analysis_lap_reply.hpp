#pragma once

// The contract of a successful reply of the analysis-lap function: the lap's
// cloud metadata and its completed corner generation in two headers, and in
// the body the lap's gzip sample blob, plain or behind a frame that carries
// the session's companion. Every check passes before anything of the reply is
// used; a failure is one AnalysisLapFailure.

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "history/public_sample_codec.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "sync/cycle/generation_probe.hpp"
#include "sync/backend/http_client.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

using telemetry::AnalysisLapFailure;

// The request of one cloud analysis-lap read.
struct AnalysisLapRequest {
    core::OwnerScope scope;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<core::SimulatorKind> sim;
    std::optional<std::string> expected_metadata_revision;
    std::optional<std::string> expected_compressed_sha256;
};

inline constexpr std::string_view kPlainLapType = "application/gzip";
inline constexpr std::string_view kFramedLapType = "application/vnd.zarnel.analysis-lap";
inline constexpr std::string_view kHistoryDetailContract = "divuved-history-detail-v1";
inline constexpr std::string_view kAccelerationPolicy = "explicit-g-v1";

inline constexpr std::size_t kMaxMetadataHeaderChars = 5'462;
inline constexpr std::size_t kMaxMetadataJsonBytes = 4'096;
inline constexpr std::size_t kMaxGenerationHeaderChars = 2'731;
inline constexpr std::size_t kMaxGenerationJsonBytes = 2'048;
inline constexpr std::size_t kMaxPlainLapBody = 8'388'608;
inline constexpr std::size_t kMaxFramedLapBody = 8'650'756;
inline constexpr std::size_t kMaxLapCompanionBytes = 262'144;
inline constexpr std::size_t kMaxLapBlobBytes = 8'388'608;

struct CloudLapMetadata {
    std::uint8_t schema_version = 0;
    core::Uuid owner_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::string metadata_revision;
    std::optional<std::uint64_t> derived_lap_time_ms;
    std::optional<std::uint64_t> official_lap_time_ms;
    std::optional<bool> sim_clean;
    std::optional<std::uint64_t> analysis_version;
    std::optional<std::string> companion_sha256;
};

struct CompletedGeneration {
    core::Uuid generation_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::uint32_t analysis_version = 0;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::string source_metadata_sha256;
    std::string corner_snapshot_sha256;
};

// What the reply reader hands on. The generation is none when the lap has no
// completed generation; `envelope_read` tells that the header was checked.
// The companion comes with the framed form only.
struct CloudAnalysisLapReply {
    CloudLapMetadata metadata;
    bool envelope_read = false;
    std::optional<CompletedGeneration> generation;
    std::optional<HistoricalCompanionDto> companion;
    // The lap's history detail document, when the request asked for it.
    std::optional<telemetry::HistoricalDetailEnvelope> detail;
    std::vector<std::uint8_t> blob;
    // SHA-256 of `blob` (lower-case hex), taken once when the reply is read;
    // empty until then.
    std::string blob_sha256;
    // The blob's decoding, taken while it downloaded, when that succeeded;
    // used only once `blob_sha256` has been proved.
    std::optional<history::DecodedLapBlob> arrived_decoding;
};

// A UUID given as text (hyphenated, either case) in a cloud read's JSON.
std::expected<core::Uuid, core::JsonError> read_cloud_uuid(const core::Json& value);

// The canonical lower-case hyphenated text of an RFC 4122 UUID of version 1
// to 8; otherwise the error text "invalid_uuid".
std::expected<core::Uuid, std::string> parse_wire_generation_uuid(std::string_view text);

std::expected<CloudLapMetadata, AnalysisLapFailure> decode_cloud_lap_metadata(std::string_view header,
                                                                              const AnalysisLapRequest& request);

// The generation of the reply's headers (none for a null head).
std::expected<std::optional<CompletedGeneration>, AnalysisLapFailure> read_generation_envelope(
    const HeaderList& headers, const AnalysisLapRequest& request, const CloudLapMetadata& metadata);

std::expected<void, AnalysisLapFailure> generation_matches_request(const std::optional<CompletedGeneration>& generation,
                                                                   const AnalysisLapRequest& request,
                                                                   const CloudLapMetadata& metadata);

std::expected<void, AnalysisLapFailure> verify_reply_blob_digest(const CloudAnalysisLapReply& reply,
                                                                 const AnalysisLapRequest& request,
                                                                 std::string_view blob_sha256);

std::expected<void, AnalysisLapFailure> verify_blob_digests(const CloudAnalysisLapReply& reply,
                                                            const AnalysisLapRequest& request,
                                                            std::string_view compressed_sha256,
                                                            std::string_view decoded_sha256);

// The companion and the blob of a framed body: the companion's digest proved
// against the metadata, the companion read and checked against the request
// and the metadata (its lap entries carry no digests yet: they are filled in
// from the blob).
// With an inventory offset the frame also carries the lap's history detail
// document, checked against the metadata and the request and opened.
struct LapFrame {
    HistoricalCompanionDto companion;
    std::optional<telemetry::HistoricalDetailEnvelope> detail;
    std::string_view blob;
};
std::expected<LapFrame, AnalysisLapFailure> split_analysis_lap_frame(std::string_view body,
                                                                     const CloudLapMetadata& metadata,
                                                                     const AnalysisLapRequest& request,
                                                                     std::optional<std::uint64_t> inventory_offset);

// A reply's history detail document against the lap's cloud metadata and the
// request: owners, ids and simulator, the document opened, and its selected
// lap agreeing with the metadata.
std::expected<void, AnalysisLapFailure> check_historical_detail(const telemetry::HistoricalDetailEnvelope& envelope,
                                                                const CloudLapMetadata& metadata,
                                                                const AnalysisLapRequest& request);

// The same document once more just before the verified lap is handed back:
// both budgets, the scope the lap was verified under against the request's,
// the document against the verified lap, and opened again.
std::expected<void, telemetry::LapReadFailure> recheck_historical_detail(
    const telemetry::HistoricalDetailEnvelope& envelope, const core::OwnerScope& verified_scope,
    const telemetry::ReadBudget& verified_budget, const AnalysisLapRequest& request,
    const telemetry::ReadBudget& budget);

// The SHA-256 of a lap reply's blob, taken while the body downloads (fed by
// the request's body-piece observer): for the framed type from past the
// frame its first four bytes state, for the plain type from the first byte.
// It stands for the blob's digest only when the blob the reply is split into
// starts where this one started and ends where the body ends. A blob of a
// megabyte or more whose length the reply's Content-Length gives is kept
// and decoded as it arrives (history::ArrivingLapBlob, on helper threads, so
// that the exchange's thread goes on reading the body); a smaller one, or one
// of no stated length, is hashed on the exchange's thread.
class ArrivingBlobDigest {
public:
    // Without a budget the helpers never stop early.
    ArrivingBlobDigest();
    explicit ArrivingBlobDigest(telemetry::ReadBudget budget);
    ~ArrivingBlobDigest();
    ArrivingBlobDigest(const ArrivingBlobDigest&) = delete;
    ArrivingBlobDigest& operator=(const ArrivingBlobDigest&) = delete;

    void take(const HttpResponse& so_far);
    // The digest of `blob`, a view into `body`, if this one is it; once only.
    std::optional<std::string> digest_of(std::string_view body, std::string_view blob);
    // After digest_of gave a digest: the blob's bytes and their decoding,
    // when they were kept as they arrived.
    std::optional<history::ArrivedLapBlob> take_arrived();

private:
    void start_keeping(const HttpResponse& so_far);

    telemetry::ReadBudget budget_;
    core::Sha256 sha_;
    std::unique_ptr<history::ArrivingLapBlob> kept_;
    std::optional<history::ArrivedLapBlob> arrived_;
    std::optional<std::size_t> start_;
    std::size_t seen_ = 0;       // of the body
    std::size_t hashed_to_ = 0;  // of the body, from the blob's start
    bool off_ = false;
};

// Checks a response of status 200 whose body the client has read; with the
// digest its blob was given while it downloaded, when there is one.
std::expected<CloudAnalysisLapReply, AnalysisLapFailure> read_analysis_lap_reply(
    HttpResponse response, const AnalysisLapRequest& request, const telemetry::ReadBudget& budget,
    std::optional<std::uint64_t> inventory_offset, ArrivingBlobDigest* arriving = nullptr);

}  // namespace zv::sync
