/*
 * Merges a local and a cloud catalogue snapshot of one owner scope into a single index with one
 * entry per id, and writes that index as JSON text. The merge first refuses snapshots that don't
 * fit the request, then sorts pointers to both sides' entries so that two entries with the same id
 * become neighbours. Each pair or lone entry goes through the classifier, which settles its
 * presence, reason and content. The serializer takes the finished index and turns enum values into
 * fixed words and absent values into null. No state is kept between calls.
 */
#include "analysis/analysis_index.hpp"

#include "analysis/imported_lap_json.hpp"

#include <algorithm>
#include <utility>

namespace zv::analysis {

namespace {

using telemetry::CatalogueCompleteness;
using telemetry::CatalogueEntry;
using telemetry::CatalogueIssue;
using telemetry::CatalogueSnapshot;

// Same kind, same parent (or none on both), same simulator, and the same text
// for each identity name that both sides have.
bool same_provenance(const CatalogueEntry& local, const CatalogueEntry& cloud) {
    if (local.kind != cloud.kind || local.parent_session_id != cloud.parent_session_id || local.sim != cloud.sim) {
        return false;
    }
    const auto& l = local.canonical_identity;
    const auto& c = cloud.canonical_identity;
    // The pairs hold pointers so that no text is copied. A name missing on either side counts as a
    // match: a local entry without a layout still fits a cloud entry whose layout is set, while
    // two different car texts don't fit.
    const std::pair<const std::optional<std::string>*, const std::optional<std::string>*> names[] = {
        {&l.car, &c.car}, {&l.variant, &c.variant}, {&l.track, &c.track}, {&l.layout, &c.layout}};
    return std::all_of(std::begin(names), std::end(names), [](const auto& pair) {
        return !*pair.first || !*pair.second || **pair.first == **pair.second;
    });
}

// Hashes say something about each other only when algorithm and policy agree. Without that check,
// equal content hashed under two policies would be reported as a conflict. A digest missing on
// either side leaves the question open as pending.
ContentComparison compare_canonical_digests(const CatalogueEntry& local, const CatalogueEntry& cloud) {
    if (!local.canonical_digest || !cloud.canonical_digest) return ContentComparison::pending;
    const auto& l = *local.canonical_digest;
    const auto& c = *cloud.canonical_digest;
    if (l.algorithm != c.algorithm || l.policy != c.policy) return ContentComparison::policy_mismatch;
    return l.sha256 == c.sha256 ? ContentComparison::verified_equal : ContentComparison::conflict;
}

bool same_scope_parts(const core::OwnerScope& a, const core::OwnerScope& b) {
    return a.account_epoch == b.account_epoch && a.owner_id == b.owner_id && a.environment == b.environment &&
           a.workspace_id == b.workspace_id;
}

// Takes over the snapshot's summary values only; its entries reach the index through the merge
// loop.
AnalysisIndexSide index_side(const CatalogueSnapshot& snapshot) {
    AnalysisIndexSide side;
    side.snapshot_id = snapshot.snapshot_id;
    side.completeness = snapshot.completeness;
    side.issue = snapshot.issue;
    side.session_count = snapshot.session_count;
    side.lap_count = snapshot.lap_count;
    return side;
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new one. The return after it serves values that match no case. The word functions below are
// built the same way.
std::string_view index_presence_word(EntryPresence presence) {
    switch (presence) {
        case EntryPresence::shared: return "shared";
        case EntryPresence::local_only: return "localOnly";
        case EntryPresence::cloud_only: return "cloudOnly";
        case EntryPresence::unknown: return "unknown";
        case EntryPresence::tombstoned: return "tombstoned";
    }
    return "unknown";
}

std::string_view index_content_word(ContentComparison content) {
    switch (content) {
        case ContentComparison::pending: return "pending";
        case ContentComparison::verified_equal: return "verifiedEqual";
        case ContentComparison::conflict: return "conflict";
        case ContentComparison::policy_mismatch: return "policyMismatch";
        case ContentComparison::not_compared: return "notCompared";
    }
    // The fallback claims no comparison, so a value without a word of its own can't be read as
    // equal content.
    return "notCompared";
}

std::string_view index_reason_word(EntryReason reason) {
    switch (reason) {
        case EntryReason::none: return "none";
        case EntryReason::other_inventory_incomplete: return "otherInventoryIncomplete";
        case EntryReason::owner_unknown: return "ownerUnknown";
        case EntryReason::provenance_conflict: return "provenanceConflict";
        case EntryReason::simulator_unknown: return "simulatorUnknown";
        case EntryReason::tombstone: return "tombstone";
    }
    return "none";
}

std::string_view catalogue_sim_word(telemetry::CatalogueSimulator sim) {
    switch (sim) {
        case telemetry::CatalogueSimulator::iracing: return "iracing";
        case telemetry::CatalogueSimulator::lmu: return "lmu";
        case telemetry::CatalogueSimulator::unknown: return "unknown";
    }
    return "unknown";
}

std::string_view catalogue_telemetry_word(telemetry::CatalogueTelemetry presence) {
    switch (presence) {
        case telemetry::CatalogueTelemetry::present: return "present";
        case telemetry::CatalogueTelemetry::absent: return "absent";
        case telemetry::CatalogueTelemetry::unknown: return "unknown";
    }
    return "unknown";
}

// Both branches are spelled out as Json because the conditional operator needs a common type.
// Absent text becomes null, which differs from an empty string.
core::Json optional_text(const std::optional<std::string>& text) {
    return text ? core::Json(*text) : core::Json(nullptr);
}

// Null means the count isn't known, while 0 is a real count.
core::Json optional_count(const std::optional<std::uint64_t>& count) {
    return count ? core::Json(*count) : core::Json(nullptr);
}

}  // namespace

// At least one side must be set, since the id is read from cloud whenever local is empty. Fields
// that no branch assigns keep the defaults of AnalysisIndexEntry. Tombstones are tested before
// anything else is concluded from a side.
AnalysisIndexEntry classify_index_entries(const std::optional<CatalogueEntry>& local,
                                          const std::optional<CatalogueEntry>& cloud, bool local_complete,
                                          bool cloud_complete) {
    AnalysisIndexEntry entry;
    entry.id = local ? local->id : cloud->id;
    // Says only that both sides hold this id. It stays true when the entry turns out tombstoned or
    // in conflict.
    entry.uuid_linked = local.has_value() && cloud.has_value();
    entry.local = local;
    entry.cloud = cloud;
    const auto tombstone = [&entry] {
        entry.presence = EntryPresence::tombstoned;
        entry.reason = EntryReason::tombstone;
    };
    if (!local) {
        if (cloud->tombstoned) {
            tombstone();
        } else if (local_complete) {
            // An id counts as cloud-only when the local inventory is complete. With a partial one
            // the entry may exist locally without being listed, so presence and reason stay at
            // their defaults.
            entry.presence = EntryPresence::cloud_only;
            entry.reason = EntryReason::none;
        }
        return entry;
    }
    // A local tombstone decides the entry even if the cloud side is live, and no content is
    // compared.
    if (local->tombstoned) {
        tombstone();
        return entry;
    }
    if (!cloud) {
        if (cloud_complete) {
            entry.presence = EntryPresence::local_only;
            // A missing owner doesn't change the presence here; it is only given as the reason.
            entry.reason = local->owner ? EntryReason::none : EntryReason::owner_unknown;
        }
        return entry;
    }
    if (cloud->tombstoned) {
        tombstone();
        return entry;
    }
    // Both sides exist from here on and neither is tombstoned. The unknown simulator and unknown
    // owner branches below leave content at this value and don't set presence.
    entry.content = ContentComparison::pending;
    if (!same_provenance(*local, *cloud)) {
        entry.content = ContentComparison::conflict;
        entry.reason = EntryReason::provenance_conflict;
    } else if (local->sim == telemetry::CatalogueSimulator::unknown) {
        // Testing the local simulator covers both sides, because same_provenance has already found
        // them equal.
        entry.reason = EntryReason::simulator_unknown;
    } else if (!local->owner) {
        entry.reason = EntryReason::owner_unknown;
    } else {
        // Only this branch compares digests. An entry can therefore be shared and still carry a
        // conflict, when its provenance fits but the hashes differ.
        entry.presence = EntryPresence::shared;
        entry.reason = EntryReason::none;
        entry.content = compare_canonical_digests(*local, *cloud);
    }
    return entry;
}

// The checks run from source to scope to snapshot validity, and the first that fails is the one
// reported. The first two failures carry the verdict invalid although no snapshot has been
// validated yet.
std::expected<AnalysisIndex, MergeFailure> merge_catalogues(const CatalogueSnapshot& local,
                                                            const CatalogueSnapshot& cloud,
                                                            const core::OwnerScope& requested) {
    if (local.source != telemetry::CatalogueSource::local || cloud.source != telemetry::CatalogueSource::cloud) {
        return std::unexpected(MergeFailure{MergeFailureKind::sources_swapped, telemetry::SnapshotVerdict::invalid});
    }
    // Both snapshots must match the requested scope in all four parts, so one taken under another
    // account epoch is refused.
    if (!core::is_valid_owner_scope(requested) || !same_scope_parts(local.scope, requested) ||
        !same_scope_parts(cloud.scope, requested)) {
        return std::unexpected(MergeFailure{MergeFailureKind::scope_mismatch, telemetry::SnapshotVerdict::invalid});
    }
    // The local snapshot is validated first, so its verdict is the one returned when both are
    // refused.
    for (const auto* snapshot : {&local, &cloud}) {
        const auto verdict = telemetry::validate_catalogue_snapshot(*snapshot);
        if (verdict != telemetry::SnapshotVerdict::valid) {
            return std::unexpected(MergeFailure{MergeFailureKind::snapshot_refused, verdict});
        }
    }

    // Both sides' entries by id; ids are unique within each snapshot.
    struct Side {
        // Points into the caller's snapshots, so sorting moves small records instead of whole
        // entries.
        const CatalogueEntry* entry;
        bool from_local;
    };
    std::vector<Side> all;
    all.reserve(local.entries.size() + cloud.entries.size());
    for (const auto& e : local.entries) all.push_back({&e, true});
    for (const auto& e : cloud.entries) all.push_back({&e, false});
    // Local sorts before cloud under the same id, and the loop below relies on it. Local ids A and
    // C with cloud ids A and B give A local, A cloud, B cloud, C local, which become three index
    // entries.
    std::sort(all.begin(), all.end(), [](const Side& a, const Side& b) {
        if (a.entry->id != b.entry->id) return a.entry->id < b.entry->id;
        return a.from_local && !b.from_local;
    });

    AnalysisIndex index;
    index.scope = requested;
    index.local = index_side(local);
    index.cloud = index_side(cloud);
    index.entries.reserve(all.size());
    // Partial and unavailable inventories are treated alike: neither can prove that an entry is
    // absent.
    const bool local_complete = local.completeness == CatalogueCompleteness::complete;
    const bool cloud_complete = cloud.completeness == CatalogueCompleteness::complete;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::optional<CatalogueEntry> l;
        std::optional<CatalogueEntry> c;
        if (all[i].from_local) {
            l = *all[i].entry;
            if (i + 1 < all.size() && !all[i + 1].from_local && all[i + 1].entry->id == all[i].entry->id) {
                // Advancing i here consumes the cloud partner. Otherwise the next round would add
                // the same id again as a cloud entry without a local side.
                c = *all[++i].entry;
            }
        } else {
            c = *all[i].entry;
        }
        index.entries.push_back(classify_index_entries(l, c, local_complete, cloud_complete));
    }
    return index;
}

core::Json serialize_owner_scope(const core::OwnerScope& scope) {
    core::Json json = core::Json::object();
    json["ownerId"] = scope.owner_id ? core::Json(scope.owner_id->to_string()) : core::Json(nullptr);
    json["environment"] = scope.environment;
    json["workspaceId"] = scope.workspace_id.to_string();
    json["accountEpoch"] = scope.account_epoch;
    return json;
}

// An absent side becomes null, so the local and cloud keys appear in every serialized entry.
core::Json serialize_index_entry_field(const std::optional<CatalogueEntry>& entry) {
    if (!entry) return nullptr;
    core::Json json = core::Json::object();
    json["id"] = entry->id.to_string();
    json["kind"] = entry->kind == telemetry::CatalogueEntryKind::lap ? "lap" : "session";
    json["parentSessionId"] =
        entry->parent_session_id ? core::Json(entry->parent_session_id->to_string()) : core::Json(nullptr);
    json["sim"] = catalogue_sim_word(entry->sim);
    // The ownerId key exists only with the status verified; readers have to look at the status
    // first.
    core::Json owner = core::Json::object();
    if (entry->owner) {
        owner["status"] = "verified";
        owner["ownerId"] = entry->owner->to_string();
    } else {
        owner["status"] = "legacyUnknown";
    }
    json["owner"] = std::move(owner);
    json["tombstoned"] = entry->tombstoned;
    json["telemetry"] = catalogue_telemetry_word(entry->telemetry);
    json["metadataRevision"] = optional_text(entry->metadata_revision);
    const auto& identity = entry->canonical_identity;
    json["canonicalIdentity"] = core::Json{{"car", optional_text(identity.car)},
                                           {"variant", optional_text(identity.variant)},
                                           {"track", optional_text(identity.track)},
                                           {"layout", optional_text(identity.layout)}};
    write_canonical_digest_field(json, entry->canonical_digest);
    return json;
}

// Keeps the order of the vector, which after a merge is ascending by id.
core::Json serialize_index_entries(const std::vector<AnalysisIndexEntry>& entries) {
    core::Json array = core::Json::array();
    for (const auto& entry : entries) {
        core::Json json = core::Json::object();
        json["id"] = entry.id.to_string();
        json["presence"] = index_presence_word(entry.presence);
        json["content"] = index_content_word(entry.content);
        json["reason"] = index_reason_word(entry.reason);
        json["uuidLinked"] = entry.uuid_linked;
        json["local"] = serialize_index_entry_field(entry.local);
        json["cloud"] = serialize_index_entry_field(entry.cloud);
        array.push_back(std::move(json));
    }
    return array;
}

std::string_view write_completeness_field(CatalogueCompleteness completeness) {
    switch (completeness) {
        case CatalogueCompleteness::complete: return "complete";
        case CatalogueCompleteness::partial: return "partial";
        case CatalogueCompleteness::unavailable: return "unavailable";
    }
    // A value without a case is written as the weakest claim, never as complete.
    return "unavailable";
}

// Returns Json instead of a word because the absence of an issue has to be written as null.
core::Json write_issue_field(CatalogueIssue issue) {
    switch (issue) {
        case CatalogueIssue::truncation: return "truncation";
        case CatalogueIssue::not_requested: return "notRequested";
        case CatalogueIssue::offline: return "offline";
        case CatalogueIssue::cancelled: return "cancelled";
        case CatalogueIssue::deadline: return "deadline";
        case CatalogueIssue::failed: return "failed";
        case CatalogueIssue::invalid_data: return "invalidData";
        case CatalogueIssue::none: break;
    }
    return nullptr;
}

std::expected<std::string, std::string> serialize_analysis_index(const AnalysisIndex& index) {
    core::Json json = core::Json::object();
    json["schemaVersion"] = index.schema_version;
    json["scope"] = serialize_owner_scope(index.scope);
    json["localSnapshotId"] = index.local.snapshot_id.to_string();
    json["cloudSnapshotId"] = index.cloud.snapshot_id.to_string();
    json["localCompleteness"] = write_completeness_field(index.local.completeness);
    json["cloudCompleteness"] = write_completeness_field(index.cloud.completeness);
    json["localIssue"] = write_issue_field(index.local.issue);
    json["cloudIssue"] = write_issue_field(index.cloud.issue);
    json["localSessionCount"] = optional_count(index.local.session_count);
    json["localLapCount"] = optional_count(index.local.lap_count);
    json["cloudSessionCount"] = optional_count(index.cloud.session_count);
    json["cloudLapCount"] = optional_count(index.cloud.lap_count);
    json["entries"] = serialize_index_entries(index.entries);
    auto text = core::write_json_finite(json);
    if (!text) return std::unexpected(text.error().message);
    // The move is needed because *text is an lvalue, and returning it plainly would copy the whole
    // document.
    return std::move(*text);
}

}  // namespace zv::analysis
