/*
 * Converts the fixed header between raw bytes and MemoryHeader, and tests whether the areas it
 * describes fit the view. One table of member pointers drives both directions, so reading and
 * writing agree on each field's place. Decoding validates nothing: offsets and lengths are only
 * fit for use once check_layout has accepted them.
 */
#include "live/iracing/memory_layout.hpp"

#include <bit>
#include <cstring>

namespace zv::live::iracing {

// load_i32 and put_i32 copy raw bytes without swapping; a big-endian build would read version 2 as
// 33554432.
static_assert(std::endian::native == std::endian::little, "the shared layout is copied in place as little-endian");

namespace {

// The fields of the header up to the row table, in their order from offset 0.
constexpr auto kHeaderFields = std::to_array<std::int32_t MemoryHeader::*>({
    &MemoryHeader::version, &MemoryHeader::status, &MemoryHeader::tick_rate, &MemoryHeader::session_info_update,
    &MemoryHeader::session_info_len, &MemoryHeader::session_info_offset, &MemoryHeader::num_vars,
    &MemoryHeader::var_header_offset, &MemoryHeader::num_buf, &MemoryHeader::buf_len,
});

void put_i32(std::span<std::byte> bytes, std::size_t offset, std::int32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

MemoryHeader decode_header(std::span<const std::byte, kHeaderBytes> bytes) {
    MemoryHeader header;
    // The position in kHeaderFields is the address: session_info_update, entry 3, comes from byte
    // 12, so reordering the table would change the format.
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) header.*kHeaderFields[i] = load_i32(bytes, 4 * i);
    for (std::size_t i = 0; i < kMaxRows; ++i) {
        const std::size_t entry = kRowTableOffset + kRowEntryBytes * i;
        header.rows[i] = RowEntry{load_i32(bytes, entry), load_i32(bytes, entry + 4)};
    }
    return header;
}

void encode_header(const MemoryHeader& header, std::span<std::byte, kHeaderBytes> bytes) {
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) put_i32(bytes, 4 * i, header.*kHeaderFields[i]);
    // All four entries are written whatever num_buf says. Only the first 8 of each entry's 16
    // bytes are touched: row 2 fills bytes 80 to 87.
    for (std::size_t i = 0; i < kMaxRows; ++i) {
        const std::size_t entry = kRowTableOffset + kRowEntryBytes * i;
        put_i32(bytes, entry, header.rows[i].tick_count);
        put_i32(bytes, entry + 4, header.rows[i].buf_offset);
    }
}

std::expected<RowList, LiveReadError> check_layout(const MemoryHeader& h, std::uint64_t view_length) {
    const auto fail = [](std::string_view reason, std::string_view context) {
        return std::unexpected(LiveReadError::malformed(reason, context));
    };
    // Every operand is a non-negative i32 once checked, so sums and the
    // product below stay far inside 64 bits.
    if (h.session_info_offset < 0 || h.session_info_len < 0) return fail("negative", "session_info");
    // The sign test has to come first: an offset of -1 cast to 64 bits and added to a length of 1
    // would wrap to 0 and pass. Ending exactly at the view's end is allowed.
    if (std::uint64_t(h.session_info_offset) + std::uint64_t(h.session_info_len) > view_length ||
        h.session_info_len > kMaxSessionInfoBytes) {
        return fail("out_of_bounds", "session_info");
    }
    if (h.num_vars < 0) return fail("negative", "num_vars");
    if (h.var_header_offset < 0) return fail("negative", "var_headers");
    if (std::uint64_t(h.num_vars) * kVarHeaderBytes + std::uint64_t(h.var_header_offset) > view_length ||
        h.num_vars > kMaxVariables) {
        return fail("out_of_bounds", "var_headers");
    }
    if (h.num_buf < 0) return fail("negative", "num_buf");
    // The upper limit also keeps the loop below inside the four-entry rows array.
    if (h.num_buf < 1 || h.num_buf > static_cast<std::int32_t>(kMaxRows)) return fail("invalid", "num_buf");
    if (h.buf_len < 0) return fail("negative", "buf_len");
    if (h.buf_len == 0) return fail("invalid", "buf_len");
    RowList rows;
    rows.reserve(static_cast<std::size_t>(h.num_buf));
    // Entries past num_buf are not looked at, while one bad row in use refuses the whole layout.
    for (std::size_t i = 0; i < static_cast<std::size_t>(h.num_buf); ++i) {
        const std::int32_t offset = h.rows[i].buf_offset;
        if (offset < 0) return fail("negative", "var_buf");
        if (std::uint64_t(offset) + std::uint64_t(h.buf_len) > view_length) return fail("out_of_bounds", "var_buf");
        rows.push_back(RowPlace{std::uint64_t(offset), std::uint64_t(h.buf_len), static_cast<std::uint32_t>(i)});
    }
    return rows;
}

}  // namespace zv::live::iracing
