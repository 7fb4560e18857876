// Parsing a one-hour, 60 Hz, ~280-channel .ibt file with the reader, timed
// next to a plain sequential read of the same file through a buffer of the
// reader's size, and next to that read plus writing as many samples as the
// parse keeps into fresh lap-sized lists (the floor of any reader that keeps
// them). The file is generated once per run in the system temp folder and
// removed afterwards.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "ibt/buffered_file.hpp"
#include "ibt/parser.hpp"
#include "support/ibt_writer.hpp"
#include "telemetry/lap_sample.hpp"
#include "files/processing_error.hpp"

namespace {

namespace fs = std::filesystem;
using zv::test::IbtType;

constexpr std::size_t kHertz = 60;
constexpr std::size_t kRecords = 3600 * kHertz;
constexpr std::size_t kLapRecords = 80 * kHertz;  // the recording's laps last 80 s

fs::path g_file;

std::uint64_t file_bytes() {
    return fs::file_size(g_file);
}

// Every channel the reader fills a sample from, in the types recordings use,
// and enough other floats, integers and flags to make ~280 channels.
bool write_recording(const fs::path& path) {
    zv::test::IbtWriter w;
    struct Channel {
        const char* name;
        IbtType type;
    };
    const Channel read_channels[] = {
        {"SessionTime", IbtType::Double}, {"SessionNum", IbtType::Int},     {"Lap", IbtType::Int},
        {"LapDistPct", IbtType::Float},   {"Speed", IbtType::Float},        {"Brake", IbtType::Float},
        {"Throttle", IbtType::Float},     {"Clutch", IbtType::Float},       {"SteeringWheelAngle", IbtType::Float},
        {"Gear", IbtType::Int},           {"RPM", IbtType::Float},          {"LatAccel", IbtType::Float},
        {"LongAccel", IbtType::Float},    {"VertAccel", IbtType::Float},    {"Yaw", IbtType::Float},
        {"YawRate", IbtType::Float},      {"Pitch", IbtType::Float},        {"Roll", IbtType::Float},
        {"Lat", IbtType::Double},         {"Lon", IbtType::Double},         {"DRS_Status", IbtType::Int},
        {"LapCurrentLapTime", IbtType::Float}, {"LapLastLapTime", IbtType::Float},
        {"BrakeABSactive", IbtType::Bool}, {"LapIsValid", IbtType::Bool},   {"OnPitRoad", IbtType::Bool},
        {"IsOnTrack", IbtType::Bool},
    };
    for (const Channel& c : read_channels) w.add_channel({c.name, c.type});
    for (int i = 0; i < 200; ++i) w.add_channel({"Other" + std::to_string(i), IbtType::Float});
    for (int i = 0; i < 30; ++i) w.add_channel({"Count" + std::to_string(i), IbtType::Int});
    for (int i = 0; i < 23; ++i) w.add_channel({"Switch" + std::to_string(i), IbtType::Bool});
    w.set_session_info("---\nWeekendInfo:\n TrackName: bench oval\n TrackLength: 4.0 km\n...\n");

    const auto written = w.write_file(path, kRecords, [](std::size_t i, zv::test::IbtRow& row) {
        const double t = static_cast<double>(i) / kHertz;
        const double lap_fraction = std::fmod(t, 80.0) / 80.0;
        row.set(std::size_t{0}, t);
        row.set(std::size_t{2}, std::floor(t / 80.0) + 1);
        row.set(std::size_t{3}, lap_fraction);
        row.set(std::size_t{4}, 45.0 + 20.0 * std::sin(6.283185307179586 * lap_fraction * 5));
        row.set(std::size_t{10}, 6500.0);
        row.set(std::size_t{18}, 47.2 + lap_fraction / 100.0);
        row.set(std::size_t{19}, 14.7 - lap_fraction / 100.0);
        row.set(std::size_t{24}, 1);
        row.set(std::size_t{26}, 1);
    });
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
    return written.has_value();
}

std::int64_t minor_page_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Page faults per iteration: the first touch of memory the timed code keeps.
void count_page_faults(benchmark::State& state, std::int64_t before) {
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_page_faults() - before),
                                                       benchmark::Counter::kAvgIterations);
}

// read() into one buffer of the reader's size until the end of the file.
std::uint64_t read_whole_file(std::span<char> buffer) {
    const int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
}

void plain_read(benchmark::State& state) {
    std::vector<char> buffer(zv::ibt::BufferedFile::kBufferBytes);
    for (auto _ : state) benchmark::DoNotOptimize(read_whole_file(buffer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}
BENCHMARK(plain_read)->Unit(benchmark::kMillisecond);

// The plain read, then one sample per record written into a new list per
// lap, as the parse keeps them.
void plain_read_keeping_samples(benchmark::State& state) {
    std::vector<char> buffer(zv::ibt::BufferedFile::kBufferBytes);
    const std::int64_t faults = minor_page_faults();
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_whole_file(buffer));
        std::vector<std::vector<zv::telemetry::LapSample>> laps;
        for (std::size_t first = 0; first < kRecords; first += kLapRecords) {
            std::vector<zv::telemetry::LapSample>& lap = laps.emplace_back();
            lap.reserve(kLapRecords);
            for (std::size_t i = first; i < std::min(first + kLapRecords, kRecords); ++i) {
                zv::telemetry::LapSample& sample = lap.emplace_back();
                sample.session_time = static_cast<double>(i);
            }
        }
        benchmark::DoNotOptimize(laps.data());
    }
    count_page_faults(state, faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}
BENCHMARK(plain_read_keeping_samples)->Unit(benchmark::kMillisecond);

void parse_file(benchmark::State& state) {
    std::size_t samples = 0;
    const std::int64_t faults = minor_page_faults();
    for (auto _ : state) {
        const auto parsed = zv::ibt::parse_ibt_file(g_file);
        if (!parsed) {
            state.SkipWithError(zv::files::error_message(parsed.error()).c_str());
            break;
        }
        samples = 0;
        for (const auto& lap : parsed->laps) samples += lap.samples.size();
        benchmark::DoNotOptimize(parsed->laps.data());
    }
    count_page_faults(state, faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(parse_file)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The reader logs one summary per file; keep the report readable.
    zv::core::log::Options quiet;
    quiet.filter = *zv::core::log::parse_filter("warn");
    zv::core::log::init(std::move(quiet));
    const fs::path dir = fs::temp_directory_path() / ("ibt_parse_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    g_file = dir / "one-hour.ibt";
    int code = 1;
    if (write_recording(g_file)) {
        std::fprintf(stderr, "generated %s: %llu bytes, %zu records\n", g_file.c_str(),
                     static_cast<unsigned long long>(file_bytes()), kRecords);
        benchmark::RunSpecifiedBenchmarks();
        code = 0;
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return code;
}
