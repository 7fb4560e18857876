#pragma once

// The display samples of a public reference frame: one array of compact
// sample objects, plain JSON or gzip, read under a read budget. Every key the
// display uses is checked against its range and the sample's scale (version 1
// samples count brake, throttle and clutch in thousandths and positions in
// 1e-5 degree, every other sample in ten-thousandths and 1e-6 degree); each
// accepted sample is kept as the JSON object it was.

#include "core/json.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::history {

inline constexpr std::size_t kMaxDisplayPlainBytes = 20'971'520;
inline constexpr std::size_t kMaxDisplayGzipBytes = 8'388'608;
inline constexpr std::size_t kMaxDisplaySamples = 100'000;

enum class SampleScaleEvidence : std::uint8_t {
    explicit_version1,  // every sample carries "v" 1
    explicit_version2,  // every sample carries "v" 2
    implicit,           // some sample has no "v"
};

struct DisplaySampleSet {
    std::string decoded_json;
    std::string decoded_sha256;  // of `decoded_json`
    std::vector<core::Json> samples;
    std::optional<std::string> compressed_sha256;  // of the input; gzip input only
    std::size_t input_length = 0;
    bool plain = false;
    SampleScaleEvidence scale = SampleScaleEvidence::implicit;
};

// `plain`: the bytes are the JSON text itself; otherwise gzip (one member,
// nothing after it). Answers invalidData for an empty input, a corrupt
// stream, text that is not an array of sample objects, an empty array, a
// repeated key, a value out of its range and a time before the previous
// sample's; tooLarge above 20 MiB of text (8 MiB of gzip) or 100,000
// samples; unsupportedVersion for a "v" other than 1 or 2 and for version 1
// samples mixed with others; cancelled or deadline once the budget ends,
// whatever else failed.
std::expected<DisplaySampleSet, telemetry::LapReadFailure> decode_display_samples(std::span<const std::uint8_t> bytes,
                                                                                  bool plain,
                                                                                  const telemetry::ReadBudget& budget);

}  // namespace zv::history
