#pragma once

// Small .ibt files for the extractor's tests, written with the test-support
// writer: one row per SampleRow, the fifteen channels the tool reads (minus
// any a test leaves out) behind a few channels it must skip.

#include "support/ibt_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zv::lap_extractor::test {

struct SampleRow {
    double time = 0.0;
    std::int32_t lap = 0;
    float pct = 0.0f;
    float speed = 0.0f;
    float brake = 0.0f;
    float throttle = 0.0f;
    std::int32_t gear = 0;
    float rpm = 0.0f;
    float steer = 0.0f;
    float lat_accel = 0.0f;
    float long_accel = 0.0f;
    float yaw = 0.0f;
    float yaw_rate = 0.0f;
    double lat = 0.0;
    double lon = 0.0;
};

struct LapFileOptions {
    std::set<std::string> omit{};  // channel names left out of the file
    zv::test::IbtHeaderOverrides overrides{};
};

zv::test::IbtWriter lap_file_writer(const LapFileOptions& options = {});

// Writes the rows; fails the calling test when the file cannot be written.
void write_lap_file(const std::filesystem::path& path, const std::vector<SampleRow>& rows,
                    const LapFileOptions& options = {});

// Rows at the given session times, each with the lap number of its row and a
// lap fraction of 0.5, so only "Lap" changes cut laps.
std::vector<SampleRow> rows_at(const std::vector<std::pair<double, std::int32_t>>& times_and_laps);

}  // namespace zv::lap_extractor::test
