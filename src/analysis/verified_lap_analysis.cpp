/*
 * Turns a stored lap blob whose digests were verified earlier into a lap manifest, after proving
 * that the bytes still match. The checks that need no decoding come first; the decoded digests are
 * then compared, and only a full match reaches build_lap_manifest.
 */
#include "analysis/verified_lap_analysis.hpp"

#include <utility>

namespace zv::analysis {

std::expected<LapManifest, LocalReadFailure> build_verified_lap_analysis(
    std::vector<std::uint8_t> blob, const VerifiedBlobDigests& verified,
    const std::optional<std::string>& expected_compressed_sha256, LapIdentityRecord record,
    const telemetry::ReadBudget& budget) {
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    // Copied out because the last call takes the scope beside the moved record, and arguments are
    // evaluated in no fixed order.
    const core::OwnerScope scope = record.scope;
    if (auto belongs = check_lap_identity_for_scope(record, scope); !belongs) return std::unexpected(belongs.error());
    if (!telemetry::is_lower_hex_sha256(verified.compressed_sha256) ||
        !telemetry::is_lower_hex_sha256(verified.decoded_sha256)) {
        return std::unexpected(LocalReadFailure::invalid_data);
    }
    if (blob.empty()) return std::unexpected(LocalReadFailure::blob_missing);
    if (blob.size() > kSampleLimits.max_compressed_bytes) return std::unexpected(LocalReadFailure::too_large);
    auto decoded = decode_stored_lap_blob(blob, kSampleLimits, budget);
    if (!decoded) return std::unexpected(decoded.error());
    // A mismatch means the bytes changed since verification. The caller's digest counts only when
    // one is given.
    if (decoded->compressed_sha256 != verified.compressed_sha256 ||
        decoded->decoded_sha256 != verified.decoded_sha256 ||
        decoded->version_evidence != verified.version_evidence ||
        (expected_compressed_sha256 && *expected_compressed_sha256 != decoded->compressed_sha256)) {
        return std::unexpected(LocalReadFailure::content_changed);
    }
    return build_lap_manifest(std::move(blob), std::move(*decoded), scope, std::move(record), budget);
}

}  // namespace zv::analysis
