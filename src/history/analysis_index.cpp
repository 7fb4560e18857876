/*
 * Joins a local and a cloud catalogue snapshot into one index by entry id, then writes that index
 * as JSON text. merge_catalogues refuses unsuitable input first, then sorts both sides together so
 * that equal ids become neighbours, and hands each pair or single entry to classify_index_entries.
 * That function decides presence, reason and content comparison, using the completeness of the
 * opposite side to tell a proven absence from an unknown one. serialize_analysis_index takes the
 * finished index and builds the text by appending to a single string through the small helpers,
 * which also fix the words used for the enum values.
 */
#include "history/analysis_index.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <utility>

namespace zv::history {

namespace {

using telemetry::CatalogueCompleteness;
using telemetry::CatalogueEntry;
using telemetry::CatalogueIssue;
using telemetry::CatalogueSnapshot;

// Same kind, same parent (or none on both), same simulator, and the same text
// for each identity name that both sides have.
bool same_provenance(const CatalogueEntry& local, const CatalogueEntry& cloud) {
    // Parent ids are compared as optionals: two absent ones are equal, but a parent on one side
    // alone makes the entries differ.
    if (local.kind != cloud.kind || local.parent_session_id != cloud.parent_session_id || local.sim != cloud.sim) {
        return false;
    }
    const auto& l = local.canonical_identity;
    const auto& c = cloud.canonical_identity;
    // Holds pointers to the optionals, so no text is copied for the comparison.
    const std::pair<const std::optional<std::string>*, const std::optional<std::string>*> names[] = {
        {&l.car, &c.car}, {&l.variant, &c.variant}, {&l.track, &c.track}, {&l.layout, &c.layout}};
    return std::all_of(std::begin(names), std::end(names), [](const auto& pair) {
        // A name missing on either side can't contradict the other. With car "A" against none and
        // track "X" against "X" the entries still match; track "X" against "Y" makes them differ.
        return !*pair.first || !*pair.second || **pair.first == **pair.second;
    });
}

// Compares content by digest alone. The algorithm and policy are checked before the hash, because
// hashes made under different rules say nothing about equality: the same data could give two
// values and would wrongly count as a conflict. A digest missing on either side leaves the
// question open as pending.
ContentComparison compare_canonical_digests(const CatalogueEntry& local, const CatalogueEntry& cloud) {
    if (!local.canonical_digest || !cloud.canonical_digest) return ContentComparison::pending;
    const auto& l = *local.canonical_digest;
    const auto& c = *cloud.canonical_digest;
    if (l.algorithm != c.algorithm || l.policy != c.policy) return ContentComparison::policy_mismatch;
    return l.sha256 == c.sha256 ? ContentComparison::verified_equal : ContentComparison::conflict;
}

// The account epoch counts as part of the scope, so snapshots of the same owner, environment and
// workspace still differ if their epochs do.
bool same_scope_parts(const core::OwnerScope& a, const core::OwnerScope& b) {
    return a.account_epoch == b.account_epoch && a.owner_id == b.owner_id && a.environment == b.environment &&
           a.workspace_id == b.workspace_id;
}

// Copies the summary of a snapshot without its entries, which merge_catalogues puts into the
// joined list.
AnalysisIndexSide index_side(const CatalogueSnapshot& snapshot) {
    AnalysisIndexSide side;
    side.snapshot_id = snapshot.snapshot_id;
    side.completeness = snapshot.completeness;
    side.issue = snapshot.issue;
    side.session_count = snapshot.session_count;
    side.lap_count = snapshot.lap_count;
    return side;
}

// These words go into the serialized index, so changing one changes the output its readers see.
// The return after the switch covers a value outside the enumerators, here and in the other word
// functions.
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

// Words and ids need no escaping.
void append_word(std::string& out, std::string_view word) {
    out += '"';
    out += word;
    out += '"';
}

// Goes through append_word, which adds quotes without escaping; free text has to take the
// append_json_string path instead.
void append_uuid(std::string& out, const core::Uuid& id) { append_word(out, id.to_string()); }

void append_optional_uuid(std::string& out, const std::optional<core::Uuid>& id) {
    if (id) {
        append_uuid(out, *id);
    } else {
        out += "null";
    }
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        core::append_json_string(out, *text);
    } else {
        out += "null";
    }
}

// Zero is written as 0 and an absent count as null, which keeps "none found" apart from "not
// known".
void append_optional_count(std::string& out, const std::optional<std::uint64_t>& count) {
    out += count ? std::to_string(*count) : std::string("null");
}

}  // namespace

// Needs at least one of the two entries, as the cloud entry is read without a check when the local
// one is absent. The order of the tests matters: tombstones come before completeness and
// comparison, so a deletion mark on either side wins whatever the other side holds. Paths that set
// no presence or reason leave the defaults of AnalysisIndexEntry in place.
AnalysisIndexEntry classify_index_entries(std::optional<CatalogueEntry> local_entry,
                                          std::optional<CatalogueEntry> cloud_entry, bool local_complete,
                                          bool cloud_complete) {
    AnalysisIndexEntry entry;
    // Id and link flag are read before the moves below. An optional that has been moved from still
    // has a value, but the entry inside it may have lost its contents.
    entry.id = local_entry ? local_entry->id : cloud_entry->id;
    entry.uuid_linked = local_entry.has_value() && cloud_entry.has_value();
    entry.local = std::move(local_entry);
    entry.cloud = std::move(cloud_entry);
    // These refer to the fields of the result, not to the parameters, which have been moved from.
    const auto& local = entry.local;
    const auto& cloud = entry.cloud;
    const auto tombstone = [&entry] {
        entry.presence = EntryPresence::tombstoned;
        entry.reason = EntryReason::tombstone;
    };
    if (!local) {
        if (cloud->tombstoned) {
            tombstone();
        } else if (local_complete) {
            entry.presence = EntryPresence::cloud_only;
            entry.reason = EntryReason::none;
        }
        return entry;
    }
    if (local->tombstoned) {
        tombstone();
        return entry;
    }
    if (!cloud) {
        if (cloud_complete) {
            entry.presence = EntryPresence::local_only;
            // A missing owner doesn't change the presence here; it is reported as the reason
            // beside local_only.
            entry.reason = local->owner ? EntryReason::none : EntryReason::owner_unknown;
        }
        return entry;
    }
    if (cloud->tombstoned) {
        tombstone();
        return entry;
    }
    // Both sides exist from here on, so the comparison starts as pending. It stays so when the
    // simulator or the owner is unknown, even if both digests are there.
    entry.content = ContentComparison::pending;
    // A shared id isn't enough to treat two entries as the same item. If their provenance
    // disagrees, the result is a conflict and the digests aren't looked at.
    if (!same_provenance(*local, *cloud)) {
        entry.content = ContentComparison::conflict;
        entry.reason = EntryReason::provenance_conflict;
    } else if (local->sim == telemetry::CatalogueSimulator::unknown) {
        entry.reason = EntryReason::simulator_unknown;
    } else if (!local->owner) {
        entry.reason = EntryReason::owner_unknown;
    } else {
        entry.presence = EntryPresence::shared;
        entry.reason = EntryReason::none;
        // Digests are compared once the pair counts as shared. A differing hash then gives
        // presence shared with content conflict, while the reason stays none.
        entry.content = compare_canonical_digests(*local, *cloud);
    }
    return entry;
}

// Either returns a full index or the first failure found; no partial index comes back. Source and
// scope are checked before the entries are validated. The inputs are not changed, and their
// entries are copied into the result.
std::expected<AnalysisIndex, MergeFailure> merge_catalogues(const CatalogueSnapshot& local,
                                                            const CatalogueSnapshot& cloud,
                                                            const core::OwnerScope& requested) {
    // The two parameters have the same type, so the compiler can't catch swapped arguments; the
    // source mark does. The verdict in this failure and the next is a fixed filler, as no
    // validation has run yet.
    if (local.source != telemetry::CatalogueSource::local || cloud.source != telemetry::CatalogueSource::cloud) {
        return std::unexpected(MergeFailure{MergeFailureKind::sources_swapped, telemetry::SnapshotVerdict::invalid});
    }
    // Both snapshots must match the requested scope, not just each other, so data of another owner
    // or account epoch can't enter the index.
    if (!core::is_valid_owner_scope(requested) || !same_scope_parts(local.scope, requested) ||
        !same_scope_parts(cloud.scope, requested)) {
        return std::unexpected(MergeFailure{MergeFailureKind::scope_mismatch, telemetry::SnapshotVerdict::invalid});
    }
    for (const auto* snapshot : {&local, &cloud}) {
        const auto verdict = telemetry::validate_catalogue_snapshot(*snapshot);
        if (verdict != telemetry::SnapshotVerdict::valid) {
            return std::unexpected(MergeFailure{MergeFailureKind::snapshot_refused, verdict});
        }
    }

    // Both sides' entries by id; ids are unique within each snapshot.
    struct Side {
        const CatalogueEntry* entry;
        bool from_local;
    };
    std::vector<Side> all;
    all.reserve(local.entries.size() + cloud.entries.size());
    for (const auto& e : local.entries) all.push_back({&e, true});
    for (const auto& e : cloud.entries) all.push_back({&e, false});
    std::sort(all.begin(), all.end(), [](const Side& a, const Side& b) {
        if (a.entry->id != b.entry->id) return a.entry->id < b.entry->id;
        // On equal ids the local entry comes first, which the pairing loop relies on. Two entries
        // from the same side compare as equivalent, as std::sort requires of its ordering.
        return a.from_local && !b.from_local;
    });

    AnalysisIndex index;
    index.scope = requested;
    index.local = index_side(local);
    index.cloud = index_side(cloud);
    // An upper bound, reached when the two sides have no id in common.
    index.entries.reserve(all.size());
    const bool local_complete = local.completeness == CatalogueCompleteness::complete;
    const bool cloud_complete = cloud.completeness == CatalogueCompleteness::complete;
    // Each pass takes one id. With local ids 1 and 3 and cloud ids 2 and 3, the sorted order is 1
    // local, 2 cloud, 3 local, 3 cloud, and the result has three entries, the last with both
    // sides.
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::optional<CatalogueEntry> l;
        std::optional<CatalogueEntry> c;
        if (all[i].from_local) {
            l = *all[i].entry;
            if (i + 1 < all.size() && !all[i + 1].from_local && all[i + 1].entry->id == all[i].entry->id) {
                // The extra increment consumes the cloud partner, so it doesn't come up again as a
                // cloud-only entry.
                c = *all[++i].entry;
            }
        } else {
            // A cloud entry reached here has no local partner: one with the same id would have
            // been sorted just before it and taken it along.
            c = *all[i].entry;
        }
        index.entries.push_back(classify_index_entries(std::move(l), std::move(c), local_complete, cloud_complete));
    }
    return index;
}

std::string serialize_owner_scope(const core::OwnerScope& scope) {
    std::string out = "{";
    bool first = true;
    core::append_json_key(out, first, "ownerId");
    append_optional_uuid(out, scope.owner_id);
    core::append_json_key(out, first, "environment");
    // The environment is free text and so is escaped, unlike the ids around it.
    core::append_json_string(out, scope.environment);
    core::append_json_key(out, first, "workspaceId");
    append_uuid(out, scope.workspace_id);
    core::append_json_key(out, first, "accountEpoch");
    out += std::to_string(scope.account_epoch);
    out += '}';
    return out;
}

// Writes one side of an index entry, or null if that side is absent. Absent optional values inside
// the object are written as null too, so its keys are the same for each entry.
void serialize_index_entry_field(std::string& out, const std::optional<CatalogueEntry>& entry) {
    if (!entry) {
        out += "null";
        return;
    }
    out += '{';
    bool first = true;
    core::append_json_key(out, first, "id");
    append_uuid(out, entry->id);
    core::append_json_key(out, first, "kind");
    out += entry->kind == telemetry::CatalogueEntryKind::lap ? "\"lap\"" : "\"session\"";
    core::append_json_key(out, first, "parentSessionId");
    append_optional_uuid(out, entry->parent_session_id);
    core::append_json_key(out, first, "sim");
    append_word(out, catalogue_sim_word(entry->sim));
    core::append_json_key(out, first, "owner");
    // The owner is an object with a status, not a plain id or null. The ownerId key exists in the
    // verified form alone, so a reader has to look at the status first.
    if (entry->owner) {
        out += "{\"status\":\"verified\",\"ownerId\":";
        append_uuid(out, *entry->owner);
        out += '}';
    } else {
        out += "{\"status\":\"legacyUnknown\"}";
    }
    core::append_json_key(out, first, "tombstoned");
    out += entry->tombstoned ? "true" : "false";
    core::append_json_key(out, first, "telemetry");
    append_word(out, catalogue_telemetry_word(entry->telemetry));
    core::append_json_key(out, first, "metadataRevision");
    append_optional_text(out, entry->metadata_revision);
    core::append_json_key(out, first, "canonicalIdentity");
    const auto& identity = entry->canonical_identity;
    // Each nested object needs its own flag. Sharing the outer one would carry the state of the
    // outer keys into the first key here and spoil the comma placement.
    bool first_name = true;
    out += '{';
    core::append_json_key(out, first_name, "car");
    append_optional_text(out, identity.car);
    core::append_json_key(out, first_name, "variant");
    append_optional_text(out, identity.variant);
    core::append_json_key(out, first_name, "track");
    append_optional_text(out, identity.track);
    core::append_json_key(out, first_name, "layout");
    append_optional_text(out, identity.layout);
    out += '}';
    core::append_json_key(out, first, "canonicalDigest");
    if (const auto& digest = entry->canonical_digest) {
        bool first_part = true;
        out += '{';
        core::append_json_key(out, first_part, "sha256");
        core::append_json_string(out, digest->sha256);
        core::append_json_key(out, first_part, "algorithm");
        core::append_json_string(out, digest->algorithm);
        core::append_json_key(out, first_part, "policy");
        core::append_json_string(out, digest->policy);
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

// Keeps the order of the vector, which is ascending by id when the index comes from
// merge_catalogues.
void serialize_index_entries(std::string& out, const std::vector<AnalysisIndexEntry>& entries) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (i > 0) out += ',';
        out += '{';
        bool first = true;
        core::append_json_key(out, first, "id");
        append_uuid(out, entry.id);
        core::append_json_key(out, first, "presence");
        append_word(out, index_presence_word(entry.presence));
        core::append_json_key(out, first, "content");
        append_word(out, index_content_word(entry.content));
        core::append_json_key(out, first, "reason");
        append_word(out, index_reason_word(entry.reason));
        core::append_json_key(out, first, "uuidLinked");
        out += entry.uuid_linked ? "true" : "false";
        core::append_json_key(out, first, "local");
        serialize_index_entry_field(out, entry.local);
        core::append_json_key(out, first, "cloud");
        serialize_index_entry_field(out, entry.cloud);
        out += '}';
    }
    out += ']';
}

std::string_view completeness_word(CatalogueCompleteness completeness) {
    switch (completeness) {
        case CatalogueCompleteness::complete: return "complete";
        case CatalogueCompleteness::partial: return "partial";
        case CatalogueCompleteness::unavailable: return "unavailable";
    }
    // A value outside the enumerators is reported as unavailable, so it can't pass for a complete
    // listing.
    return "unavailable";
}

void write_completeness_field(std::string& out, bool& first, std::string_view key,
                              CatalogueCompleteness completeness) {
    core::append_json_key(out, first, key);
    append_word(out, completeness_word(completeness));
}

// The key is written even when there is no issue, with null as its value. The word stays empty for
// CatalogueIssue::none and for a value outside the enumerators, and both end up as null.
void write_issue_field(std::string& out, bool& first, std::string_view key, CatalogueIssue issue) {
    core::append_json_key(out, first, key);
    std::string_view word;
    switch (issue) {
        case CatalogueIssue::truncation: word = "truncation"; break;
        case CatalogueIssue::not_requested: word = "notRequested"; break;
        case CatalogueIssue::offline: word = "offline"; break;
        case CatalogueIssue::cancelled: word = "cancelled"; break;
        case CatalogueIssue::deadline: word = "deadline"; break;
        case CatalogueIssue::failed: word = "failed"; break;
        case CatalogueIssue::invalid_data: word = "invalidData"; break;
        case CatalogueIssue::none: break;
    }
    if (word.empty()) {
        out += "null";
    } else {
        append_word(out, word);
    }
}

// Appends the keys in a fixed order, so equal indexes give equal text. The paths in this body all
// return the text; none returns the error side of the result.
std::expected<std::string, std::string> serialize_analysis_index(const AnalysisIndex& index) {
    std::string out;
    // About 600 bytes per entry with both sides.
    out.reserve(512 + index.entries.size() * 640);
    out += '{';
    bool first = true;
    core::append_json_key(out, first, "schemaVersion");
    out += std::to_string(index.schema_version);
    core::append_json_key(out, first, "scope");
    out += serialize_owner_scope(index.scope);
    core::append_json_key(out, first, "localSnapshotId");
    append_uuid(out, index.local.snapshot_id);
    core::append_json_key(out, first, "cloudSnapshotId");
    append_uuid(out, index.cloud.snapshot_id);
    write_completeness_field(out, first, "localCompleteness", index.local.completeness);
    write_completeness_field(out, first, "cloudCompleteness", index.cloud.completeness);
    write_issue_field(out, first, "localIssue", index.local.issue);
    write_issue_field(out, first, "cloudIssue", index.cloud.issue);
    core::append_json_key(out, first, "localSessionCount");
    append_optional_count(out, index.local.session_count);
    core::append_json_key(out, first, "localLapCount");
    append_optional_count(out, index.local.lap_count);
    core::append_json_key(out, first, "cloudSessionCount");
    append_optional_count(out, index.cloud.session_count);
    core::append_json_key(out, first, "cloudLapCount");
    append_optional_count(out, index.cloud.lap_count);
    core::append_json_key(out, first, "entries");
    serialize_index_entries(out, index.entries);
    out += '}';
    return out;
}

}  // namespace zv::history
