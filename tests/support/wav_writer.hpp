#pragma once

// WAV recordings for the folder audio host: a test microphone is a file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zv::test_support {

// Interleaved samples; a declared data size larger than what is written makes
// a recording that stops short, as a device that goes away mid-stream does.
void write_wav_i16(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                   std::span<const std::int16_t> samples, std::uint32_t declared_extra_bytes = 0);
// `extensible` writes the format chunk in its extensible form (as recorders do
// for floats and for more than two channels), with a chunk before "fmt ".
void write_wav_f32(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                   std::span<const float> samples, bool extensible = false);
// 8-bit unsigned PCM: a format the microphone does not take.
void write_wav_u8(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                  std::span<const std::uint8_t> samples);

}  // namespace zv::test_support
