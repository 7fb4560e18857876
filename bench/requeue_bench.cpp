// The requeue of one uploaded session of 60 laps (four corner rows a lap, an
// engineer report, a programme result) back to waiting, next to SQLite doing
// the same row updates as plain statements in one transaction on the same
// database: same schema, indexes and triggers, same rows. Putting the rows
// back to uploaded between iterations is not timed.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "processing_bench_support.hpp"
#include "storage/uploads/requeue.hpp"

namespace {

// With four corners a lap this makes 240 corner rows; adding 60 laps, the session, the report and
// the result, one requeue changes 303 rows.
constexpr int kLaps = 60;
constexpr int kCornersPerLap = 4;

// Laps, corners, report and result of the session, as the upload left them.
constexpr std::string_view kBackToUploaded =
    "UPDATE sessions SET is_synced = 1, cloud_accepted = 1 WHERE id = 's';"
    "UPDATE laps SET is_synced = 1, sync_error_count = 2, last_sync_error = 'e' WHERE session_id = 's';"
    "UPDATE session_corners SET is_synced = 1 WHERE session_id = 's';"
    "UPDATE engineer_reports SET is_synced = 1 WHERE session_id = 's';"
    "UPDATE program_results SET is_synced = 1 WHERE session_id = 's';";

// The requeue's row updates as one batch of plain statements.
constexpr const char* kPlainRequeue =
    "BEGIN;"
    "UPDATE sessions SET is_synced = 0, cloud_accepted = 0 WHERE id = 's' AND is_synced = 1;"
    "UPDATE laps SET is_synced = 0, sync_error_count = 0, last_sync_error = NULL WHERE session_id = 's' AND "
    "is_synced = 1;"
    "UPDATE laps SET sync_error_count = 0, last_sync_error = NULL WHERE session_id = 's' AND is_synced = 0 AND "
    "COALESCE(sync_error_count, 0) > 0;"
    "UPDATE session_corners SET is_synced = 0 WHERE session_id = 's' AND is_synced = 1;"
    "UPDATE engineer_reports SET is_synced = 0 WHERE session_id = 's' AND is_synced = 1;"
    "UPDATE program_results SET is_synced = 0 WHERE session_id = 's' AND is_synced = 1;"
    "COMMIT;";

// Ends the whole process on a failed setup statement, since timings on a half-filled database
// would mean nothing.
void must(const zv::storage::Result<void>& done) {
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        std::abort();
    }
}

// Inserts the session before the rows that refer to it, and leaves the sync columns unset:
// `kBackToUploaded` gives them their values before each timed requeue.
void seed(zv::storage::Connection& c) {
    must(c.execute_batch(
        "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
        "owner_environment) VALUES ('s', 'Spa', 'GT3', 'Practice', '2025-03-01T14:00:00+00:00', "
        "'2025-03-01T15:00:00+00:00', 'user-a', 'production');"
        "INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, created_at, "
        "updated_at) VALUES ('report', 's', 1, 'r', '{}', 'x', 'x');"
        "INSERT INTO program_results (id, session_id, live_session_id, sim, opened_at, closed_at, stint_index, "
        "attempt, run, origin, outcome, plan_json, outcome_json, created_at, updated_at) VALUES ('result', 's', "
        "'live', 'iracing', 'x', 'x', 1, 1, 1, 'preset', 'perfect', '{}', '{}', 'x', 'x');"));
    for (int lap = 1; lap <= kLaps; ++lap) {
        const std::string id = "lap-" + std::to_string(lap);
        auto inserted = c.execute(
            "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
            "VALUES (?1, 's', ?2, 90000, '{}', '[]', 'x')",
            id, lap);
        // Passes on just the error, wrapped as the `Result<void>` that `must` accepts.
        if (!inserted) must(std::unexpected(inserted.error()));
        // Corner ids extend the lap id, from "lap-1-c0" to "lap-60-c3", so they stay unique across
        // laps.
        for (int corner = 0; corner < kCornersPerLap; ++corner) {
            auto row = c.execute(
                "INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, "
                "end_dist, created_at) VALUES (?1, 's', ?2, ?3, 'medium', 0.1, 0.2, 'x')",
                id + "-c" + std::to_string(corner), id, corner);
            if (!row) must(std::unexpected(row.error()));
        }
    }
}

// Shared body of both benchmarks, so seeding, reset and counting are the same and only the timed
// call differs. The callable takes the connection and returns true when the requeue succeeded.
template <class Requeue>
void run(benchmark::State& state, Requeue requeue) {
    zv::bench::BenchDatabases databases(zv::bench::scratch_folder("requeue_bench"));
    auto database = databases.fresh();
    if (!database) {
        state.SkipWithError(database.error().c_str());
        return;
    }
    auto lock = database->lock();
    seed(*lock);
    for (auto _ : state) {
        // A requeue leaves the rows waiting, and the plain updates look for rows marked uploaded,
        // so without this reset every later iteration would find nothing to change. The reset also
        // puts back an error count of 2 and an error text, which gives the requeue something to
        // clear.
        state.PauseTiming();
        must(lock->execute_batch(kBackToUploaded));
        state.ResumeTiming();
        if (!requeue(*lock)) {
            state.SkipWithError("the requeue failed");
            break;
        }
    }
    // The rate divides by elapsed time: 100 iterations are 6,000 laps, and over half a second that
    // shows as 12,000 laps per second.
    state.counters["laps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kLaps, benchmark::Counter::kIsRate);
    databases.remove_last();
}

void requeue_session_upload(benchmark::State& state) {
    // An error and a returned false both become false here, so either one stops the benchmark.
    run(state, [](zv::storage::Connection& c) { return zv::storage::requeue_session_upload(c, "s").value_or(false); });
}

void plain_statements(benchmark::State& state) {
    run(state, [](zv::storage::Connection& c) {
        // One call runs the whole batch from BEGIN to COMMIT and stops at the first statement that
        // fails. SQLite prepares every statement from its text each time, so that cost is part of
        // the figure. The second lap update matches no rows here, as the first has already cleared
        // the error counts.
        return sqlite3_exec(c.handle(), kPlainRequeue, nullptr, nullptr, nullptr) == SQLITE_OK;
    });
}

}  // namespace

// Wall-clock time includes waiting for the disk, which CPU time would leave out; both benchmarks
// use it so that they compare.
BENCHMARK(requeue_session_upload)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(plain_statements)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
