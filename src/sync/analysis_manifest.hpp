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
core::async::Task<telemetry::AnalysisCatalogueSnapshot> read_analysis_manifest(core::MonotonicTime deadline,
                                                                               std::shared_ptr<SyncService> service,
                                                                               core::OwnerScope scope);

}  // namespace zv::sync
