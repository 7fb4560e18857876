#include "telemetry/analysis_catalogue.hpp"

#include "core/utf8.hpp"

#include <cstddef>
#include <unordered_map>

namespace zv::telemetry {

bool is_printable_label(std::string_view text) {
    if (text.empty() || text.size() > 96 || !core::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

namespace {

constexpr std::uint64_t kCatalogueCountBound = std::uint64_t{1} << 53;

bool catalogue_counts_fit(const AnalysisCatalogueSnapshot& snapshot) {
    for (const auto& count : {snapshot.session_count, snapshot.lap_count}) {
        if (count && *count >= kCatalogueCountBound) return false;
    }
    switch (snapshot.availability) {
        case CatalogueAvailability::complete:
            return snapshot.session_count && snapshot.lap_count && snapshot.reason == CatalogueReason::none;
        case CatalogueAvailability::partial: return snapshot.reason == CatalogueReason::partial;
        case CatalogueAvailability::unavailable: return snapshot.reason != CatalogueReason::none;
    }
    return false;
}

}  // namespace

CatalogueVerdict validate_catalogue_snapshot(const AnalysisCatalogueSnapshot& snapshot) {
    constexpr core::Uuid nil{};
    if (snapshot.validity != 1 || !core::is_valid_owner_scope(snapshot.scope) || snapshot.snapshot_id == nil ||
        snapshot.entries.size() > kMaxCatalogueEntries || !catalogue_counts_fit(snapshot)) {
        return CatalogueVerdict::invalid;
    }
    std::unordered_map<std::string, const CatalogueEntry*> by_id;
    std::uint64_t sessions = 0;
    std::uint64_t laps = 0;
    for (const auto& entry : snapshot.entries) {
        if (entry.id == nil || !by_id.emplace(entry.id.to_string(), &entry).second) return CatalogueVerdict::invalid;
        if (entry.metadata_revision && !is_printable_label(*entry.metadata_revision)) return CatalogueVerdict::invalid;
        if (entry.owner != snapshot.scope.owner_id) return CatalogueVerdict::owner_mismatch;
        if (entry.kind == CatalogueEntryKind::lap) {
            if (!entry.parent_session_id || *entry.parent_session_id == nil || *entry.parent_session_id == entry.id) {
                return CatalogueVerdict::invalid;
            }
            ++laps;
        } else {
            if (entry.parent_session_id) return CatalogueVerdict::invalid;
            ++sessions;
        }
    }
    if (sessions > kMaxCatalogueSessions || laps > kMaxCatalogueLaps) return CatalogueVerdict::invalid;
    if ((snapshot.session_count && sessions > *snapshot.session_count) ||
        (snapshot.lap_count && laps > *snapshot.lap_count)) {
        return CatalogueVerdict::invalid;
    }
    const bool complete = snapshot.availability == CatalogueAvailability::complete;
    if (complete && (sessions != *snapshot.session_count || laps != *snapshot.lap_count)) {
        return CatalogueVerdict::invalid;
    }
    if (snapshot.availability == CatalogueAvailability::partial &&
        (!snapshot.session_count || !snapshot.lap_count ||
         (sessions == *snapshot.session_count && laps == *snapshot.lap_count))) {
        return CatalogueVerdict::invalid;
    }
    for (const auto& entry : snapshot.entries) {
        if (entry.kind != CatalogueEntryKind::lap) continue;
        const auto parent = by_id.find(entry.parent_session_id->to_string());
        if (parent == by_id.end()) {
            if (complete) return CatalogueVerdict::invalid;
            continue;
        }
        if (parent->second->kind != CatalogueEntryKind::session || parent->second->sim != entry.sim) {
            return CatalogueVerdict::invalid;
        }
    }
    return CatalogueVerdict::valid;
}

}  // namespace zv::telemetry
