#pragma once

// The fixed layout of an .ibt file: a 112-byte main header at offset 0, a
// 32-byte disk sub-header at 112, 144-byte variable headers, the session-info
// text and the sample records. All numbers are little-endian.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zv::ibt {

inline constexpr std::size_t kMainHeaderBytes = 112;
inline constexpr std::size_t kDiskHeaderBytes = 32;
inline constexpr std::uint64_t kFixedHeadersEnd = kMainHeaderBytes + kDiskHeaderBytes;  // 144
inline constexpr std::size_t kVarHeaderBytes = 144;

// Limits of the reader; a file beyond them is refused, whatever its size.
inline constexpr std::int32_t kMaxTickRate = 1000;
inline constexpr std::int32_t kMaxRecordBytes = 65'536;
inline constexpr std::int64_t kMaxRecords = 6'000'000;
inline constexpr std::int64_t kMaxSessionInfoBytes = 4'194'304;

struct IbtHeader {
    std::int32_t version = 0;
    std::int32_t status = 0;
    std::int32_t tick_rate = 0;  // samples per second
    std::int32_t session_info_update = 0;
    std::int32_t session_info_len = 0;
    std::int32_t session_info_offset = 0;
    std::int32_t num_vars = 0;
    std::int32_t var_header_offset = 0;
    std::int32_t num_buf = 0;
    std::int32_t buf_len = 0;  // bytes of one sample record
    std::int32_t buf_tick_count = 0;
    std::int32_t buf_offset = 0;  // first sample record
};

struct IbtDiskHeader {
    std::int64_t session_start_date = 0;  // seconds since the Unix epoch
    double session_start_time = 0.0;
    double session_end_time = 0.0;
    std::int32_t session_lap_count = 0;
    std::int32_t session_record_count = 0;
};

IbtHeader decode_main_header(std::span<const std::byte, kMainHeaderBytes> bytes);
IbtDiskHeader decode_disk_header(std::span<const std::byte, kDiskHeaderBytes> bytes);

// Variable type codes and the bytes one value takes.
enum class IbtVarType : std::int32_t { Char = 0, Bool = 1, Int = 2, Bitfield = 3, Float = 4, Double = 5 };

// The date of a session from the disk sub-header: present for a positive
// number of seconds whose year lies from 2008 to 2100.
std::optional<std::chrono::sys_seconds> header_session_start(std::int64_t seconds);

}  // namespace zv::ibt
