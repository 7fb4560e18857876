#pragma once

// The file format of the persistent analysis cache: the header that says
// which lap, for which account scope and in which form a retained blob
// belongs to, its compact JSON text, the entry's name derived from it, and the
// names the cache folder may hold. Pure functions; the store that reads and
// writes these files is analysis/persistent_cache.

#include "history/history_blocks.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history::persistent_cache {

// The internal result of every cache operation, never shown or sent
// anywhere. A defective entry (invalid_entry, unsupported_entry,
// misplaced_entry, over_limit while reading one entry) is deleted by a purge.
enum class CacheFault : std::uint8_t {
    scope_changed,
    unavailable,
    invalid_entry,
    unsupported_entry,
    misplaced_entry,
    over_limit,
    cancelled,
    deadline,
    io_failure,
};

std::string_view cache_fault_text(CacheFault fault);

inline constexpr std::string_view kCacheFolderName = "analysis-private-cache";
inline constexpr std::string_view kCacheLockName = "cache.lock";
inline constexpr std::string_view kEntryMagic = "ZNCACH01";
inline constexpr std::string_view kUnitsContract = "divuved-compressed-v2-si-v1";
// The magic and the 4-byte header length in front of the header.
inline constexpr std::uint64_t kEntryPrefixBytes = 12;
inline constexpr std::uint32_t kMaxHeaderBytes = 4096;
inline constexpr std::uint64_t kMaxPayloadBytes = 8'388'608;
inline constexpr std::uint64_t kMaxEntryFileBytes = kEntryPrefixBytes + kMaxHeaderBytes + kMaxPayloadBytes;

using Source = LapSource;

// Which lap, in which account scope. The compact JSON of this record is
// hashed into the entry's name, so field order and value forms are part of
// the file format.
struct Identity {
    std::optional<core::Uuid> scope_owner;  // none: a scope without owner
    std::string environment;
    core::Uuid workspace;
    Source source = Source::cloud;
    std::optional<core::Uuid> owner;  // the verified owner; none: "legacyUnknown"
    core::Uuid session;
    core::Uuid lap;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::optional<std::string> metadata_revision;

    friend bool operator==(const Identity&, const Identity&) = default;
};

struct Header {
    std::uint8_t schema_version = 1;
    Identity identity;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::uint64_t compressed_bytes = 0;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::explicit_v2;
    std::optional<std::string> units_contract;

    friend bool operator==(const Header&, const Header&) = default;
};

// The nine-key compact JSON of an identity, appended to `out`. False (and
// `out` unusable) when a text is not valid UTF-8 and so has no exact form.
bool serialize_identity(std::string& out, const Identity& identity);

// The seven-key compact JSON of a header; invalid_entry when a text has no
// exact form.
std::expected<std::string, CacheFault> serialize_cache_header(const Header& header);

// Reads a header's JSON text strictly: every key at most once, no other key,
// every key present except the nullable ones ("unitsContract", "scopeOwner",
// "metadataRevision"), which read as null when missing. A shape error is
// invalid_entry, a schema version other than 1 unsupported_entry; digests
// must be 64 lower-case hex digits, the payload at most 8 MiB and the units
// contract the one the version evidence implies (invalid_entry).
std::expected<Header, CacheFault> parse_cache_header(std::string_view text);

// The units contract an entry of this version evidence must name.
std::optional<std::string_view> expected_units_contract(telemetry::VersionEvidence evidence);

// The lower-case hex SHA-256 of `[1,<identity JSON>,"<digest>"]` followed by
// ".lap"; invalid_entry when the JSON cannot be produced.
std::expected<std::string, CacheFault> cache_entry_file_name(const Identity& identity,
                                                             std::string_view compressed_sha256);

// 64 lower-case hex digits and ".lap".
bool is_entry_file_name(std::string_view name);
// ".tmp-", a canonical (lower-case, hyphenated, not nil) UUID, ".part".
bool is_temp_file_name(std::string_view name);
// ".tmp-" + a new random version-4 UUID + ".part".
std::string new_temp_file_name();

bool identity_differs(const Identity& a, const Identity& b);

}  // namespace zv::history::persistent_cache
