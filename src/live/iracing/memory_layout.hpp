#pragma once

// The simulator's shared-memory layout (version 2), as far as the live reader
// uses it: a 112-byte header, 144-byte variable headers, the session-info text
// and up to four rotating data rows, each with the tick it was written for.
// All integers are little-endian. `.ibt` recordings share the layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "live/read_error.hpp"

namespace zv::live::iracing {

inline constexpr std::int32_t kLayoutVersion = 2;
inline constexpr std::size_t kHeaderBytes = 112;
inline constexpr std::size_t kVarHeaderBytes = 144;
inline constexpr std::size_t kVarNameBytes = 32;
inline constexpr std::size_t kVarNameOffset = 16;
inline constexpr std::size_t kMaxRows = 4;
inline constexpr std::size_t kRowTableOffset = 48;  // row i's entry at 48 + 16 × i
inline constexpr std::size_t kRowEntryBytes = 16;
inline constexpr std::size_t kUpdateCounterOffset = 12;  // session_info_update
inline constexpr std::int32_t kStatusConnected = 1;      // status bit 0
// Ceilings far above anything the simulator writes (a session-info text of a
// few hundred KB, a few hundred variables), so that a header claiming more is
// refused before its area is copied and parsed.
inline constexpr std::int32_t kMaxSessionInfoBytes = 16 * 1024 * 1024;
inline constexpr std::int32_t kMaxVariables = 4096;

struct RowEntry {
    std::int32_t tick_count = 0;
    std::int32_t buf_offset = 0;

    bool operator==(const RowEntry&) const = default;
};

struct MemoryHeader {
    std::int32_t version = 0;
    std::int32_t status = 0;
    std::int32_t tick_rate = 0;
    std::int32_t session_info_update = 0;
    std::int32_t session_info_len = 0;
    std::int32_t session_info_offset = 0;
    std::int32_t num_vars = 0;
    std::int32_t var_header_offset = 0;
    std::int32_t num_buf = 0;
    std::int32_t buf_len = 0;
    std::array<RowEntry, kMaxRows> rows{};

    bool operator==(const MemoryHeader&) const = default;
};

// The little-endian i32 at `offset` (the caller keeps it inside `bytes`),
// copied out whatever the alignment.
inline std::int32_t load_i32(std::span<const std::byte> bytes, std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

MemoryHeader decode_header(std::span<const std::byte, kHeaderBytes> bytes);
// The inverse, for writers of the layout; the reserved bytes are left as they are.
void encode_header(const MemoryHeader& header, std::span<std::byte, kHeaderBytes> bytes);

// One data row in use: where it lies in the view and its index in the row table.
struct RowPlace {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t index = 0;

    bool operator==(const RowPlace&) const = default;
};
using RowList = std::vector<RowPlace>;

// The header's sizes and offsets checked, in 64-bit arithmetic, against the
// view's length and the ceilings above, in the reader's order: session-info text, variable headers,
// row count and length, then each row. Gives the rows in index order.
std::expected<RowList, LiveReadError> check_layout(const MemoryHeader& header, std::uint64_t view_length);

}  // namespace zv::live::iracing
