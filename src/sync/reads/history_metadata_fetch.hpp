#pragma once

// The cloud read of one session catalogue document (the history metadata
// of a session or of one lap of it) from the backend function
// "desktop-analysis-lap", asked for with the metadata contract header: the
// account checked before and after the exchange, the reply checked by its
// media type, contract header, size and JSON bounds, read strictly and bound
// to the request it answers. Every failure names the phase it happened in.

#include "core/async.hpp"
#include "sync/service.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kHistoryMetadataContractHeader = "x-divuved-history-metadata-contract";
inline constexpr std::size_t kMaxHistoryMetadataBody = 262'144;
inline constexpr std::size_t kMaxHistoryMetadataDepth = 32;

enum class MetadataFetchPhase : std::uint8_t {
    admission,
    configuration,
    transport,
    response,
    media,
    contract,
    length,
    body,
    limits,
    decode,
    binding,
};

struct MetadataFetchFailure {
    std::optional<long> http_status;
    MetadataFetchPhase phase = MetadataFetchPhase::admission;
    telemetry::AnalysisLapFailure kind = telemetry::AnalysisLapFailure::source_unavailable;
};

// The phase's two log texts ("admission" / "authorization_failed", ...).
std::string_view metadata_fetch_phase_text(MetadataFetchPhase phase);
std::string_view metadata_fetch_code_text(MetadataFetchPhase phase);

// The request body: {"expectedInventorySha256", "expectedMetadataRevision",
// "inventoryOffset", "lapId", "sessionId"} in this (byte) order, null for an
// absent value.
std::string history_metadata_request_body(const telemetry::HistoryMetadataRequest& request);

// The exchange; the caller races it against the account, its cancel flag
// and its deadline.
core::async::Task<std::expected<telemetry::HistoricalMetadataEnvelope, MetadataFetchFailure>>
fetch_cloud_history_metadata(std::shared_ptr<SyncService> service, telemetry::HistoryMetadataRequest request,
                             telemetry::ReadBudget budget);

// A warning for a failure other than an account change, a cancellation or
// a deadline; the information event of a document read.
void log_metadata_fetch_failure(const MetadataFetchFailure& failure);
void log_metadata_fetch_success();

}  // namespace zv::sync
