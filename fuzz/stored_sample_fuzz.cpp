// libFuzzer target for the stored lap blob decoder, which reads sample text
// out of the local database and the analysis cache before anything trusts it.
// Each input goes in twice: gzipped by our writer (so the fuzzer steers the
// sample parser) and as the blob itself (so it steers the gzip framing). The
// decoder must answer with a decode or a failure, never crash; a decode must
// keep every promise of the samples and digests, and decoding it again must
// give the same. The gzipped text goes in once more with white space behind
// it, which must decode to the same answer.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "history/public_sample_codec.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "fuzz_support.hpp"

namespace {

using zv::fuzz::require;

// Small enough that the limit paths are reachable by short inputs.
constexpr zv::history::SampleLimits kFuzzLimits{.max_compressed_bytes = 1 << 20,
                                                 .max_decoded_bytes = 1 << 20,
                                                 .max_samples = 64};

void check_decode(std::span<const std::uint8_t> blob) {
    zv::telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto decoded = zv::history::decode_stored_lap_blob(blob, kFuzzLimits, budget);
    if (!decoded) {
        using zv::telemetry::LapReadFailure;
        const LapReadFailure failure = decoded.error();
        require(failure == LapReadFailure::invalid_data || failure == LapReadFailure::too_large ||
                failure == LapReadFailure::unsupported_version);
        return;
    }
    require(decoded->compressed_sha256 == zv::core::sha256_hex(blob));
    require(decoded->decoded_sha256 == zv::core::sha256_hex(decoded->decoded_json));
    require(decoded->decoded_json.size() <= kFuzzLimits.max_decoded_bytes);
    require(decoded->samples.size() <= kFuzzLimits.max_samples);
    require(!decoded->extra_text);
    require(decoded->version_evidence == zv::history::version_evidence_of(decoded->samples));
    std::uint32_t previous = 0;
    for (const zv::history::RawSample& s : decoded->samples) {
        require(!s.v || *s.v == 2);
        require(std::isfinite(s.s) && s.s >= 0.0);
        require(s.d <= 10'000 && s.b <= 10'000 && s.th <= 10'000);
        require(s.ts >= previous);
        previous = s.ts;
    }
    const auto again = zv::history::decode_stored_lap_blob(blob, kFuzzLimits, budget);
    require(again.has_value() && *again == *decoded);
}

// The parser reads the lap store's own sample layout in one go only with
// enough text behind it, and member by member near the end of the text: the
// same text with white space after it must decode to the same samples.
void check_both_paths(std::span<const std::uint8_t> input) {
    constexpr std::size_t kPadding = 512;
    if (input.size() + kPadding > kFuzzLimits.max_decoded_bytes) return;
    std::vector<std::uint8_t> padded(input.begin(), input.end());
    padded.resize(input.size() + kPadding, ' ');
    const auto near_end = zv::core::gzip_compress(input);
    const auto far_from_end = zv::core::gzip_compress(std::span<const std::uint8_t>(padded));
    if (!near_end || !far_from_end) return;
    zv::telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto by_member = zv::history::decode_stored_lap_blob(*near_end, kFuzzLimits, budget);
    const auto in_one_go = zv::history::decode_stored_lap_blob(*far_from_end, kFuzzLimits, budget);
    require(by_member.has_value() == in_one_go.has_value());
    if (by_member) {
        require(by_member->samples == in_one_go->samples);
    } else {
        require(by_member.error() == in_one_go.error());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::fuzz::quiet_logs();
    const std::span<const std::uint8_t> input(data, size);
    if (auto gzipped = zv::core::gzip_compress(input)) check_decode(*gzipped);
    check_decode(input);
    check_both_paths(input);
    return 0;
}
