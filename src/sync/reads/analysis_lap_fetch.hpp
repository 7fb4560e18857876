#pragma once

// The cloud read of one lap's analysis data from the backend function
// "desktop-analysis-lap": the request checked before anything leaves, the
// exchange raced against an account change, the budget's cancel flag and a
// deadline of at most 5 s, the reply checked by its contract and its blob
// verified on the blocking pool, and the result given only while the
// account scope is still the one the request was made for.

#include "history/local_manifest.hpp"
#include "history/retained_analysis.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/reads/analysis_lap_reply.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kAnalysisLapPath = "/functions/v1/desktop-analysis-lap";
inline constexpr std::chrono::seconds kAnalysisLapReadBound{5};

// A reply that passed every check, with the digests computed from its blob
// and the lap's analysis sealed from it.
struct VerifiedCloudLap {
    CloudAnalysisLapReply reply;
    std::string compressed_sha256;
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::explicit_v2;
    history::LapManifest analysis;
};

using AnalysisCacheHandle = std::shared_ptr<history::persistent_cache::AnalysisCacheState>;

// Nothing, or scopeChanged (scope invalid or without owner) or invalidData.
std::expected<void, AnalysisLapFailure> validate_analysis_lap_request(const AnalysisLapRequest& request);

// {"sessionId", "lapId", "expectedMetadataRevision"} (null when absent), and
// "inventoryOffset" when the lap's history detail is asked for.
core::Json analysis_lap_request_body(const AnalysisLapRequest& request, std::optional<std::uint64_t> inventory_offset);

// The function's URL on an https base URL with a host, no user, password,
// query or fragment and a path that is empty or "/"; else sourceUnavailable.
std::expected<std::string, AnalysisLapFailure> analysis_lap_endpoint(std::string_view base_url);

// A client of its own for one read: the default headers, no redirects, no
// proxy, and the backend's trusted authorities.
std::expected<HttpClient, AnalysisLapFailure> build_analysis_lap_client(const SyncService& service);

// The failure a refused reply (status other than 200) stands for.
AnalysisLapFailure classify_analysis_lap_status(const HttpResponse& response);

// The final checks and decoding of a reply's blob, on the blocking pool.
std::expected<VerifiedCloudLap, AnalysisLapFailure> verify_analysis_lap_blob(CloudAnalysisLapReply reply,
                                                                             const AnalysisLapRequest& request,
                                                                             const telemetry::ReadBudget& budget);

// The lap as the reply's metadata names it, under the request's scope.
history::LapIdentityRecord cloud_lap_identity(const CloudAnalysisLapReply& reply, const AnalysisLapRequest& request);

// The blocking job of a verified reply: the cache step
// (history::persistent_cache::read_cloud_lap_with_retention) with the
// reply's own checks and sealing. Without a cache, or with its lock held
// elsewhere or poisoned, this is verify_analysis_lap_blob; otherwise a
// retained copy of exactly the downloaded content seals the lap, or the
// download does and is retained. Failures come back in the reply's codes.
std::expected<VerifiedCloudLap, AnalysisLapFailure> run_cloud_analysis_lap_job(const AnalysisCacheHandle& cache,
                                                                               CloudAnalysisLapReply reply,
                                                                               const AnalysisLapRequest& request,
                                                                               const telemetry::ReadBudget& budget);

// With an inventory offset the lap's history detail comes too, for the
// inventory page that starts there. The blob goes through the analysis
// cache when one is given.
core::async::Task<std::expected<VerifiedCloudLap, AnalysisLapFailure>> fetch_cloud_analysis_lap(
    std::shared_ptr<SyncService> service, AnalysisLapRequest request, std::optional<std::uint64_t> inventory_offset,
    telemetry::ReadBudget budget, AnalysisCacheHandle cache = nullptr);

}  // namespace zv::sync
