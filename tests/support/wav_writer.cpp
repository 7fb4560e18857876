#include "support/wav_writer.hpp"

#include <fstream>
#include <stdexcept>

namespace zv::test_support {
namespace {

void put16(std::ofstream& out, std::uint16_t v) {
    const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(bytes, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.write(bytes, 4);
}

void write_wav(const std::filesystem::path& path, std::uint16_t tag, std::uint16_t bits, std::uint16_t channels,
               std::uint32_t sample_rate, const void* data, std::uint32_t bytes, std::uint32_t declared_extra) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint32_t declared = bytes + declared_extra;
    out.write("RIFF", 4);
    put32(out, 36 + declared);
    out.write("WAVE", 4);
    out.write("fmt ", 4);
    put32(out, 16);
    put16(out, tag);
    put16(out, channels);
    put32(out, sample_rate);
    put32(out, sample_rate * channels * (bits / 8));
    put16(out, std::uint16_t(channels * (bits / 8)));
    put16(out, bits);
    out.write("data", 4);
    put32(out, declared);
    out.write(static_cast<const char*>(data), bytes);
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void write_wav_i16(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                   std::span<const std::int16_t> samples, std::uint32_t declared_extra_bytes) {
    write_wav(path, 1, 16, channels, sample_rate, samples.data(), std::uint32_t(samples.size_bytes()),
              declared_extra_bytes);
}

void write_wav_f32(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                   std::span<const float> samples) {
    write_wav(path, 3, 32, channels, sample_rate, samples.data(), std::uint32_t(samples.size_bytes()), 0);
}

void write_wav_u8(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                  std::span<const std::uint8_t> samples) {
    write_wav(path, 1, 8, channels, sample_rate, samples.data(), std::uint32_t(samples.size_bytes()), 0);
}

}  // namespace zv::test_support
