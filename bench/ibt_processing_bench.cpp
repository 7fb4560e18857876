// The whole processing job of a one-hour, 60 Hz, ~280-channel .ibt file —
// parse, lap split, analysis and store — into a fresh database each
// iteration; only the job is timed, not opening the database. Before the
// timing, one job runs in a child process for its peak resident set, next to
// a child that only opens a database, so the job's own memory can be set
// against the bytes of the parsed samples. The file is generated once per run
// in the system temp folder and removed afterwards.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "ibt/parser.hpp"
#include "ibt/processing_job.hpp"
#include "processing_bench_support.hpp"
#include "support/ibt_writer.hpp"
#include "files/processing_error.hpp"

namespace {

namespace fs = std::filesystem;
using zv::test::IbtType;

constexpr double kHertz = 60.0;
constexpr std::size_t kLaps = 40;
constexpr double kLapSeconds = 90.0;  // 40 laps of 90 s: one hour of driving
constexpr double kHoursOfDriving = kLaps * kLapSeconds / 3600.0;
constexpr double kPi = 3.141592653589793;

const std::string kInfo =
    "---\nWeekendInfo:\n TrackName: bench ring\n TrackLength: 4.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Bench GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";

fs::path g_dir;
fs::path g_file;
std::optional<zv::bench::BenchDatabases> g_databases;

// The car's inputs and motion at a fraction of the lap: four corners, each
// braked for before its apex, full throttle between them, and the position on
// a loop so the track outline is real.
struct Motion {
    double speed, brake, throttle, steering, gear, rpm, lat_accel, long_accel, lat, lon;
};

Motion motion_at(double pct) {
    constexpr double apexes[] = {0.18, 0.42, 0.66, 0.88};
    double to_apex = 1.0;  // distance to the nearest apex, in lap fraction
    double ahead = 1.0;    // distance to the next apex ahead
    for (const double a : apexes) {
        to_apex = std::min(to_apex, std::abs(pct - a));
        if (a >= pct) ahead = std::min(ahead, a - pct);
    }
    Motion m{};
    m.speed = 28.0 + 47.0 * std::min(to_apex, 0.08) / 0.08;
    const bool braking = ahead > 0.004 && ahead < 0.03;
    m.brake = braking ? 0.85 : 0.0;
    m.throttle = braking ? 0.0 : std::min(1.0, to_apex / 0.04);
    m.steering = to_apex < 0.012 ? 0.35 : 0.0;
    m.gear = std::clamp(std::floor(m.speed / 13.0) + 1.0, 1.0, 6.0);
    m.rpm = 4000.0 + 60.0 * m.speed;
    m.lat_accel = to_apex < 0.012 ? 14.0 : 0.0;
    m.long_accel = braking ? -13.0 : 3.0 * m.throttle;
    m.lat = 47.2 + 0.006 * std::cos(2 * kPi * pct);
    m.lon = 14.7 + 0.009 * std::sin(2 * kPi * pct);
    return m;
}

// The writer's lap-recording channels, the motion the reader keeps, and
// enough other floats, integers and flags to make 280 channels.
bool write_recording(const fs::path& path) {
    zv::test::IbtWriter w = zv::test::lap_recording_writer(kInfo);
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

    const std::vector<zv::test::LapRecord> records =
        zv::test::driven_laps({.laps = kLaps, .lap_seconds = kLapSeconds, .hz = kHertz});
    const auto written = w.write_file(path, records.size(), [&](std::size_t i, zv::test::IbtRow& row) {
        const zv::test::LapRecord& r = records[i];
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
        row.set("Yaw", 2 * kPi * r.lap_dist_pct - kPi);
        row.set("Lat", m.lat);
        row.set("Lon", m.lon);
        row.set("LapIsValid", 1);
        row.set("IsOnTrack", 1);
    });
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
    return written.has_value();
}

std::expected<zv::ibt::IbtProcessingResult, std::string> run_job(zv::core::async::Runtime& runtime,
                                                                 zv::storage::LocalDatabase database) {
    zv::ibt::IbtProcessingContext context{std::move(database),
                                          zv::ibt::IbtAnalysisContext{nullptr, runtime.blocking_executor()}};
    zv::ibt::IbtProcessingRequest request{g_file, std::nullopt, nullptr};
    auto future = asio::co_spawn(runtime.executor(), zv::ibt::run_ibt_processing_job(std::move(context), request),
                                 asio::use_future);
    auto outcome = future.get();
    if (!outcome) return std::unexpected(zv::files::error_message(outcome.error()));
    return std::move(*outcome);
}

void processing_job(benchmark::State& state) {
    std::size_t laps = 0;
    std::size_t samples = 0;
    zv::bench::time_processing_job(state, *g_databases, kHoursOfDriving, run_job,
                                   [&](const zv::ibt::IbtProcessingResult& outcome) {
                                       laps = outcome.laps_stored;
                                       samples = outcome.sample_count;
                                   });
    state.counters["laps"] = static_cast<double>(laps);
    state.counters["samples"] = static_cast<double>(samples);
}
// The job's work runs on the runtime's threads, so only wall time means anything.
BENCHMARK(processing_job)->Unit(benchmark::kMillisecond)->UseRealTime();

bool report_peak_memory() {
    const auto baseline = zv::bench::child_peak_kib([] {
        zv::core::async::Runtime runtime;
        return g_databases->fresh().has_value();
    });
    const auto job = zv::bench::child_peak_kib([] {
        zv::core::async::Runtime runtime;
        auto database = g_databases->fresh();
        if (!database) return false;
        const auto outcome = run_job(runtime, std::move(*database));
        if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return outcome.has_value();
    });
    if (!baseline || !job) {
        std::fprintf(stderr, "%s\n", (!baseline ? baseline : job).error().c_str());
        return false;
    }
    // The parse keeps every record's sample; the job stores those of the valid laps.
    const auto parsed = zv::ibt::parse_ibt_file(g_file);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", zv::files::error_message(parsed.error()).c_str());
        return false;
    }
    std::size_t samples = 0;
    for (const auto& lap : parsed->laps) samples += lap.samples.size();
    const double sample_mib =
        static_cast<double>(samples * sizeof(zv::telemetry::LapSample)) / (1024.0 * 1024.0);
    std::fprintf(stderr,
                 "peak RSS, child running one job: %.1f MiB\n"
                 "peak RSS, child only opening a database: %.1f MiB\n"
                 "job's own peak (difference): %.1f MiB\n"
                 "parsed samples: %zu x %zu bytes = %.1f MiB\n",
                 static_cast<double>(*job) / 1024.0, static_cast<double>(*baseline) / 1024.0,
                 static_cast<double>(*job - *baseline) / 1024.0, samples, sizeof(zv::telemetry::LapSample),
                 sample_mib);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zv::bench::log_errors_only();
    g_dir = zv::bench::scratch_folder("ibt_processing_bench");
    g_databases.emplace(g_dir);
    g_file = g_dir / "one-hour.ibt";
    int code = 1;
    if (write_recording(g_file)) {
        std::fprintf(stderr, "generated %s: %llu bytes, %.0f records\n", g_file.c_str(),
                     static_cast<unsigned long long>(fs::file_size(g_file)), kLaps * kLapSeconds * kHertz);
        if (report_peak_memory()) {
            benchmark::RunSpecifiedBenchmarks();
            code = 0;
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
    return code;
}
