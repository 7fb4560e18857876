/*
 * Decodes the two fixed headers of an .ibt file from raw bytes at fixed offsets, and turns the
 * stored start date into a time point if it is plausible. Header values are passed on as they
 * stand; checking them is left to the caller.
 */
#include "ibt/internal/layout.hpp"

#include <bit>
#include <cstring>

namespace zv::ibt {

static_assert(std::endian::native == std::endian::little, "the .ibt layout is read in place as little-endian");

namespace {

template <class T>
T at(std::span<const std::byte> bytes, std::size_t offset) {
    // Copied instead of cast: the bytes need not be aligned for T, and reading them through a T
    // pointer would break the aliasing rules. The caller must keep offset + sizeof(T) within the
    // span.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

IbtHeader decode_main_header(std::span<const std::byte, kMainHeaderBytes> b) {
    return IbtHeader{
        .version = at<std::int32_t>(b, 0),
        .status = at<std::int32_t>(b, 4),
        .tick_rate = at<std::int32_t>(b, 8),
        .session_info_update = at<std::int32_t>(b, 12),
        .session_info_len = at<std::int32_t>(b, 16),
        .session_info_offset = at<std::int32_t>(b, 20),
        .num_vars = at<std::int32_t>(b, 24),
        .var_header_offset = at<std::int32_t>(b, 28),
        .num_buf = at<std::int32_t>(b, 32),
        .buf_len = at<std::int32_t>(b, 36),
        .buf_tick_count = at<std::int32_t>(b, 48),
        .buf_offset = at<std::int32_t>(b, 52),
    };
}

IbtDiskHeader decode_disk_header(std::span<const std::byte, kDiskHeaderBytes> b) {
    return IbtDiskHeader{
        .session_start_date = at<std::int64_t>(b, 0),
        .session_start_time = at<double>(b, 8),
        .session_end_time = at<double>(b, 16),
        .session_lap_count = at<std::int32_t>(b, 24),
        .session_record_count = at<std::int32_t>(b, 28),
    };
}

// Gives a time only for the years 2008 to 2100; zero, negative and out-of-range values give
// nothing. A stored 0 would otherwise show up as a session in 1970.
std::optional<std::chrono::sys_seconds> header_session_start(std::int64_t seconds) {
    using namespace std::chrono;
    if (seconds <= 0) return std::nullopt;
    // Past 2100 the value is garbage anyway; stopping here also keeps the
    // calendar arithmetic far from overflow.
    constexpr std::int64_t end_of_2100 = 4'133'980'800;  // 2101-01-01T00:00:00Z
    if (seconds >= end_of_2100) return std::nullopt;
    const sys_seconds t{std::chrono::seconds(seconds)};
    const year_month_day date{floor<days>(t)};
    if (date.year() < year(2008)) return std::nullopt;
    return t;
}

}  // namespace zv::ibt
