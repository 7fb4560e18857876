#pragma once

// The cloud side of the analysis catalogue: the backend's manifest of the
// account's analysis sessions and laps, read for one owner scope within a
// deadline and turned into a catalogue snapshot. The read never fails as
// such: a failure is an unavailable snapshot with its reason and a fresh id.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/service.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kAnalysisManifestPath = "/rest/v1/rpc/get_divuved_analysis_manifest";
inline constexpr std::size_t kMaxManifestBodyBytes = 2'097'152;
inline constexpr std::chrono::seconds kManifestReadBound{5};

// The shared vocabulary of failed cloud reads: a phase and a code chosen by
// one index, 0 "admission"/"authorization_failed" to 10
// "binding"/"metadata_binding_failed".
struct CloudReadFailureTexts {
    std::string_view phase;
    std::string_view code;
};
inline constexpr std::uint8_t kCloudReadFailureIndexCount = 11;
// Index 10's texts for any larger index.
CloudReadFailureTexts cloud_read_failure_texts(std::uint8_t index);

// What a failed cloud analysis metadata read reports.
struct MetadataReadFailure {
    bool has_http_status = false;
    std::uint16_t http_status = 0;
    std::uint8_t index = 0;  // into the shared vocabulary
    telemetry::AnalysisLapFailure outcome = telemetry::AnalysisLapFailure::source_unavailable;
};

// The warning "Vodeviv analysis metadata read failed" with its phase, code
// and status; nothing for an account change, a cancellation or a deadline.
void log_metadata_read_failure(const MetadataReadFailure& failure);

// One entry of the backend's manifest as it arrives.
struct CloudEntry {
    core::Uuid id;
    std::string kind;
    std::optional<core::Uuid> parent_session_id;
    std::string sim;
    bool tombstoned = false;
    std::string telemetry;
    std::string metadata_revision;
};

std::expected<CloudEntry, core::JsonError> read_cloud_entry(const core::Json& value);

// The entries as catalogue entries owned by `owner`, in order; none at all
// when an entry's kind or telemetry is not one of the accepted words.
std::optional<std::vector<telemetry::CatalogueEntry>> collect_manifest_entries(std::span<const CloudEntry> entries,
                                                                               const core::Uuid& owner);

// The manifest of the account of `scope`, within the earlier of `deadline`
// and 5 s from now (steady clock).
core::async::Task<telemetry::CatalogueSnapshot> read_analysis_manifest(core::MonotonicTime deadline,
                                                                               std::shared_ptr<SyncService> service,
                                                                               core::OwnerScope scope);

}  // namespace zv::sync
