/*
 * Reads the file in order through one buffer and works out from its headers where the rows and the
 * wanted channels lie. read_layout takes both fixed headers, locate_channels then walks the
 * variable headers, and check_row_layout tests the result before rows are fetched with next(). The
 * reading calls keep three outcomes apart: an error, the end of the file, and data. Header numbers
 * are widened to 64 bits at once, so sums of offsets and widths cannot overflow.
 */
#include "ibt_file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace zv::lap_extractor {
namespace {

// The disk sub-header follows directly, so both are read without a seek between them: bytes 0 to
// 111, then 112 to 143.
constexpr std::size_t main_header_size = 112;
constexpr std::size_t disk_header_size = 32;
constexpr std::size_t variable_header_size = 144;
constexpr std::size_t variable_name_offset = 16;
constexpr std::size_t variable_name_size = 32;

// Indexed by the numeric value of Channel, so the order here must be that of the enum; a swapped
// pair would read one channel under the other's name.
constexpr std::array<std::string_view, channel_count> channel_names = {
    "SessionTime", "Lap",       "LapDistPct", "Brake", "Throttle",
    "Speed",       "Gear",      "RPM",        "SteeringWheelAngle",
    "LatAccel",    "LongAccel", "Yaw",        "YawRate", "Lat", "Lon",
};

// memcpy lets the field start at any address and takes the bytes in the machine's own order. The
// caller must make sure that four bytes follow offset.
std::int64_t field_i32(std::span<const std::byte> bytes, std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

Error ends_early(std::string_view what) {
    return Error{"file ends early while reading " + std::string(what)};
}

// Code points 0x80..0x9F of Windows-1252; the five unassigned bytes map to
// the C1 control with the same number.
constexpr std::array<char32_t, 32> cp1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char32_t replacement = 0xFFFD;

// Only 0x80 to 0x9F go through the table: 0x80 gives 0x20AC, while 0xE9 stays 0xE9.
std::u32string decode_cp1252(std::span<const std::uint8_t> bytes) {
    std::u32string text;
    for (const std::uint8_t b : bytes) {
        text += (b >= 0x80 && b <= 0x9F) ? cp1252_high[b - 0x80] : char32_t{b};
    }
    return text;
}

// Strict decoding: overlong forms, surrogates and values above U+10FFFF become
// U+FFFD, so no byte trick can turn into an ASCII name or white space.
std::u32string decode_utf8(std::span<const std::uint8_t> bytes) {
    std::u32string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text += char32_t{lead};
            ++i;
            continue;
        }
        // Sequence length, payload bits of the lead byte, smallest code point
        // that needs this length.
        std::size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
            // sequence. It costs one replacement, and decoding goes on at the next byte.
            text += replacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        // Stops at the first byte that is not a continuation and leaves it for the next round: E2
        // 82 41 gives U+FFFD and then the letter A.
        while (taken < length && i + taken < bytes.size() && (bytes[i + taken] & 0xC0) == 0x80) {
            code = (code << 6) | (bytes[i + taken] & 0x3F);
            ++taken;
        }
        // The minimum catches overlong forms: C1 81 carries the payload 0x41, the letter A, but
        // two bytes are allowed only from 0x80 up.
        const bool valid = taken == length && code >= minimum && code <= 0x10FFFF &&
                           !(code >= 0xD800 && code <= 0xDFFF);
        text += valid ? code : replacement;
        i += taken;
    }
    return text;
}

// Joins bytes into 16-bit units first, then pairs surrogates. An odd byte at the end is dropped.
std::u32string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::vector<char16_t> units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<char16_t>(big_endian ? bytes[i] : bytes[i + 1]);
        const auto second = static_cast<char16_t>(big_endian ? bytes[i + 1] : bytes[i]);
        units.push_back(static_cast<char16_t>((first << 8) | second));
    }
    std::u32string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200, that is
            // U+1F600. The extra step of i skips the second half.
            text += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Half of a pair without its partner is no character, so it is replaced.
            text += replacement;
        } else {
            text += unit;
        }
    }
    return text;
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The text of a name field: Windows-1252 unless a byte-order mark says
// otherwise, trailing NULs removed, Unicode white space trimmed.
std::u32string decode_name(std::span<const std::byte, 32> field) {
    std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data(), field.data(), bytes.size());
    const std::span<const std::uint8_t> all(bytes);
    std::u32string text;
    // The mark only selects the decoder and is cut off, otherwise it would become the first
    // character and no name would match.
    if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        text = decode_utf8(all.subspan(3));
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text = decode_utf16(all.subspan(2), false);
    } else if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
        text = decode_utf16(all.subspan(2), true);
    } else {
        text = decode_cp1252(all);
    }
    // NULs go first because they are not white space: in a name padded with a space and then NULs,
    // the space would otherwise stay hidden behind them. A NUL inside the name is kept and
    // prevents a match.
    while (!text.empty() && text.back() == U'\0') {
        text.pop_back();
    }
    const auto first = std::find_if_not(text.begin(), text.end(), is_white_space);
    // base() turns the reverse position into one past the last character kept. In an all-blank
    // name it falls before first, and the result is empty.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white_space).base();
    return first < last ? std::u32string(first, last) : std::u32string{};
}

// Names are compared code point by code point; the wanted names are ASCII.
bool same_name(std::u32string_view have, std::string_view want) {
    // Giving both ends compares the lengths too, so LapDistPct does not pass for Lap. The cast
    // keeps a signed char from turning into a huge code point.
    return std::equal(have.begin(), have.end(), want.begin(), want.end(),
                      [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
}

}  // namespace

// The buffer lives on the heap, so its address stays the same when open() moves the object out.
BufferedFile::BufferedFile(std::unique_ptr<std::FILE, Closer> file, std::string path)
    : file_(std::move(file)),
      path_(std::move(path)),
      buffer_(std::make_unique<std::byte[]>(buffer_size)) {}

Error BufferedFile::os_error(std::string_view action) const {
    // Taken before any text is built, since the allocations for it may change errno.
    const int code = errno;
    return Error{std::string(action) + " " + in_quotes(path_) + ": " +
                 std::system_category().message(code)};
}

std::expected<BufferedFile, Error> BufferedFile::open(const std::string& path) {
    // Cleared so that a failure which sets no code is not reported with a stale one.
    errno = 0;
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        const int code = errno;
        return std::unexpected(Error{"failed to open " + in_quotes(path) + ": " +
                                     std::system_category().message(code)});
    }
    // Our own buffer is the only one; stdio passes each refill straight through.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return BufferedFile(std::move(file), path);
}

// The buffer is emptied first, even if the seek then fails, so no later read can return bytes from
// the old place.
std::expected<void, Error> BufferedFile::seek(std::int64_t offset) {
    position_ = 0;
    filled_ = 0;
    // Matters where long has 32 bits, as on Windows: there 3000000000 would not survive the cast
    // below.
    if constexpr (sizeof(long) < sizeof(std::int64_t)) {
        if (offset > std::numeric_limits<long>::max()) {
            return std::unexpected(Error{"failed to seek to byte " + std::to_string(offset) +
                                         " of " + in_quotes(path_) + ": offset too large"});
        }
    }
    // fseek clears the end-of-file mark but not the error mark, and refill() would take an old
    // error for a new one.
    std::clearerr(file_.get());
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return std::unexpected(os_error("failed to seek to byte " + std::to_string(offset) + " of"));
    }
    return {};
}

// Does nothing while unread bytes remain, so it can be called before every read. False means the
// end of the file.
std::expected<bool, Error> BufferedFile::refill() {
    if (position_ < filled_) {
        return true;
    }
    errno = 0;
    filled_ = std::fread(buffer_.get(), 1, buffer_size, file_.get());
    position_ = 0;
    // Bytes that arrived before an error are handed out first; the error counts only when a read
    // brings none.
    if (filled_ == 0 && std::ferror(file_.get())) {
        return std::unexpected(os_error("failed to read"));
    }
    return filled_ != 0;
}

// False means the file ended too soon, and out may then be partly filled. An empty out succeeds
// without reading.
std::expected<bool, Error> BufferedFile::read_exact(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto more = refill();
        if (!more || !*more) {
            return more;
        }
        // With 100 bytes left in the buffer and 144 wanted, 100 are copied now and 44 after the
        // next refill.
        const std::size_t take = std::min(out.size() - done, filled_ - position_);
        std::memcpy(out.data() + done, buffer_.get() + position_, take);
        position_ += take;
        done += take;
    }
    return true;
}

// The size of scratch sets how much is read. The result points into the buffer or into scratch, so
// it is valid only until the next read, seek or size call.
std::expected<std::optional<std::span<const std::byte>>, Error> BufferedFile::next(
    std::span<std::byte> scratch) {
    if (scratch.empty()) {
        return std::span<const std::byte>{};
    }
    if (const auto more = refill(); !more) {
        return std::unexpected(more.error());
    }
    // A piece that lies whole in the buffer is returned without a copy; scratch is filled only
    // when it crosses a refill.
    if (filled_ - position_ >= scratch.size()) {
        const std::span<const std::byte> view(buffer_.get() + position_, scratch.size());
        position_ += scratch.size();
        return view;
    }
    const auto read = read_exact(scratch);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return std::nullopt;
    }
    return std::span<const std::byte>(scratch);
}

// Moves to the end of the file and empties the buffer, so callers must seek before they read
// again.
std::expected<std::int64_t, Error> BufferedFile::size() {
    position_ = 0;
    filled_ = 0;
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) {
        return std::unexpected(os_error("failed to seek to the end of"));
    }
    const long end = std::ftell(file_.get());
    if (end < 0) {
        return std::unexpected(os_error("failed to seek to the end of"));
    }
    return end;
}

std::string_view channel_name(Channel channel) {
    return channel_names[static_cast<std::size_t>(channel)];
}

// Must agree with the types the rows are read as: double for the session time and the coordinates,
// int8 for the gear, and four bytes for the lap number and the float channels.
std::int64_t channel_width(Channel channel) {
    switch (channel) {
        case Channel::SessionTime:
        case Channel::Lat:
        case Channel::Lon: return 8;
        case Channel::Gear: return 1;
        default: return 4;
    }
}

// Reads from the current position, so it needs a freshly opened file. The numbers are returned
// unchecked.
std::expected<Layout, Error> read_layout(BufferedFile& file) {
    std::array<std::byte, main_header_size> header{};
    auto read = file.read_exact(header);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return std::unexpected(ends_early("the main header"));
    }
    std::array<std::byte, disk_header_size> disk{};
    read = file.read_exact(disk);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return std::unexpected(ends_early("the disk sub-header"));
    }
    // Offsets count from the start of each header, so the record count at 28 in the sub-header is
    // byte 140 of the file.
    return Layout{
        .variable_count = field_i32(header, 24),
        .variable_header_offset = field_i32(header, 28),
        .row_length = field_i32(header, 36),
        .first_row_offset = field_i32(header, 52),
        .record_count = field_i32(disk, 28),
    };
}

// A channel that is not found keeps an empty offset and is no error. A negative count runs no
// round and finds nothing.
std::expected<ChannelOffsets, Error> locate_channels(BufferedFile& file, const Layout& layout) {
    if (auto seeked = file.seek(layout.variable_header_offset); !seeked) {
        return std::unexpected(seeked.error());
    }
    // Streaming the headers keeps memory flat whatever the count claims; taking
    // only the first match per name gives the same answer as a search from the top.
    ChannelOffsets found;
    std::array<std::byte, variable_header_size> header{};
    for (std::int64_t k = 0; k < layout.variable_count; ++k) {
        const auto read = file.read_exact(header);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (!*read) {
            return std::unexpected(ends_early("variable header " + std::to_string(k)));
        }
        const std::u32string name = decode_name(std::span<const std::byte, variable_name_size>(
            header.data() + variable_name_offset, variable_name_size));
        for (std::size_t c = 0; c < channel_count; ++c) {
            if (!found.offsets[c] && same_name(name, channel_names[c])) {
                found.offsets[c] = field_i32(header, 4);
            }
        }
    }
    return found;
}

std::expected<void, Error> check_row_layout(const Layout& layout, const ChannelOffsets& channels) {
    if (layout.row_length < 0) {
        return std::unexpected(Error{"invalid row length " + std::to_string(layout.row_length)});
    }
    for (std::size_t c = 0; c < channel_count; ++c) {
        const auto& offset = channels.offsets[c];
        const auto channel = static_cast<Channel>(c);
        // Ending exactly at the row's end is allowed: in a row of 100 bytes, offset 96 fits a
        // width of 4 but not one of 8. In an empty row every located channel fails.
        if (offset && (*offset < 0 || *offset + channel_width(channel) > layout.row_length)) {
            return std::unexpected(Error{
                "channel " + in_quotes(channel_name(channel)) + " at offset " +
                std::to_string(*offset) + " with width " + std::to_string(channel_width(channel)) +
                " lies outside the row of " + std::to_string(layout.row_length) + " bytes"});
        }
    }
    return {};
}

// Applies the same decoding and trimming as the channel search, so padding around the name does
// not matter but letter case does.
bool name_matches(std::span<const std::byte, 32> field, std::string_view wanted) {
    return same_name(decode_name(field), wanted);
}

}  // namespace zv::lap_extractor
