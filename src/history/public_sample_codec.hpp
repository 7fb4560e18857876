#pragma once

// The compact sample JSON of a stored lap: one array of sample objects with
// one- and two-letter keys, kept gzip-compressed in the lap's telemetry blob.
// `decode_stored_lap_blob` turns such a blob into the thirteen channels that
// lap manifests and the analysis cache need, proves it with two SHA-256
// digests and says whether the samples state their version. Everything runs
// inside a bounded read: inflation and hashing go in 8,192-byte steps with
// the read budget checked before each, and every size is bounded before use.

#include "core/json.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history {

// The failure of every local lap read, manifest, cache entry and sample
// decoder: the lap read failures under their own words.
using LocalReadFailure = telemetry::LapReadFailure;

// The bounds of one stored lap. Callers pass exactly these values; smaller
// ones are accepted (tests), larger ones refused.
struct SampleLimits {
    std::size_t max_compressed_bytes = 8'388'608;
    std::size_t max_decoded_bytes = 20'971'520;
    std::size_t max_samples = 100'000;

    bool operator==(const SampleLimits&) const = default;
};

inline constexpr SampleLimits kSampleLimits{};

// One stored sample as manifests and the cache see it; the other channels of
// the sample text are not kept.
struct RawSample {
    std::optional<std::uint8_t> v;  // format version; 2 when present
    std::uint32_t ts = 0;           // ms since the lap's start
    double s = 0.0;                 // speed, finite and not negative
    std::uint16_t d = 0;            // lap distance, 1/10000 of the lap
    std::uint16_t b = 0;            // brake, 1/10000
    std::uint16_t th = 0;           // throttle, 1/10000
    std::uint16_t r = 0;            // engine speed
    std::int8_t g = 0;              // gear
    std::int16_t st = 0;            // steering
    std::int16_t la = 0;            // lateral acceleration
    std::int16_t lo = 0;            // longitudinal acceleration
    std::optional<std::uint8_t> fl;   // status flags
    std::optional<std::uint16_t> fu;  // fuel

    bool operator==(const RawSample&) const = default;
};

// A stored blob decoded and proved.
struct DecodedLapBlob {
    std::string compressed_sha256;  // of the blob as stored
    std::string decoded_sha256;     // of `decoded_json`
    std::string decoded_json;       // the decompressed sample text
    std::vector<RawSample> samples;
    // Never set by the decoder; sealing a lap refuses a decoded blob that
    // carries one, so nothing can slip extra text past the proof.
    std::optional<std::string> extra_text;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;

    bool operator==(const DecodedLapBlob&) const = default;
};

// Explicit when the list holds samples and every one carries "v".
telemetry::VersionEvidence version_evidence_of(std::span<const RawSample> samples);

// In order: the budget and the limits (each 1 up to kSampleLimits, the blob
// 1 up to the compressed limit, else too large); gunzip in budget steps (a
// corrupt stream is invalid data, passing the decoded limit too large, the
// inflation stopping there); the sample array (objects with the table's keys,
// unknown keys skipped, a repeated or missing known key refused, or arrays of
// the thirteen values in field order; more samples than the limit too large);
// the samples' rules ("v" other than 2 unsupported version; a speed not
// finite or negative, a distance, brake or throttle above 10000, or a time
// before the previous sample's invalid data); then both digests (a large
// decoded text's is taken on a helper thread beside the sample array, with
// the same verdict).
std::expected<DecodedLapBlob, LocalReadFailure> decode_stored_lap_blob(std::span<const std::uint8_t> blob,
                                                                       const SampleLimits& limits,
                                                                       const telemetry::ReadBudget& budget);
// The same for a caller that has taken the SHA-256 of exactly these bytes
// itself (64 lower-case hex digits): it stands for the compressed digest.
std::expected<DecodedLapBlob, LocalReadFailure> decode_stored_lap_blob(std::span<const std::uint8_t> blob,
                                                                       const SampleLimits& limits,
                                                                       const telemetry::ReadBudget& budget,
                                                                       std::optional<std::string_view> blob_sha256);

// A stored blob and its decoding, taken while the blob still arrives.
struct ArrivedLapBlob {
    std::vector<std::uint8_t> blob;
    std::string compressed_sha256;
    // What decode_stored_lap_blob with the full sample limits gives of these
    // bytes (with this digest), when every step succeeded here; nothing when
    // one did not, and the caller decodes the blob itself, which names why.
    std::optional<DecodedLapBlob> decoded;
};

// A blob of a size known before its first byte, decoded as it arrives: the
// bytes are kept in one buffer, and three helper threads follow them, one
// hashing the blob, one inflating it and hashing the text, one reading the
// samples of the text up to the last sample boundary it has. None of it is
// used before the caller has proved the blob's digest; a sample boundary
// that turns out to lie inside a value fails the decoding here (the caller
// then decodes the whole blob), so what succeeds is what a whole decode gives.
class ArrivingLapBlob {
public:
    ArrivingLapBlob(std::size_t size, telemetry::ReadBudget budget);
    ~ArrivingLapBlob();
    ArrivingLapBlob(const ArrivingLapBlob&) = delete;
    ArrivingLapBlob& operator=(const ArrivingLapBlob&) = delete;

    // The blob's next bytes, in order; false once they pass the size, or when
    // no helper thread could be started (nothing is kept then).
    bool append(std::span<const std::uint8_t> bytes);
    // With every byte there, the helpers' results; nothing before that.
    std::optional<ArrivedLapBlob> finish();

private:
    struct Stages;
    std::unique_ptr<Stages> stages_;
};

// A stored lap's samples in the public form: the stored array with the
// version member left out of every object, with the blob's two digests and
// the version evidence of the stored samples.
struct PublicSampleJson {
    std::string public_json;
    std::string compressed_sha256;
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;

    bool operator==(const PublicSampleJson&) const = default;
};

// decode_stored_lap_blob, then the public text: samples that state their
// version must be exactly what the lap store writes, byte for byte, and lose
// the version member; samples that state none are public already. Samples
// that mix the two, no samples at all, or stored text that is not canonical
// are invalid data;
// public text past the decoded limit is too large.
std::expected<PublicSampleJson, LocalReadFailure> encode_public_sample_json(std::span<const std::uint8_t> blob,
                                                                            const SampleLimits& limits,
                                                                            const telemetry::ReadBudget& budget);

}  // namespace zv::history
