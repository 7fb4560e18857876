/*
 * Decides whether a catalogue snapshot is consistent enough to be used. The label and digest
 * helpers judge single values; validate_catalogue_snapshot first checks the snapshot's own fields,
 * then walks the entries to collect sessions and count laps. Those totals are compared with the
 * declared counts, and a second walk matches laps to their parent sessions. Nothing is changed or
 * repaired: the first broken rule gives the verdict.
 */
#include "telemetry/analysis_catalogue.hpp"

#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstddef>
#include <unordered_map>
#include <unordered_set>

namespace zv::telemetry {

// The limit is in bytes, not characters: 48 two-byte letters fit exactly, 49 do not. The encoding
// is checked before the control characters, so that scan only sees valid UTF-8.
bool is_printable_label(std::string_view text) {
    if (text.empty() || text.size() > 96 || !core::is_valid_utf8(text)) return false;
    return !core::has_control_character(text);
}

// An absent label passes, but one that is present and empty fails.
bool are_identity_labels_valid(const CanonicalIdentity& identity) {
    for (const auto* label : {&identity.car, &identity.variant, &identity.track, &identity.layout}) {
        if (*label && !is_printable_label(**label)) return false;
    }
    return true;
}

bool is_invalid_canonical_digest(const std::optional<CanonicalDigest>& digest) {
    if (!digest) return false;
    return !core::is_lower_hex_sha256(digest->sha256) || !is_printable_label(digest->algorithm) ||
           !is_printable_label(digest->policy);
}

namespace {

// An exclusive bound, so the largest count accepted is 9007199254740991.
constexpr std::uint64_t kCatalogueCountBound = std::uint64_t{1} << 53;

// Ties counts and issue to the completeness claim. Passing as complete guarantees that both counts
// are present, which validate_catalogue_snapshot relies on when it dereferences them.
bool catalogue_counts_fit(const CatalogueSnapshot& snapshot) {
    for (const auto& count : {snapshot.session_count, snapshot.lap_count}) {
        if (count && *count >= kCatalogueCountBound) return false;
    }
    switch (snapshot.completeness) {
        case CatalogueCompleteness::complete:
            return snapshot.session_count && snapshot.lap_count && snapshot.issue == CatalogueIssue::none;
        case CatalogueCompleteness::partial: return snapshot.issue == CatalogueIssue::truncation;
        case CatalogueCompleteness::unavailable: return snapshot.issue != CatalogueIssue::none;
    }
    // Reached only by a completeness value outside the enum, which is refused.
    return false;
}

// A cloud entry must name the scope's owner; a local one may also be a
// legacy row without owner.
bool owner_fits_snapshot(const CatalogueSnapshot& snapshot, const EntryOwner& owner) {
    if (!owner) return snapshot.source == CatalogueSource::local;
    return snapshot.scope.owner_id == owner;
}

}  // namespace

SnapshotVerdict validate_catalogue_snapshot(const CatalogueSnapshot& snapshot) {
    constexpr core::Uuid nil{};
    // The entry limit is tested before the loop, so the set and map below stay bounded.
    if (snapshot.format != kCatalogueSnapshotFormat || !core::is_valid_owner_scope(snapshot.scope) ||
        snapshot.snapshot_id == nil || snapshot.entries.size() > kMaxCatalogueEntries ||
        !catalogue_counts_fit(snapshot)) {
        return SnapshotVerdict::invalid;
    }
    // Sessions keep their simulator for the second walk. Parents cannot be checked in the first,
    // because a lap may be listed before its session.
    std::unordered_set<core::Uuid> ids;
    std::unordered_map<core::Uuid, CatalogueSimulator> sessions;
    std::uint64_t laps = 0;
    for (const auto& entry : snapshot.entries) {
        // Sessions and laps share one set of ids, so a lap may not reuse a session's id either.
        if (entry.id == nil || !ids.insert(entry.id).second) return SnapshotVerdict::invalid;
        if (entry.metadata_revision && !is_printable_label(*entry.metadata_revision)) return SnapshotVerdict::invalid;
        if (is_invalid_canonical_digest(entry.canonical_digest) ||
            !are_identity_labels_valid(entry.canonical_identity)) {
            return SnapshotVerdict::invalid;
        }
        // The position sets the verdict: an entry with both a bad label and a foreign owner is
        // invalid, while one with a foreign owner and a missing parent is an owner conflict.
        if (!owner_fits_snapshot(snapshot, entry.owner)) return SnapshotVerdict::owner_conflict;
        if (entry.kind == CatalogueEntryKind::lap) {
            if (!entry.parent_session_id || *entry.parent_session_id == nil || *entry.parent_session_id == entry.id) {
                return SnapshotVerdict::invalid;
            }
            ++laps;
        } else {
            if (entry.parent_session_id) return SnapshotVerdict::invalid;
            sessions.emplace(entry.id, entry.sim);
        }
    }
    // Each kind has its own limit besides the one on entries: 600 sessions alone stay under 4096
    // entries but exceed 512 here.
    if (sessions.size() > kMaxCatalogueSessions || laps > kMaxCatalogueLaps) return SnapshotVerdict::invalid;
    if ((snapshot.session_count && sessions.size() > *snapshot.session_count) ||
        (snapshot.lap_count && laps > *snapshot.lap_count)) {
        return SnapshotVerdict::invalid;
    }
    const bool complete = snapshot.completeness == CatalogueCompleteness::complete;
    if (complete && (sessions.size() != *snapshot.session_count || laps != *snapshot.lap_count)) {
        return SnapshotVerdict::invalid;
    }
    // A partial snapshot must really leave something out. With 10 sessions and 100 laps declared,
    // listing 10 and 99 passes, while listing 10 and 100 is invalid.
    if (snapshot.completeness == CatalogueCompleteness::partial &&
        (!snapshot.session_count || !snapshot.lap_count ||
         (sessions.size() >= *snapshot.session_count && laps >= *snapshot.lap_count))) {
        return SnapshotVerdict::invalid;
    }
    for (const auto& entry : snapshot.entries) {
        if (entry.kind != CatalogueEntryKind::lap) continue;
        const auto parent = sessions.find(*entry.parent_session_id);
        if (parent == sessions.end()) {
            // Only a complete snapshot must contain every parent; in any other the session may be
            // among the rows left out. A parent that is listed must always have the lap's
            // simulator.
            if (complete) return SnapshotVerdict::invalid;
        } else if (parent->second != entry.sim) {
            return SnapshotVerdict::invalid;
        }
    }
    return SnapshotVerdict::valid;
}

}  // namespace zv::telemetry
