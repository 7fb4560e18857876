// Reading and storing a generated one-hour Le Mans Ultimate telemetry file
// (40 laps of 90 s on the 100 Hz master clock, every channel the game
// records), next to a plain DuckDB "SELECT *" of the same channel tables in
// the same run. `processing_job` is the whole road of one file — admission,
// private copy and digest, read, lap split, analysis, preparation and the
// stores — into a fresh database each iteration; `plain_select` opens the
// file read-only and materialises every channel table. Two parts of the job
// are also timed alone: `read_only`, the job's road up to its lap split, and
// `lap_preparation`, the laps' sample text, gzip and digests of the session
// the job stores, on the calling thread alone (helpers:0) and with helper
// tasks on the runtime's blocking pool as the job runs it (helpers:1).
// Before the timing, the job and the plain read each run once in a child
// process for its peak resident set, next to a child that only opens a
// database. The file is generated once per run in
// the system temp folder and removed afterwards.

#include <benchmark/benchmark.h>
#include <duckdb.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "lmu/analysis_step.hpp"
#include "lmu/assembly_step.hpp"
#include "lmu/processing_job.hpp"
#include "processing_bench_support.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "support/lmu_writer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLaps = 40;
constexpr double kLapSeconds = 90.0;  // 40 laps of 90 s: one hour of driving
constexpr double kHoursOfDriving = kLaps * kLapSeconds / 3600.0;

fs::path g_dir;
fs::path g_file;
std::vector<std::string> g_tables;  // every channel table of the file
std::optional<zv::bench::BenchDatabases> g_databases;

std::expected<zv::lmu::LmuProcessResult, std::string> run_job(zv::core::async::Runtime& runtime,
                                                              zv::storage::LocalDatabase database) {
    zv::lmu::LmuProcessingContext context{std::move(database), runtime.blocking_executor()};
    auto job = [](zv::lmu::LmuProcessingContext context) -> zv::core::async::Task<
                                                             std::expected<zv::lmu::LmuProcessResult, std::string>> {
        auto loaded = co_await zv::lmu::load_lmu_file(context, g_file);
        if (!loaded) co_return std::unexpected(zv::lmu::error_message(loaded.error()));
        auto stored = co_await zv::lmu::run_lmu_processing_job(context, std::move(*loaded), std::nullopt);
        if (!stored) co_return std::unexpected(zv::lmu::error_message(stored.error()));
        co_return std::move(*stored);
    };
    return asio::co_spawn(runtime.executor(), job(std::move(context)), asio::use_future).get();
}

std::expected<zv::lmu::LmuParsedFile, std::string> load_only(zv::core::async::Runtime& runtime,
                                                             zv::storage::LocalDatabase database) {
    zv::lmu::LmuProcessingContext context{std::move(database), runtime.blocking_executor()};
    auto job = [](zv::lmu::LmuProcessingContext context)
        -> zv::core::async::Task<std::expected<zv::lmu::LmuParsedFile, std::string>> {
        auto loaded = co_await zv::lmu::load_lmu_file(context, g_file);
        if (!loaded) co_return std::unexpected(zv::lmu::error_message(loaded.error()));
        co_return std::move(*loaded);
    };
    return asio::co_spawn(runtime.executor(), job(std::move(context)), asio::use_future).get();
}

// The session the job stores for the file into an empty database, as its
// analysis and assembly make it; built once, at first use, so that no
// measuring child starts with its samples resident.
std::optional<zv::telemetry::ProcessedSession> g_session;

std::expected<void, std::string> make_session() {
    if (g_session) return {};
    zv::core::async::Runtime runtime;
    auto database = g_databases->fresh();
    if (!database) return std::unexpected(database.error());
    auto parsed = load_only(runtime, std::move(*database));
    g_databases->remove_last();
    if (!parsed) return std::unexpected(parsed.error());
    auto selected = zv::lmu::select_lmu_laps(parsed->laps, parsed->track_length_m);
    if (!selected) return std::unexpected(zv::lmu::error_message(selected.error()));
    auto kept = zv::lmu::keep_storable_laps(parsed->laps, std::move(*selected), std::nullopt);
    if (!kept) return std::unexpected(zv::lmu::error_message(kept.error()));
    auto analysis = zv::lmu::analyse_lmu_laps(parsed->laps, *kept, parsed->header.track_length_km);
    g_session = zv::lmu::assemble_lmu_session(std::move(*parsed), *kept, std::move(analysis), std::nullopt,
                                              std::nullopt)
                    .session;
    return {};
}

// Every channel table read whole by the engine itself; the rows read.
std::expected<std::uint64_t, std::string> plain_select_all() {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) return std::unexpected("config");
    duckdb_set_config(config, "access_mode", "READ_ONLY");
    duckdb_database database = nullptr;
    char* error = nullptr;
    const duckdb_state opened = duckdb_open_ext(g_file.c_str(), &database, config, &error);
    duckdb_destroy_config(&config);
    if (opened == DuckDBError) {
        std::string text = error != nullptr ? error : "open failed";
        duckdb_free(error);
        return std::unexpected(text);
    }
    duckdb_connection connection = nullptr;
    if (duckdb_connect(database, &connection) == DuckDBError) {
        duckdb_close(&database);
        return std::unexpected("connect failed");
    }
    std::uint64_t rows = 0;
    std::string failure;
    for (const std::string& table : g_tables) {
        duckdb_result result;
        if (duckdb_query(connection, ("SELECT * FROM \"" + table + "\"").c_str(), &result) == DuckDBError) {
            failure = duckdb_result_error(&result);
            duckdb_destroy_result(&result);
            break;
        }
        while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
            rows += duckdb_data_chunk_get_size(chunk);
            duckdb_destroy_data_chunk(&chunk);
        }
        duckdb_destroy_result(&result);
    }
    duckdb_disconnect(&connection);
    duckdb_close(&database);
    if (!failure.empty()) return std::unexpected(failure);
    return rows;
}

void processing_job(benchmark::State& state) {
    std::size_t laps = 0;
    zv::bench::time_processing_job(state, *g_databases, kHoursOfDriving, run_job,
                                   [&](const zv::lmu::LmuProcessResult& outcome) { laps = outcome.laps_processed; });
    state.counters["laps"] = static_cast<double>(laps);
}
// The job's work runs on the runtime's threads, so only wall time means anything.
BENCHMARK(processing_job)->Unit(benchmark::kMillisecond)->UseRealTime();

void read_only(benchmark::State& state) {
    std::size_t laps = 0;
    zv::bench::time_processing_job(state, *g_databases, kHoursOfDriving, load_only,
                                   [&](const zv::lmu::LmuParsedFile& parsed) { laps = parsed.laps.samples.size(); });
    state.counters["laps"] = static_cast<double>(laps);
}
BENCHMARK(read_only)->Unit(benchmark::kMillisecond)->UseRealTime();

void lap_preparation(benchmark::State& state) {
    if (auto made = make_session(); !made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    zv::core::async::Runtime runtime;
    std::optional<zv::core::async::Executor> helpers;
    if (state.range(0) != 0) helpers = runtime.blocking_executor();
    std::size_t laps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        zv::telemetry::ProcessedSession session = *g_session;
        state.ResumeTiming();
        auto prepared = zv::storage::prepare_processed_session(std::move(session), helpers);
        state.PauseTiming();
        if (!prepared) {
            state.SkipWithError(prepared.error().text().c_str());
            break;
        }
        laps = prepared->laps.size();
        prepared = {};
        state.ResumeTiming();
    }
    state.counters["laps"] = static_cast<double>(laps);
    state.counters["s_per_hour"] =
        benchmark::Counter(kHoursOfDriving, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The helpers work on the runtime's threads, so only wall time means anything.
BENCHMARK(lap_preparation)->ArgName("helpers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void plain_select(benchmark::State& state) {
    std::uint64_t rows = 0;
    for (auto _ : state) {
        const auto read = plain_select_all();
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        rows = *read;
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["s_per_hour"] =
        benchmark::Counter(kHoursOfDriving, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(plain_select)->Unit(benchmark::kMillisecond)->UseRealTime();

bool report_peak_memory() {
    const auto baseline = zv::bench::child_peak_kib([] {
        zv::core::async::Runtime runtime;
        return g_databases->fresh().has_value();
    });
    const auto select = zv::bench::child_peak_kib([] { return plain_select_all().has_value(); });
    const auto job = zv::bench::child_peak_kib([] {
        zv::core::async::Runtime runtime;
        auto database = g_databases->fresh();
        if (!database) return false;
        const auto outcome = run_job(runtime, std::move(*database));
        if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return outcome.has_value();
    });
    if (!baseline || !select || !job) {
        std::fprintf(stderr, "a measuring child failed\n");
        return false;
    }
    std::fprintf(stderr,
                 "peak RSS, child only opening a database: %.1f MiB\n"
                 "peak RSS, child running the plain SELECT *: %.1f MiB\n"
                 "peak RSS, child running one job: %.1f MiB\n",
                 static_cast<double>(*baseline) / 1024.0, static_cast<double>(*select) / 1024.0,
                 static_cast<double>(*job) / 1024.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zv::bench::log_errors_only();
    g_dir = zv::bench::scratch_folder("lmu_processing_bench");
    g_databases.emplace(g_dir);
    g_file = g_dir / "Bench Ring_Practice_2025-06-14 16-00-00.duckdb";

    const zv::test::LmuSessionPlan plan = zv::test::timed_laps(kLaps, kLapSeconds);
    // The generated channels are dropped before any child is forked, so that
    // no child starts with them resident.
    std::expected<void, std::string> written;
    {
        const zv::test::LmuFile file = zv::test::make_lmu_session(plan);
        for (const auto& [name, values] : file.values) g_tables.push_back(name);
        if (file.wheel_speed) g_tables.emplace_back("Wheel Speed");
        for (const auto& [name, events] : file.events) g_tables.push_back(name);
        written = zv::test::write_lmu_file(g_file, file);
    }
    int code = 1;
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
    } else {
        std::fprintf(stderr, "generated %s: %llu bytes, %zu ticks, %zu channel tables\n", g_file.c_str(),
                     static_cast<unsigned long long>(fs::file_size(g_file)), zv::test::lmu_session_ticks(plan),
                     g_tables.size());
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
