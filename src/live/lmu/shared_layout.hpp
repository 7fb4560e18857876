#pragma once

// Where the game keeps what we read in its shared data section (little-endian,
// 4-byte packing; offsets from the start of the section). The reader and the
// test simulator both follow this table.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zv::live::lmu {

inline constexpr std::size_t kLmuLayoutSize = 324'820;  // a shorter section is refused

inline constexpr std::size_t kEventSlotsOffset = 0;
inline constexpr std::size_t kEventSlotCount = 16;
inline constexpr std::int32_t kEventSlotMax = 16;
inline constexpr std::size_t kBuildOffset = 64;
inline constexpr std::size_t kSmallValueOffset = 68;  // f32
inline constexpr std::size_t kProducerOffset = 72;    // u64: the producer's process id here
inline constexpr std::size_t kGenericSize = 100;

inline constexpr std::size_t kScoringInfoOffset = 1632;
inline constexpr std::size_t kScoringInfoSize = 548;
inline constexpr std::size_t kTrackNameOffset = 1632;
inline constexpr std::size_t kTrackNameWidth = 64;
inline constexpr std::size_t kSessionCodeOffset = 1696;
inline constexpr std::size_t kScoringClockOffset = 1700;
inline constexpr std::size_t kScoringRowCountOffset = 1736;
inline constexpr std::size_t kScoringRowsOffset = 2192;
inline constexpr std::size_t kScoringRowSize = 584;
inline constexpr std::size_t kMaxVehicles = 104;

inline constexpr std::size_t kActiveVehiclesOffset = 128'464;
inline constexpr std::size_t kPlayerIndexOffset = 128'465;
inline constexpr std::size_t kHasPlayerOffset = 128'466;
inline constexpr std::size_t kTelemetryHeaderSize = 3;
inline constexpr std::size_t kTelemetryRowsOffset = 128'468;
inline constexpr std::size_t kTelemetryRowSize = 1888;

constexpr std::size_t scoring_row_offset(std::size_t row) { return kScoringRowsOffset + kScoringRowSize * row; }
constexpr std::size_t telemetry_row_offset(std::size_t row) { return kTelemetryRowsOffset + kTelemetryRowSize * row; }

static_assert(telemetry_row_offset(kMaxVehicles) == kLmuLayoutSize);
static_assert(scoring_row_offset(kMaxVehicles) <= kActiveVehiclesOffset);

// Only builds whose layout was checked against this table are decoded.
inline constexpr std::array<std::int32_t, 1> kAuthenticatedBuilds = {14200};

constexpr bool is_authenticated_build(std::int32_t build) {
    for (std::int32_t b : kAuthenticatedBuilds) {
        if (b == build) return true;
    }
    return false;
}

}  // namespace zv::live::lmu
