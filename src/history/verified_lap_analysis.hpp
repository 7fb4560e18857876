#pragma once

// The analysis of one downloaded cloud lap: its blob, whose digests the
// download's verification already proved, decoded and sealed with the lap's
// identity into the `LapManifest` every later step trusts.

#include "history/local_manifest.hpp"
#include "history/public_sample_codec.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {

// What the verification of a downloaded blob found: its two digests (64
// lower-case hex digits) and the version evidence of its samples.
struct VerifiedBlobDigests {
    std::string compressed_sha256;
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
};

// In order: the budget; the record against its own scope (scope changed,
// invalid data); the digest texts (invalid data); the blob within the
// sample limits (too large); the blob decoded, which must give the verified
// digests and evidence and, when the request named one, the expected
// compressed digest (content changed); then sealed with its decoding.
std::expected<LapManifest, LocalReadFailure> build_verified_lap_analysis(
    std::vector<std::uint8_t> blob, const VerifiedBlobDigests& verified,
    const std::optional<std::string>& expected_compressed_sha256, LapIdentityRecord record,
    const telemetry::ReadBudget& budget);

// The same for a blob its caller has decoded already.
std::expected<LapManifest, LocalReadFailure> build_verified_lap_analysis(
    OwnDecodedLap lap, const VerifiedBlobDigests& verified,
    const std::optional<std::string>& expected_compressed_sha256, LapIdentityRecord record,
    const telemetry::ReadBudget& budget);

}  // namespace zv::history
