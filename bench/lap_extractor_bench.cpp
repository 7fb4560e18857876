// Extracting one lap from a one-hour, 60 Hz, 280-channel recording (about
// 200 MB), timed next to a plain sequential read of the same file. The file is
// generated once per run in the system temp folder and removed afterwards.

#include "extractor.hpp"
#include "support/ibt_writer.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn below, so
// the child runs with the bench's own environment.
extern char** environ;

namespace {

using zv::test::IbtChannel;
using zv::test::IbtType;

constexpr std::size_t rows_per_second = 60;
// One hour is 216,000 rows, or 40 laps of 90 s. Laps count from 1, so lap 20 runs from 1710 s up
// to 1800 s, rows 102,600 to 107,999.
constexpr std::size_t rows = 3600 * rows_per_second;
constexpr double lap_seconds = 90.0;
constexpr int extracted_lap = 20;  // mid-file; the first pass reads everything anyway

// Set by main before the benchmarks run. They take no path of their own, so running them earlier
// would leave them an empty one.
std::filesystem::path recording;

std::size_t file_size() {
    return static_cast<std::size_t>(std::filesystem::file_size(recording));
}

// A car lapping a circle every 90 s: the fifteen channels the tool reads with
// plausible values, and 265 others it skips.
bool generate(const std::filesystem::path& path) {
    zv::test::IbtWriter writer;
    const auto add = [&](std::string name, IbtType type) {
        return writer.add_channel({.name = std::move(name), .type = type});
    };
    const auto time = add("SessionTime", IbtType::Double);
    const auto lap = add("Lap", IbtType::Int);
    const auto pct = add("LapDistPct", IbtType::Float);
    const auto brake = add("Brake", IbtType::Float);
    const auto throttle = add("Throttle", IbtType::Float);
    const auto speed = add("Speed", IbtType::Float);
    const auto gear = add("Gear", IbtType::Int);
    const auto rpm = add("RPM", IbtType::Float);
    const auto steer = add("SteeringWheelAngle", IbtType::Float);
    const auto lat_accel = add("LatAccel", IbtType::Float);
    const auto long_accel = add("LongAccel", IbtType::Float);
    const auto yaw = add("Yaw", IbtType::Float);
    const auto yaw_rate = add("YawRate", IbtType::Float);
    const auto lat = add("Lat", IbtType::Double);
    const auto lon = add("Lon", IbtType::Double);
    // With the fifteen channels above, 210 floats and 55 flags make up the 280. Only the floats'
    // handles are kept, because the row callback never sets the flags.
    std::vector<std::size_t> fillers;
    for (int i = 0; i < 210; ++i) {
        fillers.push_back(add("Float" + std::to_string(i), IbtType::Float));
    }
    for (int i = 0; i < 55; ++i) {
        add("Flag" + std::to_string(i), IbtType::Bool);
    }
    writer.set_session_info("---\nWeekendInfo:\n TrackName: bench circle\n...\n");

    const double turn_rate = 2.0 * std::numbers::pi / lap_seconds;
    const auto written = writer.write_file(path, rows, [&](std::size_t i, zv::test::IbtRow& row) {
        // Time comes from the row index instead of a running sum, so rounding doesn't build up
        // over the hour. Row 5400 gives t = 90, fraction 0 and lap 2: the lap number steps up on
        // the very row where the fraction wraps.
        const double t = static_cast<double>(i) / rows_per_second;
        const double fraction = std::fmod(t, lap_seconds) / lap_seconds;
        const double phase = 2.0 * std::numbers::pi * fraction;
        row.set(time, t);
        row.set(lap, std::floor(t / lap_seconds) + 1);
        row.set(pct, fraction);
        // The car brakes once a lap, between 72 s and 76.5 s into it. The throttle uses the same
        // condition reversed, so the two pedals never overlap; change both together.
        row.set(brake, fraction > 0.8 && fraction < 0.85 ? 0.9 : 0.0);
        row.set(throttle, fraction > 0.8 && fraction < 0.85 ? 0.0 : 1.0);
        // Speed swings between 40 and 60 four times a lap. Its slope peaks at 10 * 4 * 2π / 90,
        // about 2.8, which the cosine of height 3.0 for LongAccel roughly follows.
        row.set(speed, 50.0 + 10.0 * std::sin(phase * 4));
        row.set(gear, 4);
        row.set(rpm, 7000.0 + 500.0 * std::sin(phase * 4));
        row.set(steer, 0.1);
        row.set(lat_accel, 12.0);
        row.set(long_accel, 3.0 * std::cos(phase * 4));
        row.set(yaw, phase);
        row.set(yaw_rate, turn_rate);
        row.set(lat, 47.2 + 0.01 * std::sin(phase));
        row.set(lon, 14.76 + 0.01 * std::cos(phase));
        // Adding the row and the filler's index makes each filler change from row to row and
        // differ from its neighbours. The largest value, 216,208, is still exact in a float.
        for (std::size_t k = 0; k < fillers.size(); ++k) {
            row.set(fillers[k], static_cast<double>(i + k));
        }
    });
    // The writer's reason is printed here, since the caller learns only true or false. On false,
    // main runs no benchmark and exits with 1.
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
    }
    return written.has_value();
}

// What `cat file > /dev/null` does: read() into one buffer until the end.
void plain_read(benchmark::State& state) {
    // The benchmark argument is the buffer size in bytes, here 8 KiB and 128 KiB. The buffer is
    // allocated once, outside the timed loop.
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Opening the file anew puts each pass back at offset 0; a descriptor kept open would
        // already be at the end on the second pass.
        const int fd = ::open(recording.c_str(), O_RDONLY);
        std::size_t total = 0;
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
            total += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    // Both extraction benchmarks also count the whole file per iteration, so their bytes per
    // second compare directly with this one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}
BENCHMARK(plain_read)->Arg(8 * 1024)->Arg(128 * 1024)->Unit(benchmark::kMillisecond);

void extract_lap_in_process(benchmark::State& state) {
    const std::string path = recording.string();
    const std::string lap = std::to_string(extracted_lap);
    // The views point into `path` and `lap`, which must outlive them. The first entry stands in
    // for the program name, as in a real argv.
    const std::vector<std::string_view> args = {"lap_extractor", path, lap};
    std::size_t json_bytes = 0;
    for (auto _ : state) {
        // New streams for each pass keep the output from piling up, so `json_bytes` is the size of
        // one answer.
        std::ostringstream out;
        std::ostringstream err;
        if (zv::lap_extractor::run(args, out, err) != 0) {
            state.SkipWithError(err.str().c_str());
            // SkipWithError only marks the run as failed; leaving the loop is up to the code.
            break;
        }
        json_bytes = out.str().size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
    state.counters["json_bytes"] = static_cast<double>(json_bytes);
}
BENCHMARK(extract_lap_in_process)->Unit(benchmark::kMillisecond);

// The real executable, output to /dev/null, for its peak resident memory.
void extract_lap_child_process(benchmark::State& state) {
    const std::string path = recording.string();
    const std::string lap = std::to_string(extracted_lap);
    std::vector<std::string> argv_text = {LAP_EXTRACTOR_PATH, path, lap};
    std::vector<char*> argv;
    // posix_spawn takes pointers to writable characters, so the strings are owned by `argv_text`.
    // Pointers are taken only once that vector is full, since growing it could move them. A null
    // pointer must end the list.
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    long peak_kib = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn returns the error number itself instead of setting errno. The file actions
        // are destroyed before the result is looked at, so both outcomes release them.
        const int spawned = posix_spawn(&pid, LAP_EXTRACTOR_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        rusage usage{};
        // wait4 reaps the child and reports the usage of that child alone. A signal can interrupt
        // the wait, in which case it is simply repeated.
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("lap_extractor failed");
            break;
        }
        // Linux gives ru_maxrss in KiB. The counter keeps the highest peak over the iterations.
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
    state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
}
// The work happens in another process, whose CPU time isn't charged to this thread, so rates and
// iteration counts go by wall time.
BENCHMARK(extract_lap_child_process)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own replaces BENCHMARK_MAIN because the recording must exist before the benchmarks
// run and be deleted after them.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Flags are checked before the slow generation, so a mistyped one ends the run at once.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("lap_extractor_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    recording = dir / "one-hour.ibt";
    int code = 1;
    if (generate(recording)) {
        std::fprintf(stderr, "generated %s: %zu bytes, %zu rows\n", recording.c_str(), file_size(), rows);
        benchmark::RunSpecifiedBenchmarks();
        code = 0;
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // Runs after a failed generation too, removing a partly written file. The error_code overload
    // keeps a failed cleanup from throwing or changing the exit code.
    std::filesystem::remove_all(dir, ignored);
    return code;
}
