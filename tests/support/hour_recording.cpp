/*
 * Produces a large synthetic recording by combining two sources row by row. driven_laps() supplies
 * timing, lap and fuel values, and motion_at() turns the lap fraction of the same record into
 * speed, pedals, steering and position. The channel list must be complete before writing starts,
 * because the fill callback sets channels by name and an unknown name aborts the process.
 */
#include "support/hour_recording.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace zv::test {

namespace {

constexpr double kPi = 3.141592653589793;

const std::string kInfo =
    "---\nWeekendInfo:\n TrackName: bench ring\n TrackLength: 4.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Bench GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";

// The car's inputs and motion at a fraction of the lap: four corners, each
// braked for before its apex, full throttle between them, and the position on
// a loop so the track outline is real.
struct Motion {
    double speed, brake, throttle, steering, gear, rpm, lat_accel, long_accel, lat, lon;
};

// Distances do not wrap at the start line: past 0.88 no apex lies ahead and `ahead` stays 1.0.
// That suffices while the apexes keep at least 0.08 from the line, the widest window used below.
Motion motion_at(double pct) {
    constexpr double apexes[] = {0.18, 0.42, 0.66, 0.88};
    double to_apex = 1.0;  // distance to the nearest apex, in lap fraction
    double ahead = 1.0;    // distance to the next apex ahead
    for (const double a : apexes) {
        to_apex = std::min(to_apex, std::abs(pct - a));
        if (a >= pct) ahead = std::min(ahead, a - pct);
    }
    Motion m{};
    // 28 at an apex, rising evenly to 75 from 0.08 of a lap away; at 0.04 it is 51.5.
    m.speed = 28.0 + 47.0 * std::min(to_apex, 0.08) / 0.08;
    // The brake is released just before the apex: for the one at 0.18 it is on between 0.15 and
    // 0.176.
    const bool braking = ahead > 0.004 && ahead < 0.03;
    m.brake = braking ? 0.85 : 0.0;
    m.throttle = braking ? 0.0 : std::min(1.0, to_apex / 0.04);
    m.steering = to_apex < 0.012 ? 0.35 : 0.0;
    // Speeds of 28 to 75 give gears 3 to 6, so the clamp matters only if the speed range changes.
    m.gear = std::clamp(std::floor(m.speed / 13.0) + 1.0, 1.0, 6.0);
    m.rpm = 4000.0 + 60.0 * m.speed;
    m.lat_accel = to_apex < 0.012 ? 14.0 : 0.0;
    m.long_accel = braking ? -13.0 : 3.0 * m.throttle;
    // A degree of longitude is shorter than one of latitude here, so the unequal factors give
    // about 670 m both ways: a near circle of some 4.2 km that closes at the line.
    m.lat = 47.2 + 0.006 * std::cos(2 * kPi * pct);
    m.lon = 14.7 + 0.009 * std::sin(2 * kPi * pct);
    return m;
}

}  // namespace

// The writer's lap-recording channels, the motion the reader keeps, and
// enough other floats, integers and flags to make 280 channels.
std::expected<void, std::string> write_hour_recording(const std::filesystem::path& path) {
    // 15 channels come with this writer, 20 are motion and 245 are filler, 280 in total. Channels
    // the callback leaves out, such as Clutch and the filler, read zero because the writer clears
    // the row first.
    IbtWriter w = lap_recording_writer(kInfo);
    const std::pair<const char*, IbtType> motion_channels[] = {
        {"Speed", IbtType::Float},     {"Brake", IbtType::Float},        {"Throttle", IbtType::Float},
        {"Clutch", IbtType::Float},    {"SteeringWheelAngle", IbtType::Float}, {"Gear", IbtType::Int},
        {"RPM", IbtType::Float},       {"LatAccel", IbtType::Float},     {"LongAccel", IbtType::Float},
        {"VertAccel", IbtType::Float}, {"Yaw", IbtType::Float},          {"YawRate", IbtType::Float},
        {"Pitch", IbtType::Float},     {"Roll", IbtType::Float},         {"Lat", IbtType::Double},
        {"Lon", IbtType::Double},      {"DRS_Status", IbtType::Int},     {"BrakeABSactive", IbtType::Bool},
        {"LapIsValid", IbtType::Bool}, {"IsOnTrack", IbtType::Bool},
    };
    for (const auto& [name, type] : motion_channels) w.add_channel({name, type});
    for (int i = 0; i < 190; ++i) w.add_channel({"Other" + std::to_string(i), IbtType::Float});
    for (int i = 0; i < 30; ++i) w.add_channel({"Count" + std::to_string(i), IbtType::Int});
    for (int i = 0; i < 25; ++i) w.add_channel({"Switch" + std::to_string(i), IbtType::Bool});

    // 40 * 90 * 60 = 216,000 small records are held in memory; the wide rows are built one at a
    // time.
    const std::vector<LapRecord> records =
        driven_laps({.laps = kHourRecordingLaps, .lap_seconds = kHourRecordingLapSeconds, .hz = kHourRecordingHertz});
    const auto written = w.write_file(path, records.size(), [&](std::size_t i, IbtRow& row) {
        const LapRecord& r = records[i];
        row.set("SessionTime", r.session_time);
        row.set("SessionNum", r.session_num);
        row.set("Lap", r.lap);
        row.set("LapDistPct", r.lap_dist_pct);
        row.set("FuelLevel", r.fuel_level);
        row.set("PlayerTrackSurface", r.track_surface);
        row.set("LapLastLapTime", r.last_lap_time);
        row.set("LapCurrentLapTime", r.current_lap_time);
        row.set("SessionState", r.session_state);
        row.set("LapCompleted", r.lap_completed);
        row.set("PlayerCarPosition", 3);
        row.set("PlayerCarClassPosition", 2);
        const Motion m = motion_at(r.lap_dist_pct);
        row.set("Speed", m.speed);
        row.set("Brake", m.brake);
        row.set("Throttle", m.throttle);
        row.set("SteeringWheelAngle", m.steering);
        row.set("Gear", m.gear);
        row.set("RPM", m.rpm);
        row.set("LatAccel", m.lat_accel);
        row.set("LongAccel", m.long_accel);
        row.set("VertAccel", 9.81);
        // Turns once per lap, from -pi at the line through 0 at half distance.
        row.set("Yaw", 2 * kPi * r.lap_dist_pct - kPi);
        row.set("Lat", m.lat);
        row.set("Lon", m.lon);
        row.set("LapIsValid", 1);
        row.set("IsOnTrack", 1);
    });
    return written;
}

}  // namespace zv::test
