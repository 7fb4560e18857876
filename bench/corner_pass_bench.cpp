// The corner snapshot requeue pass over 10,000 acknowledged laps of one
// session (four corners each), next to SQLite doing the same row updates as
// plain statements: one UPDATE per generation (new id, state, binding,
// time) in one transaction on the same connection. Seeding the laps and
// putting the generations back to "acked" between runs are not timed.
//
// The argument is the number of samples in each lap's stored blob: 0 (an
// empty array: the pass's own work) and 600 (ten seconds at 60 Hz; a whole
// lap holds about ten times as many, and its decode grows with it).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "processing_bench_support.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/uploads/corner_snapshot_passes.hpp"
#include "storage/recordings/sample_blob.hpp"

namespace {

using zv::storage::Connection;
using zv::storage::Transaction;

constexpr int kLaps = 10'000;
constexpr int kCornersPerLap = 4;
constexpr std::string_view kNow = "2025-02-01T00:00:00+00:00";

// Builds the JSON array text sample by sample and gzips it. With 0 samples the loop never runs, so
// the text is "[]" and the division by `samples` is never reached. With 600, sample 300 sits at
// 105 s and half way round the lap.
std::vector<std::uint8_t> sample_blob(int samples) {
    std::string text = "[";
    for (int i = 0; i < samples; ++i) {
        zv::telemetry::LapSample s;
        s.session_time = 100.0 + i / 60.0;
        s.lap_dist_pct = static_cast<float>(i) / static_cast<float>(samples);
        s.speed = 40.0F + static_cast<float>(i % 50);
        // Brake and throttle exclude each other: the first 20 of every 120 samples brake, so at 60
        // Hz a third of a second in every two. Sample 130 gives 130 % 120 = 10 and brakes.
        s.brake = (i % 120) < 20 ? 0.8F : 0.0F;
        s.throttle = (i % 120) < 20 ? 0.0F : 1.0F;
        s.gear = 3 + i % 3;
        s.rpm = 6'000.0F + static_cast<float>(i % 700);
        if (i > 0) text += ',';
        // The 100.0 is the base used for `session_time` above, so the two have to change together.
        zv::telemetry::serialize_compressed_telemetry_sample(zv::storage::compress_lap_sample(s, 100.0), text);
    }
    text += ']';
    return *zv::storage::gzip_bytes(text);
}

// Works for any result that tests as a bool and carries an `error().text()`. Reporting the error
// does not leave a running `for (auto _ : state)` loop, so a caller has to return on false.
bool ok(benchmark::State& state, const auto& result) {
    if (result) return true;
    state.SkipWithError(result.error().text().c_str());
    return false;
}

// One database per blob size, seeded once and kept for every run.
struct SeededPass {
    zv::storage::LocalDatabase database;
    std::vector<std::string> lap_ids;
};

// Runs of the same size share one database and so see the rows an earlier benchmark left behind. A
// failed seeding stores nothing in the map, and the next call starts again with a fresh database.
SeededPass* seeded(benchmark::State& state, int samples) {
    static zv::bench::BenchDatabases databases(zv::bench::scratch_folder("corner_pass_bench"));
    // Declared after `databases`, so it is destroyed first and the kept databases go while their
    // provider still exists. A std::map keeps its elements in place, so a pointer handed out
    // earlier survives the seeding of another size.
    static std::map<int, SeededPass> by_size;
    if (auto found = by_size.find(samples); found != by_size.end()) return &found->second;

    auto database = databases.fresh();
    if (!database) {
        state.SkipWithError(database.error().c_str());
        return nullptr;
    }
    SeededPass seed{std::move(*database), {}};
    auto lock = seed.database.lock();
    Connection& c = *lock;
    const std::vector<std::uint8_t> blob = sample_blob(samples);
    const std::string session = zv::core::new_uuid_v4().to_string();
    // One transaction holds the session and all 10,000 laps, which saves a commit per row.
    auto tx = Transaction::begin(c, Transaction::Mode::immediate);
    if (!ok(state, tx)) return nullptr;
    if (!ok(state, c.execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                             "sim) VALUES (?1, 'Spa', 'GT3', 'Practice', 'x', 'x', 'iracing')",
                             session))) {
        return nullptr;
    }
    for (int i = 0; i < kLaps; ++i) {
        std::string lap = zv::core::new_uuid_v4().to_string();
        if (!ok(state, c.execute("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                                 "created_at, telemetry_blob, analysis_version) VALUES (?1, ?2, ?3, 90000, '{}', "
                                 "'[]', 'x', ?4, 7)",
                                 lap, session, i + 1, zv::storage::Blob(blob)))) {
            return nullptr;
        }
        // The corners leave gaps between them: corner 0 spans 0.0 to 0.1, corner 3 spans 0.6 to
        // 0.7.
        for (int corner = 0; corner < kCornersPerLap; ++corner) {
            if (!ok(state, c.execute("INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, "
                                     "start_dist, end_dist, apex_speed, created_at) VALUES (?1, ?2, ?3, ?4, "
                                     "'medium', ?5, ?6, 31.5, 'x')",
                                     zv::core::new_uuid_v4().to_string(), session, lap, corner, 0.2 * corner,
                                     0.2 * corner + 0.1))) {
                return nullptr;
            }
        }
        // Sealed once the lap and its four corners are stored, and before the id is moved into
        // `lap_ids`, after which `lap` no longer holds it.
        if (!ok(state, zv::storage::seal_corner_snapshot(c, lap, kNow))) return nullptr;
        seed.lap_ids.push_back(std::move(lap));
    }
    if (!ok(state, tx->commit())) return nullptr;
    return &by_size.emplace(samples, std::move(seed)).first->second;
}

// Changes the state alone: generation ids and times stay as the last run left them. Without it a
// second run of the plain updates would match no row, since they ask for state 'acked'. Called
// outside an explicit transaction, it commits by itself before the timed BEGIN.
bool acknowledge_all(benchmark::State& state, Connection& c) {
    return ok(state, c.execute_batch("UPDATE corner_snapshots SET state = 'acked'"));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `body(connection)` in one committed BEGIN IMMEDIATE transaction per
// run, after putting every generation back to "acked" (untimed).
template <class Body>
void time_acknowledged_runs(benchmark::State& state, SeededPass& seed, Body body) {
    // Held across all runs, so taking the lock is never part of a measured time.
    auto lock = seed.database.lock();
    for (auto _ : state) {
        if (!acknowledge_all(state, *lock)) return;
        const auto start = std::chrono::steady_clock::now();
        auto tx = Transaction::begin(*lock, Transaction::Mode::immediate);
        // Beginning and committing both fall inside the measured span. A body that returns false
        // must already have reported its error, because nothing is added here and the commit is
        // not tried.
        if (!ok(state, tx) || !body(*lock) || !ok(state, tx->commit())) return;
        state.SetIterationTime(seconds_since(start));
    }
}

void requeue_pass(benchmark::State& state) {
    SeededPass* seed = seeded(state, static_cast<int>(state.range(0)));
    if (seed == nullptr) return;
    time_acknowledged_runs(state, *seed, [&](Connection& c) {
        auto skipped = zv::storage::requeue_acked_corner_snapshots(c, kNow);
        if (!ok(state, skipped)) return false;
        // A skipped lap means less work than the figure claims, so the run ends as an error and
        // not as a fast time.
        if (!skipped->empty()) state.SkipWithError("a lap was skipped");
        return skipped->empty();
    });
    // The rate divides by the manual times added up: 5 runs of 10,000 laps in 2 s altogether give
    // 25,000 laps per second.
    state.counters["laps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kLaps, benchmark::Counter::kIsRate);
}

// sqlite3_exec and sqlite3_prepare_v2 succeed with SQLITE_OK, a finished sqlite3_step with
// SQLITE_DONE. The message belongs to the connection's latest call, so check each result before
// making another.
bool sqlite_ok(benchmark::State& state, sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    state.SkipWithError(sqlite3_errmsg(db));
    return false;
}

// The pass's row updates, and nothing else, as plain statements.
void plain_updates(benchmark::State& state) {
    // The UPDATE never touches the lap's blob, so the empty size is enough, and its database is
    // shared with `requeue_pass` at argument 0.
    SeededPass* seed = seeded(state, 0);
    if (seed == nullptr) return;
    auto lock = seed->database.lock();
    sqlite3* db = lock->handle();
    for (auto _ : state) {
        if (!acknowledge_all(state, *lock)) return;
        const auto start = std::chrono::steady_clock::now();
        if (!sqlite_ok(state, db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr))) return;
        // Prepared once per run inside the measured span, then bound anew for each lap.
        sqlite3_stmt* update = nullptr;
        if (!sqlite_ok(state, db,
                       sqlite3_prepare_v2(db,
                                          "UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', "
                                          "expected_generation_id = NULL, expected_head_bound = 0, updated_at = ?2 "
                                          "WHERE lap_id = ?3 AND state = 'acked'",
                                          -1, &update, nullptr))) {
            return;
        }
        bool done = true;
        for (const std::string& lap : seed->lap_ids) {
            const std::string generation = zv::core::new_uuid_v4().to_string();
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so each text has to
            // outlive the step; `generation` lives until the end of the loop body.
            sqlite3_bind_text(update, 1, generation.data(), static_cast<int>(generation.size()), SQLITE_STATIC);
            sqlite3_bind_text(update, 2, kNow.data(), static_cast<int>(kNow.size()), SQLITE_STATIC);
            sqlite3_bind_text(update, 3, lap.data(), static_cast<int>(lap.size()), SQLITE_STATIC);
            // The step stands left of `&&`, so it runs for every lap even after a failure, while
            // `done` stays false once it has become so.
            done = sqlite_ok(state, db, sqlite3_step(update)) && done;
            // Bindings are refused on a stepped statement until it is reset.
            sqlite3_reset(update);
        }
        // Comes before the check of `done`, so the statement is released on the failing path too.
        sqlite3_finalize(update);
        if (!done || !sqlite_ok(state, db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr))) return;
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["laps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kLaps, benchmark::Counter::kIsRate);
}

// Where the pass's time goes beyond the row updates: the payload rebuild of
// every lap (the reads of its lap, session and corner rows, the blob's
// decode and digests, the JSON texts), read-only.
void rebuild_only(benchmark::State& state) {
    SeededPass* seed = seeded(state, static_cast<int>(state.range(0)));
    if (seed == nullptr) return;
    auto lock = seed->database.lock();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // One transaction around all the reads gives every lap the same view of the database and
        // saves opening a read transaction per statement.
        auto tx = Transaction::begin(*lock);
        if (!ok(state, tx)) return;
        for (const std::string& lap : seed->lap_ids) {
            // Only success is checked; the loaded and rebuilt values are dropped. No state
            // changes, so nothing is acknowledged between runs.
            if (!ok(state, zv::storage::load_corner_snapshot(*lock, lap)) ||
                !ok(state, zv::storage::build_corner_snapshot(*lock, lap))) {
                return;
            }
        }
        if (!ok(state, tx->commit())) return;
        state.SetIterationTime(seconds_since(start));
    }
}

// The plain updates again, each in the pass's savepoint.
void plain_updates_in_savepoints(benchmark::State& state) {
    SeededPass* seed = seeded(state, 0);
    if (seed == nullptr) return;
    time_acknowledged_runs(state, *seed, [&](Connection& c) {
        for (const std::string& lap : seed->lap_ids) {
            // A savepoint inside an open transaction commits nothing on RELEASE; the outer commit
            // does. Each lap costs three statements, 30,000 a run. These go through `Connection`,
            // not a statement prepared here, so the gap to `plain_updates` is not purely the
            // savepoints' cost.
            if (!ok(state, c.execute_batch("SAVEPOINT corner_snapshot_lap")) ||
                !ok(state, c.execute("UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', "
                                     "expected_generation_id = NULL, expected_head_bound = 0, updated_at = ?2 "
                                     "WHERE lap_id = ?3 AND state = 'acked'",
                                     zv::core::new_uuid_v4().to_string(), kNow, lap)) ||
                !ok(state, c.execute_batch("RELEASE corner_snapshot_lap"))) {
                return false;
            }
        }
        return true;
    });
}

// With manual time only what SetIterationTime receives is reported, so a benchmark that leaves it
// out of a run would show too little. The argument arrives as `state.range(0)`, and whichever
// benchmark first asks for a size seeds it.
BENCHMARK(requeue_pass)->Arg(0)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(plain_updates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(plain_updates_in_savepoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(rebuild_only)->Arg(0)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the log setting is made before anything else
// runs.
int main(int argc, char** argv) {
    zv::bench::log_errors_only();
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows; any left over ends the program with 1 before a
    // database is seeded.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
