#pragma once

// Whether the laps cut from one file can be stored: the memory ceiling on the
// number of laps, the filter that keeps valid laps that neither begin nor end
// in the pits, and the per-session limit. A file that keeps no lap gets the
// reason the driver would want to know (all in the pits, all too short).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ibt/lap_split.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::ibt {

// More laps than this in one file are refused before anything else is done.
inline constexpr std::size_t kMaxLapRecords = 10'000;
inline constexpr std::size_t kMaxValidLaps = 100;

struct LapPartition {
    std::vector<std::size_t> valid;  // indexes into the laps, in order
    std::vector<std::size_t> rejected;
};

// Valid: the valid flag set and neither an out-lap nor an in-lap.
LapPartition partition_valid_laps(std::span<const IbtLap> laps);

// Why no lap was kept: none at all, all began or ended in the pits, or every
// complete lap was no longer than the minimum lap time.
telemetry::TelemetryParseError explain_no_valid_laps(std::span<const IbtLap> laps, std::uint32_t min_lap_ms);

// The indexes of the laps to analyse and store, or why the file has none it
// may store.
std::expected<std::vector<std::size_t>, telemetry::TelemetryParseError> check_lap_limits(std::span<const IbtLap> laps,
                                                                                         std::uint32_t min_lap_ms);

}  // namespace zv::ibt
