/*
 * Builds the small telemetry files that the end-to-end tests hand to the tool. One function sets
 * up a writer with the channel list, session text and header overrides; another uses it to write
 * one record per sample row, and a third makes rows from times and lap numbers alone. The options
 * must reach both the channel list and the row filling, because a channel left out of the first
 * may not be set in the second.
 */
#include "lap_files.hpp"

#include <gtest/gtest.h>

namespace zv::lap_extractor::test {

using zv::test::IbtChannel;
using zv::test::IbtType;

zv::test::IbtWriter lap_file_writer(const LapFileOptions& options) {
    zv::test::IbtWriter writer;
    // The order fixes the byte offsets, and the command line tests count on it: SessionTick puts
    // SessionTime at offset 4, and Lon ends the row. CarIdxLap holds four values, so the channels
    // behind it are found only if its count is respected.
    const std::vector<IbtChannel> channels = {
        {.name = "SessionTick", .type = IbtType::Int},
        {.name = "SessionTime", .type = IbtType::Double, .unit = "s"},
        {.name = "IsOnTrack", .type = IbtType::Bool},
        {.name = "Lap", .type = IbtType::Int},
        {.name = "LapDistPct", .type = IbtType::Float, .unit = "%"},
        {.name = "Brake", .type = IbtType::Float, .unit = "%"},
        {.name = "Throttle", .type = IbtType::Float, .unit = "%"},
        {.name = "Speed", .type = IbtType::Float, .unit = "m/s"},
        {.name = "Gear", .type = IbtType::Int},
        {.name = "RPM", .type = IbtType::Float, .unit = "revs/min"},
        {.name = "SteeringWheelAngle", .type = IbtType::Float, .unit = "rad"},
        {.name = "CarIdxLap", .type = IbtType::Int, .count = 4},
        {.name = "LatAccel", .type = IbtType::Float, .unit = "m/s^2"},
        {.name = "LongAccel", .type = IbtType::Float, .unit = "m/s^2"},
        {.name = "Yaw", .type = IbtType::Float, .unit = "rad"},
        {.name = "YawRate", .type = IbtType::Float, .unit = "rad/s"},
        {.name = "Lat", .type = IbtType::Double, .unit = "deg"},
        {.name = "Lon", .type = IbtType::Double, .unit = "deg"},
    };
    for (const IbtChannel& channel : channels) {
        // An omitted channel gets no header and no room in the row, so the ones after it move
        // forward.
        if (!options.omit.contains(channel.name)) {
            writer.add_channel(channel);
        }
    }
    writer.set_session_info("---\nWeekendInfo:\n TrackName: test ring\n...\n");
    writer.set_overrides(options.overrides);
    return writer;
}

void write_lap_file(const std::filesystem::path& path, const std::vector<SampleRow>& rows,
                    const LapFileOptions& options) {
    const auto writer = lap_file_writer(options);
    // Skips names that were left out above, since the row has no such channel to set.
    const auto set = [&](zv::test::IbtRow& row, const std::string& name, double value) {
        if (!options.omit.contains(name)) {
            row.set(name, value);
        }
    };
    const auto written = writer.write_file(path, rows.size(), [&](std::size_t i, zv::test::IbtRow& row) {
        const SampleRow& r = rows[i];
        set(row, "SessionTick", static_cast<double>(i));
        set(row, "SessionTime", r.time);
        set(row, "IsOnTrack", 1);
        set(row, "Lap", r.lap);
        set(row, "LapDistPct", r.pct);
        set(row, "Brake", r.brake);
        set(row, "Throttle", r.throttle);
        set(row, "Speed", r.speed);
        set(row, "Gear", r.gear);
        set(row, "RPM", r.rpm);
        set(row, "SteeringWheelAngle", r.steer);
        set(row, "LatAccel", r.lat_accel);
        set(row, "LongAccel", r.long_accel);
        set(row, "Yaw", r.yaw);
        set(row, "YawRate", r.yaw_rate);
        set(row, "Lat", r.lat);
        set(row, "Lon", r.lon);
    });
    // A failed ASSERT returns from the current function, which must therefore return void. The
    // calling test is marked as failed but keeps running.
    ASSERT_TRUE(written.has_value()) << written.error();
}

std::vector<SampleRow> rows_at(const std::vector<std::pair<double, std::int32_t>>& times_and_laps) {
    std::vector<SampleRow> rows;
    for (const auto& [time, lap] : times_and_laps) {
        // The fields not named here stay zero, so such a car has no speed and no coordinates.
        rows.push_back({.time = time, .lap = lap, .pct = 0.5f});
    }
    return rows;
}

}  // namespace zv::lap_extractor::test
