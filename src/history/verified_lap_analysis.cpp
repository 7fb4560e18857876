/*
 * Turns a downloaded lap into a sealed manifest, but only when its decoding matches what the
 * download's verification found. Both overloads first run the same cheap checks on budget,
 * identity and digest texts. The blob overload then checks the size and decodes, while the other
 * starts from a finished decoding. They meet in seal_verified, which compares digests and evidence
 * before it gives the lap up for sealing.
 */
#include "history/verified_lap_analysis.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"

#include <utility>

namespace zv::history {

namespace {

// The steps before the decode: the budget, the identity, the digest texts.
std::expected<void, LocalReadFailure> check_before_decoding(const VerifiedBlobDigests& verified,
                                                            const LapIdentityRecord& record,
                                                            const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    // The record is checked against the scope it carries, as no separate request scope is passed
    // in.
    ZV_TRY(check_lap_identity_for_scope(record, record.scope));
    // A malformed digest could never match the decoding, and without this test it would be
    // reported as changed content after a needless decode.
    if (!core::is_lower_hex_sha256(verified.compressed_sha256) ||
        !core::is_lower_hex_sha256(verified.decoded_sha256)) {
        return std::unexpected(LocalReadFailure::invalid_data);
    }
    return {};
}

std::expected<LapManifest, LocalReadFailure> seal_verified(OwnDecodedLap lap, const VerifiedBlobDigests& verified,
                                                           const std::optional<std::string>& expected_compressed_sha256,
                                                           LapIdentityRecord record,
                                                           const telemetry::ReadBudget& budget) {
    // This reference points into `lap`, so it must not be used after the move below.
    const DecodedLapBlob& decoded = lap.decoded();
    if (decoded.compressed_sha256 != verified.compressed_sha256 ||
        decoded.decoded_sha256 != verified.decoded_sha256 ||
        decoded.version_evidence != verified.version_evidence ||
        (expected_compressed_sha256 && *expected_compressed_sha256 != decoded.compressed_sha256)) {
        return std::unexpected(LocalReadFailure::content_changed);
    }
    // Copied first because the same call moves `record`, and the order in which arguments are
    // evaluated is not fixed.
    const core::OwnerScope scope = record.scope;
    return seal_decoded_lap(std::move(lap), scope, std::move(record), budget);
}

}  // namespace

std::expected<LapManifest, LocalReadFailure> build_verified_lap_analysis(
    std::vector<std::uint8_t> blob, const VerifiedBlobDigests& verified,
    const std::optional<std::string>& expected_compressed_sha256, LapIdentityRecord record,
    const telemetry::ReadBudget& budget) {
    ZV_TRY(check_before_decoding(verified, record, budget));
    if (blob.empty()) return std::unexpected(LocalReadFailure::blob_missing);
    // The size is tested before the blob is moved into the decoder, so an oversized one costs no
    // decoding.
    if (blob.size() > kSampleLimits.max_compressed_bytes) return std::unexpected(LocalReadFailure::too_large);
    auto lap = ZV_TRY(decode_lap_for_sealing(std::move(blob), budget));
    return seal_verified(std::move(lap), verified, expected_compressed_sha256, std::move(record), budget);
}

std::expected<LapManifest, LocalReadFailure> build_verified_lap_analysis(
    OwnDecodedLap lap, const VerifiedBlobDigests& verified,
    const std::optional<std::string>& expected_compressed_sha256, LapIdentityRecord record,
    const telemetry::ReadBudget& budget) {
    ZV_TRY(check_before_decoding(verified, record, budget));
    return seal_verified(std::move(lap), verified, expected_compressed_sha256, std::move(record), budget);
}

}  // namespace zv::history
