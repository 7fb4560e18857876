#pragma once

// The analysis index: the local and the cloud catalogue snapshots of one
// owner scope merged entry by entry, each id with how its two sides relate
// (on both with the same provenance and content, on one side only, removed,
// or in conflict), and its JSON reply. Pure functions; the index host reads
// the two snapshots.

#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/analysis_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history {

enum class EntryPresence : std::uint8_t { shared, local_only, cloud_only, unknown, tombstoned };
enum class ContentComparison : std::uint8_t { pending, verified_equal, conflict, policy_mismatch, not_compared };
enum class EntryReason : std::uint8_t {
    none,
    other_inventory_incomplete,
    owner_unknown,
    provenance_conflict,
    simulator_unknown,
    tombstone,
};

struct AnalysisIndexEntry {
    core::Uuid id{};
    EntryPresence presence = EntryPresence::unknown;
    ContentComparison content = ContentComparison::not_compared;
    EntryReason reason = EntryReason::other_inventory_incomplete;
    bool uuid_linked = false;
    std::optional<telemetry::CatalogueEntry> local{};
    std::optional<telemetry::CatalogueEntry> cloud{};

    friend bool operator==(const AnalysisIndexEntry&, const AnalysisIndexEntry&) = default;
};

inline constexpr std::uint32_t kAnalysisIndexSchemaVersion = 1;

// One side's part of the index header.
struct AnalysisIndexSide {
    core::Uuid snapshot_id{};
    telemetry::CatalogueCompleteness completeness = telemetry::CatalogueCompleteness::unavailable;
    telemetry::CatalogueIssue issue = telemetry::CatalogueIssue::none;
    std::optional<std::uint64_t> session_count{};
    std::optional<std::uint64_t> lap_count{};

    friend bool operator==(const AnalysisIndexSide&, const AnalysisIndexSide&) = default;
};

struct AnalysisIndex {
    std::uint32_t schema_version = kAnalysisIndexSchemaVersion;
    core::OwnerScope scope{};
    AnalysisIndexSide local{};
    AnalysisIndexSide cloud{};
    // By id ascending.
    std::vector<AnalysisIndexEntry> entries{};

    friend bool operator==(const AnalysisIndex&, const AnalysisIndex&) = default;
};

enum class MergeFailureKind : std::uint8_t { scope_mismatch, sources_swapped, snapshot_refused };

struct MergeFailure {
    MergeFailureKind kind = MergeFailureKind::snapshot_refused;
    // The verdict of the refused snapshot, for snapshot_refused.
    telemetry::SnapshotVerdict verdict = telemetry::SnapshotVerdict::invalid;

    friend bool operator==(const MergeFailure&, const MergeFailure&) = default;
};

// The relation of one id's two sides; `local_complete` and `cloud_complete`
// say whether each snapshot lists everything its side holds.
AnalysisIndexEntry classify_index_entries(std::optional<telemetry::CatalogueEntry> local,
                                          std::optional<telemetry::CatalogueEntry> cloud, bool local_complete,
                                          bool cloud_complete);

// Both snapshots must come from their own side, be read for `requested` (a
// valid scope) and pass the snapshot rules, the local one first.
std::expected<AnalysisIndex, MergeFailure> merge_catalogues(const telemetry::CatalogueSnapshot& local,
                                                            const telemetry::CatalogueSnapshot& cloud,
                                                            const core::OwnerScope& requested);

// {"ownerId" (text or null), "environment", "workspaceId", "accountEpoch"},
// compact.
std::string serialize_owner_scope(const core::OwnerScope& scope);

// The reply is written straight into one text buffer, in its fixed key order.
// One side's entry: its object, or null when the side lacks the id.
void serialize_index_entry_field(std::string& out, const std::optional<telemetry::CatalogueEntry>& entry);
// The "entries" array.
void serialize_index_entries(std::string& out, const std::vector<AnalysisIndexEntry>& entries);
// `key` with "complete", "partial" or "unavailable".
void write_completeness_field(std::string& out, bool& first, std::string_view key,
                              telemetry::CatalogueCompleteness completeness);
// `key` with the issue's camelCase word, or null for none.
void write_issue_field(std::string& out, bool& first, std::string_view key, telemetry::CatalogueIssue issue);
// "complete", "partial" or "unavailable".
std::string_view completeness_word(telemetry::CatalogueCompleteness completeness);

// The reply's compact JSON text, or the writer's error text.
std::expected<std::string, std::string> serialize_analysis_index(const AnalysisIndex& index);

}  // namespace zv::history
