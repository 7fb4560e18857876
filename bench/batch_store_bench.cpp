// The batch store of a processed one-hour session (40 laps of 6,000 samples,
// 100 s at 60 Hz, each with four braked corners) into a fresh database, next
// to SQLite's ceiling: the same laps and corner rows, with the same blob and
// metadata bytes, as plain INSERTs into one simple table in one transaction
// of a fresh file with the same pragmas. Opening the database, its schema and
// removing it afterwards are not timed; only the store's transaction is.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/telemetry/synthetic_lap.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/open.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "telemetry/corners.hpp"

namespace {

using namespace std::chrono_literals;
using zv::telemetry::LapSample;

constexpr int kLaps = 40;
constexpr double kRate = 60.0;
constexpr double kLapSeconds = 100.0;
constexpr std::string_view kFileId = "file-1";

// One lap: four straight-brake-corner-exit runs of 25 s, with every other
// channel moving so the blob compresses like a recorded one.
std::vector<LapSample> generated_samples(int lap_number) {
    zv::telemetry::testing::SyntheticLap lap(kRate, 5'800.0, (lap_number - 1) * kLapSeconds);
    for (int corner = 0; corner < 4; ++corner) {
        const float side = corner % 2 == 0 ? 1.0F : -1.0F;
        const float apex = 26.0F + 6.0F * static_cast<float>(corner);
        lap.straight(14.0, 70.0F)
            .braking(3.0, 70.0F, apex, 0.85F)
            .corner(5.0, apex, side * 0.35F)
            .straight(3.0, 60.0F);
    }
    std::vector<LapSample> samples = std::move(lap.samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        LapSample& s = samples[i];
        const double t = static_cast<double>(i) / kRate + lap_number * 0.37;
        const double phase = 2.0 * std::numbers::pi * t / 25.0;
        s.speed += static_cast<float>(0.37 * std::sin(t * 7.3));
        s.rpm = static_cast<float>(6'500.0 + 1'800.0 * std::sin(phase * 3.0) + 40.0 * std::sin(t * 11.0));
        s.vert_accel = static_cast<float>(0.4 * std::sin(t * 31.0));
        s.yaw = static_cast<float>(std::fmod(phase, 2.0 * std::numbers::pi) - std::numbers::pi);
        s.pitch = static_cast<float>(0.01 * std::sin(phase));
        s.roll = static_cast<float>(0.02 * std::cos(phase));
        s.latitude = static_cast<float>(50.437 + 0.004 * std::sin(phase / 4.0));
        s.longitude = static_cast<float>(5.971 + 0.006 * std::cos(phase / 4.0));
        s.fuel_level = static_cast<float>(60.0 - (lap_number - 1) * 2.0 - t * 0.02);
        s.lap_valid = true;
        s.abs_active = s.brake > 0.8F && i % 7 == 0;
    }
    return samples;
}

zv::telemetry::ProcessedSession generated_session() {
    const zv::core::WallTime start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h;
    zv::telemetry::ProcessedSession s;
    s.track_name = "Spa";
    s.car_name = "GT3";
    s.session_type = "Practice";
    s.sim = "iracing";
    s.source_file_kind = "ibt";
    s.started_at = start;
    s.ended_at = start + std::chrono::seconds(static_cast<int>(kLaps * kLapSeconds));
    s.source_file_id = std::string(kFileId);
    s.file_ref = zv::telemetry::TelemetryFileRef{zv::core::SimulatorKind::iracing, std::string(kFileId),
                                                 static_cast<std::uint32_t>(kLaps), std::nullopt};
    s.sample_rate_hz = kRate;
    const zv::telemetry::SectorBoundary sectors[] = {{0, 0.0}, {1, 0.34}, {2, 0.67}};
    for (int i = 1; i <= kLaps; ++i) {
        zv::telemetry::ProcessedLap lap;
        lap.lap_number = static_cast<std::uint32_t>(i);
        lap.lap_time_ms = static_cast<std::uint32_t>(kLapSeconds * 1000.0);
        lap.is_valid = true;
        lap.samples = generated_samples(i);
        auto analysis =
            zv::telemetry::compute_corner_and_sector_metrics(lap.samples, kRate, sectors, lap.lap_time_ms, false);
        lap.summary = analysis.summary;
        lap.braking_zones = std::move(analysis.zones);
        lap.corners = std::move(analysis.corners);
        lap.straights = std::move(analysis.straights);
        lap.sector_times = zv::telemetry::LapSectorTimes{std::move(analysis.sector_times)};
        const std::uint64_t first = static_cast<std::uint64_t>(i - 1) * 6'000;
        lap.facts.chronology = zv::telemetry::DivuveddLapChronology{
            1, std::string(64, 'a'), 0, first, first + 6'000, first * 16'667, (first + 6'000) * 16'667};
        lap.facts.track_coverage_pct = 99.5F;
        lap.facts.fuel_used = 2.0F;
        s.laps.push_back(std::move(lap));
    }
    zv::telemetry::SetupSnapshotDivuved setup;
    setup.raw = zv::telemetry::SetupRawText{"CarSetup: {}", 12, zv::telemetry::SetupTextFormat::iracing_setup_yaml};
    setup.sim = "iracing";
    setup.source_run_id = "run-1";
    setup.channel = "ibt";
    setup.captured_at = start;
    s.setup_snapshot = setup;
    return s;
}

// Prepared once: the blobs are the lap preparation's, which runs outside the
// database lock and has its own benchmark.
const zv::storage::PreparedSession& prepared_session() {
    static const zv::storage::PreparedSession prepared = [] {
        auto p = zv::storage::prepare_processed_session(generated_session());
        if (!p) {
            std::fprintf(stderr, "preparation failed: %s\n", p.error().text().c_str());
            std::abort();
        }
        return std::move(*p);
    }();
    return prepared;
}

struct SessionSize {
    std::int64_t laps = 0;
    std::int64_t corner_rows = 0;
    std::int64_t braking_zones = 0;
    std::int64_t blob_bytes = 0;
};

SessionSize session_size() {
    SessionSize size;
    for (const auto& lap : prepared_session().laps) {
        ++size.laps;
        size.corner_rows += static_cast<std::int64_t>(lap.corner_rows.size());
        size.blob_bytes += static_cast<std::int64_t>(lap.blob.gzip.size());
    }
    for (const auto& lap : prepared_session().session.laps) {
        size.braking_zones += static_cast<std::int64_t>(lap.braking_zones.size());
    }
    return size;
}

void report(benchmark::State& state) {
    const SessionSize size = session_size();
    const auto iterations = static_cast<double>(state.iterations());
    using benchmark::Counter;
    state.counters["laps_per_s"] = Counter(iterations * static_cast<double>(size.laps), Counter::kIsRate);
    state.counters["blob_MB_per_s"] = Counter(iterations * static_cast<double>(size.blob_bytes) / 1e6,
                                              Counter::kIsRate);
    state.counters["corner_rows"] = static_cast<double>(size.corner_rows);
    state.counters["braking_zones"] = static_cast<double>(size.braking_zones);
    state.counters["blob_MB"] = static_cast<double>(size.blob_bytes) / 1e6;
}

// A fresh folder under the system temp folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-batch-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void batch_store(benchmark::State& state) {
    for (auto _ : state) {
        ScratchDir dir;
        double elapsed = 0.0;
        {
            auto database = zv::storage::open_local_database(dir.path());
            if (!database) {
                state.SkipWithError(database.error().text().c_str());
                return;
            }
            auto lock = database->lock();
            // The file row the store marks ready, as discovery leaves it.
            auto file_row = lock->execute(
                "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
                "discovered_at, created_at, updated_at) VALUES (?1, '/t/f.ibt', 'f.ibt', 1, 'x', 'processing', "
                "'x', 'x', 'x')",
                kFileId);
            if (!file_row) {
                state.SkipWithError(file_row.error().text().c_str());
                return;
            }
            zv::storage::PreparedSession session = prepared_session();

            const auto start = std::chrono::steady_clock::now();
            auto stored = zv::storage::store_session_batch(*lock, std::move(session));
            elapsed = seconds_since(start);
            if (!stored) {
                state.SkipWithError(stored.error().text().c_str());
                return;
            }
        }
        state.SetIterationTime(elapsed);
    }
    report(state);
}

bool sqlite_ok(benchmark::State& state, sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    state.SkipWithError(sqlite3_errmsg(db));
    return false;
}

// The same rows as plain INSERTs: each lap's blob bytes, then its corner
// rows' metadata, into one table of (integer key, blob).
bool insert_rows(benchmark::State& state, sqlite3* db) {
    if (!sqlite_ok(state, db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr))) return false;
    sqlite3_stmt* insert = nullptr;
    if (!sqlite_ok(state, db, sqlite3_prepare_v2(db, "INSERT INTO rows (body) VALUES (?1)", -1, &insert, nullptr))) {
        return false;
    }
    auto insert_one = [&](const void* bytes, std::size_t size) {
        sqlite3_bind_blob64(insert, 1, bytes, size, SQLITE_STATIC);
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        return sqlite_ok(state, db, rc);
    };
    bool ok = true;
    for (const auto& lap : prepared_session().laps) {
        ok = ok && insert_one(lap.blob.gzip.data(), lap.blob.gzip.size());
        for (const auto& corner : lap.corner_rows) {
            ok = ok && insert_one(corner.metadata_json.data(), corner.metadata_json.size());
        }
    }
    sqlite3_finalize(insert);
    return ok && sqlite_ok(state, db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

void sqlite_ceiling(benchmark::State& state) {
    for (auto _ : state) {
        ScratchDir dir;
        const std::string file = (dir.path() / "ceiling.db").string();
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        bool ok = sqlite_ok(state, db, opened) && sqlite_ok(state, db, sqlite3_busy_timeout(db, 5'000)) &&
                  sqlite_ok(state, db,
                            sqlite3_exec(db,
                                         "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                                         "PRAGMA recursive_triggers=OFF; "
                                         "CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL);",
                                         nullptr, nullptr, nullptr));
        double elapsed = 0.0;
        if (ok) {
            const auto start = std::chrono::steady_clock::now();
            ok = insert_rows(state, db);
            elapsed = seconds_since(start);
        }
        sqlite3_close(db);
        if (!ok) return;
        state.SetIterationTime(elapsed);
    }
    report(state);
}

BENCHMARK(batch_store)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sqlite_ceiling)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
