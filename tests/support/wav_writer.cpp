/*
 * Writes small RIFF files for audio tests: the public writers pick a format tag and a sample
 * width, and write_wav lays out the header and copies the samples after it. The sizes are worked
 * out before anything is written, so nothing is patched afterwards, and they may announce more
 * data than follows.
 */
#include "support/wav_writer.hpp"

#include <fstream>
#include <stdexcept>

namespace zv::test_support {
namespace {

// Splitting by shifts gives RIFF's little-endian order on any host: 0x1234 goes out as 34 12.
void put16(std::ofstream& out, std::uint16_t v) {
    const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(bytes, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.write(bytes, 4);
}

void write_wav(const std::filesystem::path& path, std::uint16_t tag, std::uint16_t bits, std::uint16_t channels,
               std::uint32_t sample_rate, const void* data, std::uint32_t bytes, std::uint32_t declared_extra,
               bool extensible = false) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint32_t declared = bytes + declared_extra;
    // The RIFF size leaves out the file's first 8 bytes: 4 for "WAVE", 24 for the format chunk and
    // 8 for the data header make 36. The extensible form adds 24 to the format chunk and 10 for
    // the list chunk, 70 in total.
    const std::uint32_t head = extensible ? 36 + 24 + 10 : 36;
    out.write("RIFF", 4);
    put32(out, head + declared);
    out.write("WAVE", 4);
    if (extensible) {
        // A list chunk of odd length (padded) before the format.
        out.write("LIST", 4);
        // The size of 1 leaves out the padding byte, so a reader has to round up to find the next
        // chunk.
        put32(out, 1);
        out.write("\0\0", 2);
    }
    out.write("fmt ", 4);
    put32(out, extensible ? 40 : 16);
    put16(out, extensible ? std::uint16_t(0xFFFE) : tag);
    put16(out, channels);
    put32(out, sample_rate);
    // Bytes per second: 48,000 Hz in two channels of 16 bits give 192,000.
    put32(out, sample_rate * channels * (bits / 8));
    put16(out, std::uint16_t(channels * (bits / 8)));
    put16(out, bits);
    if (extensible) {
        put16(out, 22);
        put16(out, bits);
        put32(out, 0);  // no channel mask
        // 0xFFFE above announces the extension; the real format tag opens the sub-format
        // identifier here.
        put16(out, tag);
        const char guid_tail[14] = {0, 0, 0, 0, 0x10, 0, char(0x80), 0, 0, char(0xAA), 0, 0x38, char(0x9B), 0x71};
        out.write(guid_tail, sizeof guid_tail);
    }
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
                   std::span<const float> samples, bool extensible) {
    write_wav(path, 3, 32, channels, sample_rate, samples.data(), std::uint32_t(samples.size_bytes()), 0, extensible);
}

void write_wav_u8(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                  std::span<const std::uint8_t> samples) {
    write_wav(path, 1, 8, channels, sample_rate, samples.data(), std::uint32_t(samples.size_bytes()), 0);
}

}  // namespace zv::test_support
