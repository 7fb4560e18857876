// The whole processing job of a one-hour, 60 Hz, ~280-channel .ibt file —
// parse, lap split, analysis and store — into a fresh database each
// iteration; only the job is timed, not opening the database. Before the
// timing, one job runs in a child process for its peak resident set, next to
// a child that only opens a database, so the job's own memory can be set
// against the bytes of the parsed samples. The file is generated once per run
// in the system temp folder and removed afterwards.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "support/hour_recording.hpp"
#include "files/processing_error.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kHertz = zv::test::kHourRecordingHertz;
constexpr std::size_t kLaps = zv::test::kHourRecordingLaps;
constexpr double kLapSeconds = zv::test::kHourRecordingLapSeconds;
constexpr double kHoursOfDriving = kLaps * kLapSeconds / 3600.0;

fs::path g_dir;
fs::path g_file;
std::optional<zv::bench::BenchDatabases> g_databases;

bool write_recording(const fs::path& path) {
    const auto written = zv::test::write_hour_recording(path);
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

// The anchor: the system's own sha256sum reading the same file, as a child
// process, timed from start to exit.
void sha256sum_of_the_file(benchmark::State& state) {
    for (auto _ : state) {
        pid_t pid = 0;
        const std::string file = g_file.string();
        char* const argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.counters["s_per_hour"] = benchmark::Counter(
        kHoursOfDriving, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(sha256sum_of_the_file)->Unit(benchmark::kMillisecond)->UseRealTime();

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
