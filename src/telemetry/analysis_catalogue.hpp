#pragma once

// The catalogue of analysis laps of one account as one source sees it: the
// sessions and laps it holds, how they hang together, and how complete the
// listing is. The cloud manifest read fills it from the backend; the checks
// here decide whether a snapshot may be used at all.

#include "core/owner_scope.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::telemetry {

inline constexpr std::size_t kMaxCatalogueEntries = 4'096;
inline constexpr std::size_t kMaxCatalogueSessions = 512;
inline constexpr std::size_t kMaxCatalogueLaps = 3'584;

// A label that reaches logs and the front end: 1 to 96 bytes of UTF-8 without
// a character below U+0020 or in U+007F..U+009F.
bool is_printable_label(std::string_view text);

enum class CatalogueEntryKind : std::uint8_t { session, lap };
enum class CatalogueSimulator : std::uint8_t { iracing, lmu, unknown };
enum class CatalogueTelemetry : std::uint8_t { present, absent, unknown };

struct CatalogueEntry {
    core::Uuid id;
    CatalogueEntryKind kind = CatalogueEntryKind::session;
    std::optional<core::Uuid> parent_session_id;
    CatalogueSimulator sim = CatalogueSimulator::unknown;
    bool tombstoned = false;
    CatalogueTelemetry telemetry = CatalogueTelemetry::unknown;
    std::optional<std::string> metadata_revision;
    std::optional<core::Uuid> owner;

    friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

enum class CatalogueAvailability : std::uint8_t { complete = 0, partial = 1, unavailable = 2 };

// Why a snapshot is not complete, by value.
enum class CatalogueReason : std::uint8_t {
    partial = 0,
    not_signed_in = 2,  // or the backend is not configured
    account_changed = 3,
    deadline = 4,
    transport = 5,  // or an HTTP failure
    invalid_reply = 6,  // too large or not what the contract says
    none = 7,
};

enum class CatalogueSource : std::uint8_t { local = 0, cloud = 1 };

struct AnalysisCatalogueSnapshot {
    core::OwnerScope scope;
    core::Uuid snapshot_id;
    std::optional<std::uint64_t> session_count;
    std::optional<std::uint64_t> lap_count;
    std::vector<CatalogueEntry> entries;
    CatalogueSource source = CatalogueSource::local;
    CatalogueAvailability availability = CatalogueAvailability::unavailable;
    CatalogueReason reason = CatalogueReason::none;
    // Anything but 1 marks a record that was never filled in.
    std::uint8_t validity = 1;

    friend bool operator==(const AnalysisCatalogueSnapshot&, const AnalysisCatalogueSnapshot&) = default;
};

enum class CatalogueVerdict : std::uint8_t { valid, owner_mismatch, invalid };

CatalogueVerdict validate_catalogue_snapshot(const AnalysisCatalogueSnapshot& snapshot);

}  // namespace zv::telemetry
