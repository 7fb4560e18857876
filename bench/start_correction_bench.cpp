// The one-off correction of stored session starts on an upgraded history: a
// database left by an earlier version (schema 37) holding 100,000 iRacing
// sessions of three laps each, every one stored with the start its file's
// name gave, its file row linked both ways (as the link backfill leaves them)
// and the correction never run. Most files are gone since; 19 are still there
// and their headers hold another start, so the correction applies one last
// batch (fewer than a full one: no pause) before it records its completion.
//
// Each iteration starts the real program (--headless) on a fresh copy of that
// database, waits for "Application setup complete", then asks for the History
// page of 50 (`get_session_history_paginated`) back to back until the
// correction's completion shows in the database (the bench's own connection
// looks every 20 ms), and ten times more after it. Its time is the stretch
// from the setup line to the completion. A second case lets the correction
// run alone, asking for no page, for its own time. Counters:
// - first_page_ms: the first page, asked for right after the setup line;
// - page_median_ms, page_max_ms: the pages answered while the correction ran;
// - idle_page_ms: the median page after it ended; page_max_ms less this bounds
//   the longest hold of the database lock from outside;
// - contention_warnings: the program's warnings of a long lock hold by the
//   correction (a hold of 50 ms or more, where the program reports them);
// - corrected: the sessions whose start the run changed (19 expected).
//
// ZV_BENCH_PROGRAM names another build of the program for a before and after;
// ZV_START_CORRECTION_BENCH_DIR keeps the seeded database between runs.

#include <benchmark/benchmark.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "headless_program.hpp"
#include "storage/connection.hpp"
#include "storage/internal/migrations.hpp"
#include "storage/open.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSessions = 100'000;
constexpr int kLapsPerSession = 3;
constexpr int kSeedSchemaVersion = 37;
// Every 5,000th session keeps its file, up to 19 of them.
constexpr int kKeptFileEvery = 5'000;
constexpr int kKeptFiles = 19;
constexpr std::int64_t kHeaderEarlierSeconds = 3;

fs::path g_root;

fs::path seed_file() { return g_root / "seed.db"; }
fs::path telemetry_folder() { return g_root / "telemetry"; }

// Session n started n hours after 2010-01-01 00:00 UTC; its file is named
// after that time as iRacing names its files.
std::chrono::sys_seconds start_of(int n) {
    return std::chrono::sys_days{std::chrono::year{2010} / 1 / 1} + std::chrono::hours(n);
}

std::string rfc3339(std::chrono::sys_seconds t) { return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", t); }

fs::path file_of(int n) {
    return telemetry_folder() / fmt::format("track{} {:%Y-%m-%d %H-%M-%S}.ibt", n % 1000, start_of(n));
}

bool write_header_file(const fs::path& path, std::int64_t start_seconds) {
    std::vector<char> bytes(144, 0);
    std::memcpy(bytes.data() + 112, &start_seconds, sizeof start_seconds);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool seed() {
    fs::create_directories(telemetry_folder());
    auto opened = zv::storage::Connection::open(seed_file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return false;
    zv::storage::Connection& c = *opened;
    if (!c.execute_batch("PRAGMA synchronous=OFF") || !zv::storage::migrate_schema_to(c, kSeedSchemaVersion)) {
        return false;
    }
    auto tx = zv::storage::Transaction::begin(c);
    if (!tx) return false;
    if (!c.execute("INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (1, ?1, ?1)",
                   std::string("2021-06-01T00:00:00+00:00"))) {
        return false;
    }
    int kept = 0;
    for (int n = 0; n < kSessions; ++n) {
        const std::string session = zv::core::new_uuid_v4().to_string();
        const std::string file = zv::core::new_uuid_v4().to_string();
        const std::string started = rfc3339(start_of(n));
        const fs::path path = file_of(n);
        if (!c.execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim, "
                       "total_laps, is_synced) VALUES (?1, ?2, 'GT3', 'Practice', ?3, ?3, 'iracing', ?4, 1)",
                       session, "Track " + std::to_string(n % 1000), started, std::int64_t{kLapsPerSession}) ||
            !c.execute("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
                       "discovered_at, created_at, updated_at, session_id) VALUES (?1, ?2, ?3, 144, ?4, 'ready', ?4, "
                       "?4, ?4, ?5)",
                       file, path.string(), path.filename().string(), started, session) ||
            !c.execute("INSERT INTO source_file_sessions (file_kind, file_id, session_id) VALUES ('ibt', ?1, ?2)", file,
                       session)) {
            return false;
        }
        for (int l = 0; l < kLapsPerSession; ++l) {
            if (!c.execute("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                           "created_at, is_synced) VALUES (?1, ?2, ?3, 90000, '{}', '[]', ?4, 1)",
                           zv::core::new_uuid_v4().to_string(), session, l + 1, started)) {
                return false;
            }
        }
        if (n % kKeptFileEvery == 0 && kept < kKeptFiles) {
            ++kept;
            const std::int64_t header = start_of(n).time_since_epoch().count() - kHeaderEarlierSeconds;
            if (!write_header_file(path, header)) return false;
        }
    }
    return tx->commit().has_value();
}

// A read-only look at the running program's database.
class Watcher {
public:
    explicit Watcher(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        if (db_ != nullptr) sqlite3_busy_timeout(db_, 1000);
    }
    ~Watcher() { sqlite3_close(db_); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    long long number(const char* sql) const {
        sqlite3_stmt* stmt = nullptr;
        long long value = -1;
        if (db_ != nullptr && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

bool log_has(const fs::path& log, std::string_view text) {
    std::ifstream in(log);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

long long count_in_log(const fs::path& log, std::string_view text) {
    std::ifstream in(log);
    std::string line;
    long long n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// range(0): 1 when the History page is asked for meanwhile, 0 when the
// correction runs alone (the completion is still looked for every 20 ms).
void BM_StartCorrection(benchmark::State& state) {
    const bool asking_pages = state.range(0) != 0;
    const double cap = zv::bench::watched_seconds("ZV_START_CORRECTION_BENCH_CAP", 1200.0);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path home = g_root / "run";
        fs::remove_all(home);
        const fs::path folder = home / "data" / "com.zarnel.vodeviv";
        fs::create_directories(folder);
        fs::create_directories(home / "run");
        fs::copy_file(seed_file(), folder / zv::storage::kDatabaseFileName);
        const fs::path log = home / "err.log";
        zv::bench::Headless program(home, {{"TZ", "UTC"}}, zv::bench::Launch{.args = {"--headless"}, .err = log});
        const auto spawned = Clock::now();
        while (!log_has(log, "Application setup complete") && Clock::now() - spawned < 120s) {
            std::this_thread::sleep_for(5ms);
        }
        const auto setup = Clock::now();
        state.ResumeTiming();

        Watcher watcher(folder / zv::storage::kDatabaseFileName);
        const auto done = [&watcher] {
            return watcher.number("SELECT start_backfill_done_at IS NOT NULL FROM ibt_settings WHERE id = 1") == 1;
        };
        std::vector<double> during;
        std::vector<double> after;
        int id = 0;
        bool failed = false;
        auto looked = Clock::now();
        std::optional<Clock::time_point> finished;
        while (!asking_pages && !finished && Clock::now() - setup < std::chrono::duration<double>(cap)) {
            std::this_thread::sleep_for(20ms);
            if (done()) finished = Clock::now();
        }
        while (asking_pages && after.size() < 10 && Clock::now() - setup < std::chrono::duration<double>(cap)) {
            const std::string command = fmt::format(
                R"({{"id":{},"cmd":"get_session_history_paginated","args":{{"limit":50,"offset":0}}}})", ++id);
            const auto asked = Clock::now();
            const auto reply = program.call(id, command);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            if (!reply || reply->find("\"total\":" + std::to_string(kSessions)) == std::string::npos) {
                failed = true;
                break;
            }
            (finished ? after : during).push_back(ms);
            if (!finished && Clock::now() - looked >= 20ms) {
                looked = Clock::now();
                if (done()) finished = Clock::now();
            }
        }
        if (failed || !finished) {
            state.SkipWithError(failed ? "unexpected history page" : "the correction did not finish in time");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*finished - setup).count());
        if (asking_pages) {
            state.counters["first_page_ms"] = during.empty() ? -1 : during.front();
            state.counters["page_median_ms"] = median(during);
            state.counters["page_max_ms"] = during.empty() ? -1 : *std::max_element(during.begin(), during.end());
            state.counters["pages_during"] = static_cast<double>(during.size());
            state.counters["idle_page_ms"] = median(after);
        }
        state.counters["contention_warnings"] =
            static_cast<double>(count_in_log(log, "command=\"session start correction\""));
        state.counters["corrected"] = static_cast<double>(watcher.number(
            "SELECT count(*) FROM sessions WHERE substr(started_at, 18, 2) = '57'"));
        state.counters["setup_s"] = std::chrono::duration<double>(setup - spawned).count();
    }
}
BENCHMARK(BM_StartCorrection)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* kept = std::getenv("ZV_START_CORRECTION_BENCH_DIR");
    g_root = kept != nullptr ? fs::path(kept)
                             : fs::temp_directory_path() / ("start_correction_bench_" + std::to_string(::getpid()));
    bool ready = fs::exists(seed_file());
    if (!ready) {
        fs::remove_all(g_root);
        const auto seeding = Clock::now();
        ready = seed();
        std::fprintf(stderr, "%d sessions written in %.1f s (not timed)\n", kSessions,
                     std::chrono::duration<double>(Clock::now() - seeding).count());
    }
    if (ready) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (kept == nullptr) fs::remove_all(g_root);
    return ready ? 0 : 1;
}
