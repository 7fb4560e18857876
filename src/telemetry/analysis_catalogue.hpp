#pragma once

// The catalogue of analysis laps of one account as one source sees it (the
// local database or the cloud): the sessions and laps it holds, how they hang
// together, and how complete the listing is. The local catalogue read and the
// cloud manifest read fill it; the checks here decide whether a snapshot may
// be used at all.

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

enum class CatalogueEntryKind : std::uint8_t { session = 0, lap = 1 };
enum class CatalogueSimulator : std::uint8_t { iracing = 0, lmu = 1, unknown = 2 };
enum class CatalogueTelemetry : std::uint8_t { present = 0, absent = 1, unknown = 2 };

// Who owns an entry: the verified owner id, or none for a row kept from
// before owners were recorded ("legacyUnknown"), which only a local
// snapshot may hold.
using EntryOwner = std::optional<core::Uuid>;

// The four names of what a lap was driven in and where; each optional.
struct CanonicalIdentity {
    std::optional<std::string> car{};
    std::optional<std::string> variant{};
    std::optional<std::string> track{};
    std::optional<std::string> layout{};

    friend bool operator==(const CanonicalIdentity&, const CanonicalIdentity&) = default;
};

// The digest of an entry's canonical content and the rules it was made by.
struct CanonicalDigest {
    std::string sha256{};
    std::string algorithm{};
    std::string policy{};

    friend bool operator==(const CanonicalDigest&, const CanonicalDigest&) = default;
};

struct CatalogueEntry {
    core::Uuid id{};
    CatalogueEntryKind kind = CatalogueEntryKind::session;
    std::optional<core::Uuid> parent_session_id{};
    CatalogueSimulator sim = CatalogueSimulator::unknown;
    EntryOwner owner{};
    bool tombstoned = false;
    CatalogueTelemetry telemetry = CatalogueTelemetry::unknown;
    std::optional<std::string> metadata_revision{};
    CanonicalIdentity canonical_identity{};
    std::optional<CanonicalDigest> canonical_digest{};

    friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

enum class CatalogueCompleteness : std::uint8_t { complete = 0, partial = 1, unavailable = 2 };

// Why a snapshot is not complete, by value.
enum class CatalogueIssue : std::uint8_t {
    truncation = 0,     // more rows than a snapshot lists
    not_requested = 1,
    offline = 2,        // not signed in, or the backend is not configured
    cancelled = 3,      // the account changed
    deadline = 4,
    failed = 5,         // storage, transport or HTTP failure
    invalid_data = 6,   // rows or a reply that break the rules
    none = 7,
};

enum class CatalogueSource : std::uint8_t { local = 0, cloud = 1 };

inline constexpr std::uint8_t kCatalogueSnapshotFormat = 1;

struct CatalogueSnapshot {
    core::OwnerScope scope{};
    core::Uuid snapshot_id{};
    std::optional<std::uint64_t> session_count{};
    std::optional<std::uint64_t> lap_count{};
    std::vector<CatalogueEntry> entries{};
    CatalogueSource source = CatalogueSource::local;
    CatalogueCompleteness completeness = CatalogueCompleteness::unavailable;
    CatalogueIssue issue = CatalogueIssue::none;
    // Anything but 1 marks a record that was never filled in.
    std::uint8_t format = kCatalogueSnapshotFormat;

    friend bool operator==(const CatalogueSnapshot&, const CatalogueSnapshot&) = default;
};

enum class SnapshotVerdict : std::uint8_t { invalid, owner_conflict, valid };

// Each present label of the four is a printable label.
bool are_identity_labels_valid(const CanonicalIdentity& identity);

// False when absent; otherwise true unless the digest is 64 lower-case
// hexadecimal digits and the algorithm and policy are printable labels.
bool is_invalid_canonical_digest(const std::optional<CanonicalDigest>& digest);

// The structural check every snapshot passes before anyone uses it; the first
// failing rule decides. An entry whose owner the snapshot may not hold gives
// owner_conflict (unless an earlier entry was already invalid).
SnapshotVerdict validate_catalogue_snapshot(const CatalogueSnapshot& snapshot);

}  // namespace zv::telemetry
