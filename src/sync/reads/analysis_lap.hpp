#pragma once

// The analysis-lap reads of the signed-in account. So far: the historical
// companion that travels with a lap's analysis (the lap's session at the
// time of the analysis: its lap inventory and corner table), its strict
// reader, its consistency rules, the canonical writer whose SHA-256 is the
// companion digest a lap's source reference carries, the check of a
// companion that arrived with a cloud read against what that read asked for,
// and the companion of a local lap rebuilt from the database with its check
// against a source reference's digest.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/historical_companion.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

using telemetry::HistoricalCompanionDto;
using telemetry::kMaxCompanionCorners;
using telemetry::kMaxCompanionDroppedCorners;
using telemetry::kMaxCompanionLaps;
using telemetry::kMaxCompanionTotalLaps;
using telemetry::validate_historical_companion;
using telemetry::write_canonical_companion;

// "iracing" or "lmu"; any other text fails with "unsupported simulator".
std::expected<core::SimulatorKind, core::JsonError> deserialize_companion_sim(const core::Json& value);

// An object with exactly the ten keys (`droppedCorners` may be left out and
// then reads as 0; an unknown or repeated key fails), or the array of the ten
// values in order. Types and widths only; the rules are
// validate_historical_companion's.
std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(const core::Json& value);
std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(std::string_view text);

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

// ---- local companions ----------------------------------------------------------

// Where a lap of an analysis comes from, as the lap read that produced the
// analysis recorded it.
struct LapSourceRef {
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    bool cloud = false;  // false: a lap stored on this computer
    std::optional<core::Uuid> owner_id;
    std::string expected_compressed_sha256;  // 64 lower-case hex digits
    std::optional<std::string> expected_metadata_revision;
    std::optional<std::string> expected_companion_sha256;

    bool operator==(const LapSourceRef&) const = default;
};

// A local lap asked for under an owner scope, with the compressed digest the
// asker expects of its stored blob.
struct LocalLapRequest {
    core::OwnerScope scope;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::string expected_compressed_sha256;
};

// The companion of a local lap, read in one deferred transaction under the
// budget: the scope's own session of the reference's simulator, the
// requested lap visible in it (as for a laps page), the session's laps not
// removed in the cloud (the requested lap first, then by id, at most 100,
// each checked against what is stored, the requested one against the
// expected digest) and the session's track corners (at most 64, by index).
// A reference that is not the request's local lap, or a companion that breaks
// the companion rules, is invalid data.
std::expected<HistoricalCompanionDto, telemetry::LapReadFailure> build_local_companion(
    storage::Connection& connection, const LocalLapRequest& request, const LapSourceRef& source,
    const telemetry::ReadBudget& budget);

// The local companion rebuilt now must have the digest taken when the
// analysis was made (content changed otherwise); then the budget.
std::expected<void, telemetry::LapReadFailure> verify_local_companion(storage::Connection& connection,
                                                                      const LocalLapRequest& request,
                                                                      const LapSourceRef& source,
                                                                      std::string_view expected_companion_sha256,
                                                                      const telemetry::ReadBudget& budget);

}  // namespace zv::sync
