#pragma once

// The stored sample blob of a lap: one gzip member (pinned header, level 6)
// around a compact JSON array of compressed sample objects, identified by the
// SHA-256 of its gzip bytes and of its JSON text. Also the older form of the
// same blob, whose objects carry no version member: a lap stored in that form
// is recognised by turning a current blob into it and comparing bytes.

#include "telemetry/compressed_sample.hpp"
#include "telemetry/lap_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::storage {

inline constexpr std::size_t kMaxBlobSamples = 100'000;
inline constexpr std::size_t kMaxDecodedBlobBytes = 20'971'520;
inline constexpr std::size_t kMaxCompressedBlobBytes = 8'388'608;

struct CompressedTelemetryBlob {
    std::vector<std::uint8_t> gzip;
    std::string compressed_sha256;  // of the gzip bytes
    std::string decoded_sha256;     // of the JSON text

    bool operator==(const CompressedTelemetryBlob&) const = default;
};

struct BlobTooLarge {
    std::size_t compressed_bytes = 0;
    bool operator==(const BlobTooLarge&) const = default;
};
// A compressor message, or a gzip over the 8 MiB limit.
using BlobCompressionError = std::variant<std::string, BlobTooLarge>;

std::expected<CompressedTelemetryBlob, BlobCompressionError> compress_telemetry_blob(std::string_view text);

// The gzip of `bytes` with the blob's settings; none if the compressor fails.
std::optional<std::vector<std::uint8_t>> gzip_bytes(std::string_view bytes);

// The older form of a blob this program wrote, or none: for anything it did
// not write byte for byte (another compressor, level or header, white space,
// other member order, an empty array, damage) and anything over the limits.
std::optional<std::vector<std::uint8_t>> legacy_telemetry_blob(std::span<const std::uint8_t> blob);

// Appends `chunk` when the result stays within kMaxDecodedBlobBytes and says
// whether it did; never reserves past that cap, so hostile input cannot make
// the buffer grow beyond it.
bool append_within_cap(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk);

enum class LegacyTranscodeError { replay_format, replay_empty, replay_marker, replay_limit };
std::string_view legacy_transcode_error_code(LegacyTranscodeError error);

// Reads a current-form sample array from just after its "[" to its closing
// "]" (the end of the text): every object must be what this program writes,
// byte for byte, with version 2, joined by single commas. Gives the same
// array without the version members, kept within `output_limit` bytes.
std::expected<std::string, LegacyTranscodeError> transcode_legacy_samples(std::string_view after_bracket,
                                                                          std::size_t output_limit);

// The stored record of one lap sample, timed from the lap's first sample.
// The dead-reckoned and track-map positions are the caller's to fill.
telemetry::CompressedTelemetrySample compress_lap_sample(const telemetry::LapSample& sample, double first_time);

}  // namespace zv::storage
