#pragma once

// The analysis-lap reads of the signed-in account. So far: the historical
// companion that travels with a lap's analysis (the lap's session at the
// time of the analysis: its lap inventory and corner table), its strict
// reader, its consistency rules, the canonical writer whose SHA-256 is the
// companion digest a lap's source reference carries, and the check of a
// companion that arrived with a cloud read against what that read asked for.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::size_t kMaxCompanionLaps = 100;
inline constexpr std::size_t kMaxCompanionCorners = 64;
inline constexpr std::uint64_t kMaxCompanionTotalLaps = 1'000'000;
inline constexpr std::uint64_t kMaxCompanionDroppedCorners = 1'000'000;

struct HistoricalCompanionDto {
    std::uint8_t schema_version = 1;
    core::Uuid session_id;
    core::Uuid lap_id;  // the lap the companion accompanies
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    bool inventory_complete = false;  // exactly when total_laps <= 100
    std::uint64_t total_laps = 0;
    bool corners_complete = false;
    std::uint64_t dropped_corners = 0;  // corners left out of the table
    std::vector<telemetry::HistoricalLapDto> laps;
    std::vector<telemetry::HistoricalCornerDto> corners;

    bool operator==(const HistoricalCompanionDto&) const = default;
};

// "iracing" or "lmu"; any other text fails with "unsupported simulator".
std::expected<core::SimulatorKind, core::JsonError> deserialize_companion_sim(const core::Json& value);

// An object with exactly the ten keys (`droppedCorners` may be left out and
// then reads as 0; an unknown or repeated key fails), or the array of the ten
// values in order. Types and widths only; the rules are
// validate_historical_companion's.
std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(const core::Json& value);
std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(std::string_view text);

// Schema 1, identifiers not nil; min(total, 100) lap entries (total at most
// 1,000,000) with the complete flag exactly when total <= 100; at most 64
// corners, at most 1,000,000 dropped, and a complete table drops none while
// an incomplete one dropped some or is full; every lap and corner passes its
// record rule, lap ids and row ids are unique, and one lap is the
// companion's own.
bool validate_historical_companion(const HistoricalCompanionDto& companion);

// The canonical serialisation: compact, keys in record order, every key
// written (absent values as null) except `droppedCorners` when 0.
std::string write_canonical_companion(const HistoricalCompanionDto& companion);

// Lower-case hex SHA-256 of the canonical serialisation of a valid companion;
// invalid data otherwise.
std::expected<std::string, telemetry::LapReadFailure> companion_sha256(const HistoricalCompanionDto& companion);

// What a cloud analysis-lap read asked for, to check the companion of its
// reply against.
struct CloudCompanionExpectation {
    core::OwnerScope scope;
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::string compressed_sha256;  // of the lap's blob
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::explicit_v2;
};

struct VerifiedCompanion {
    HistoricalCompanionDto companion;
    std::string digest;  // companion_sha256
};

// The failure byte of a cloud companion check: three values shared with
// LapReadFailure, two of its own.
enum class CloudCompanionFailure : std::uint8_t {
    cancelled = 1,
    deadline = 2,
    invalid_data = 4,      // the companion breaks its own rules
    scope_changed = 10,    // the account or workspace moved during the read
    request_mismatch = 11, // the companion is not the one the read asked for
};

// "scopeChanged" for a moved scope, "invalidData" for a companion that is
// not the one asked for; the other values report under their lap read text.
std::string_view cloud_companion_failure_text(CloudCompanionFailure failure);

// In order: the budget; the current scope against the expectation's (all
// four parts, and valid); the companion's session, lap and simulator; its
// own lap entry's blob digests and version evidence; its digest; the budget
// once more.
std::expected<VerifiedCompanion, CloudCompanionFailure> verify_cloud_companion(
    const CloudCompanionExpectation& expected, const core::OwnerScope& current,
    const HistoricalCompanionDto& companion, const telemetry::ReadBudget& budget);

// No companion passes unchecked (none); otherwise verify_cloud_companion
// with its failure reported by text.
std::expected<std::optional<VerifiedCompanion>, std::string> check_cloud_companion(
    const std::optional<HistoricalCompanionDto>& companion, const CloudCompanionExpectation& expected,
    const core::OwnerScope& current, const telemetry::ReadBudget& budget);

}  // namespace zv::sync
