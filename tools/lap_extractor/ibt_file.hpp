#pragma once

// The tool's own minimal reader of .ibt telemetry files: a handful of layout
// fields, fifteen channels found by name, rows read sequentially.

#include "numbers.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::lap_extractor {

static_assert(std::endian::native == std::endian::little,
              "values are copied out of the file as they lie: little-endian only");

// A file read through one 8 KiB buffer. Reads fill their target completely or
// report that the file ended first.
class BufferedFile {
public:
    static constexpr std::size_t buffer_size = 8 * 1024;

    static std::expected<BufferedFile, Error> open(const std::string& path);

    std::expected<void, Error> seek(std::int64_t offset);
    // false when the file ends before `out` is full.
    std::expected<bool, Error> read_exact(std::span<std::byte> out);
    // The next scratch.size() bytes: a view into the buffer when they lie in
    // it whole, which spares a copy of most rows; otherwise gathered into
    // `scratch`. Empty when the file ends first. A view lasts until the next call.
    std::expected<std::optional<std::span<const std::byte>>, Error> next(std::span<std::byte> scratch);
    std::expected<std::int64_t, Error> size();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    BufferedFile(std::unique_ptr<std::FILE, Closer> file, std::string path);
    Error os_error(std::string_view action) const;
    // Reads the next buffer-full once the buffer is used up; false at the end.
    std::expected<bool, Error> refill();

    std::unique_ptr<std::FILE, Closer> file_;
    std::string path_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t position_ = 0;  // next unread byte in buffer_
    std::size_t filled_ = 0;    // bytes of buffer_ holding file data
};

// Each signed 32-bit layout field, widened before any arithmetic.
struct Layout {
    std::int64_t variable_count = 0;
    std::int64_t variable_header_offset = 0;
    std::int64_t row_length = 0;
    std::int64_t first_row_offset = 0;
    std::int64_t record_count = 0;
};

enum class Channel : std::size_t {
    SessionTime,
    Lap,
    LapDistPct,
    Brake,
    Throttle,
    Speed,
    Gear,
    RPM,
    SteeringWheelAngle,
    LatAccel,
    LongAccel,
    Yaw,
    YawRate,
    Lat,
    Lon,
};
inline constexpr std::size_t channel_count = 15;

std::string_view channel_name(Channel channel);
// Bytes read at the channel's value offset: 8 (double), 4 (float, int32) or 1 (gear).
std::int64_t channel_width(Channel channel);

// Value offset of each channel inside a row; empty when the file lacks it.
struct ChannelOffsets {
    std::array<std::optional<std::int64_t>, channel_count> offsets{};

    const std::optional<std::int64_t>& operator[](Channel channel) const {
        return offsets[static_cast<std::size_t>(channel)];
    }
    std::optional<std::int64_t>& operator[](Channel channel) {
        return offsets[static_cast<std::size_t>(channel)];
    }
};

// Reads the main header and the disk sub-header from the start of the file.
std::expected<Layout, Error> read_layout(BufferedFile& file);

// Walks the variable headers once; each channel takes the first header whose
// name matches.
std::expected<ChannelOffsets, Error> locate_channels(BufferedFile& file, const Layout& layout);

// A channel whose bytes would lie outside the row, or a negative row length,
// ends the run rather than reading neighbouring memory or guessing a value.
std::expected<void, Error> check_row_layout(const Layout& layout, const ChannelOffsets& channels);

// The 32-byte name field compared with `wanted`: Windows-1252 unless a UTF-8
// or UTF-16 byte-order mark says otherwise, trailing NULs removed, Unicode
// white space trimmed, then an exact comparison, letter case included.
bool name_matches(std::span<const std::byte, 32> field, std::string_view wanted);

// Reads a channel's value from a row; a missing channel reads as 0. The row
// layout has been checked, so the value lies inside the row.
template <typename T>
T channel_value(std::span<const std::byte> row, const ChannelOffsets& channels, Channel channel) {
    const auto& offset = channels[channel];
    T value{};
    if (offset) {
        std::memcpy(&value, row.data() + *offset, sizeof value);
    }
    return value;
}

}  // namespace zv::lap_extractor
