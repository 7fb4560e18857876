#pragma once

// A one-hour .ibt recording as the simulator writes one: 40 laps of 90 s from
// the line at 60 Hz (216 000 records), the lap-recording channels, the motion
// the reader keeps (four braked corners a lap, GPS on a loop) and other
// floats, integers and flags up to 280 channels; about 226 MB. Written row by
// row, so it never sits in memory.

#include "support/ibt_writer.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace zv::test {

inline constexpr double kHourRecordingHertz = 60.0;
inline constexpr std::size_t kHourRecordingLaps = 40;
inline constexpr double kHourRecordingLapSeconds = 90.0;

std::expected<void, std::string> write_hour_recording(const std::filesystem::path& path);

}  // namespace zv::test
