// Programme results against a database of 2,000 stored sessions (20 car/track
// combinations, one hour each, two hours apart) and 1,000 results, each
// inside one session's span:
// - link_pass: linking all 1,000 unlinked results (the pass that runs before
//   every programme read and upload step);
// - link_pass_nothing_to_link: the same pass once everything is linked;
// - ready_for_upload: one upload page of 50 for the account;
// - write_result: storing one closed run with its evidence restamped.
// Setting up the database is not timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/clock.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "storage/programmes/program_result_links.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/programmes/program_results.hpp"
#include "storage/time_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zv::storage::Connection;

constexpr int kSessions = 2'000;
constexpr int kCombos = 20;
constexpr int kResults = 1'000;

const zv::core::WallTime kBase = *zv::core::parse_rfc3339("2025-01-01T00:00:00Z");

// "prefix" followed by the number (g++ 12 warns falsely on "text" + std::string).
std::string numbered(std::string_view prefix, int n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

std::string at(std::chrono::minutes offset) { return zv::storage::rfc3339_text(kBase + offset); }

void must(benchmark::State& state, const zv::storage::Result<int>& done) {
    if (!done) state.SkipWithError(done.error().text().c_str());
}

// One database for a benchmark, filled once.
class Fixture {
public:
    explicit Fixture(benchmark::State& state) : database_(open(state, dir_)), lock_(database_.lock()) {
        Connection& c = *lock_;
        must(state, c.execute("BEGIN"));
        for (int i = 0; i < kSessions; ++i) {
            const std::string id = numbered("s", 10'000 + i);
            must(state, c.execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, ended_at, "
                                  "created_at, owner_user_id, owner_environment, cloud_accepted) "
                                  "VALUES (?1, ?2, ?3, 'Practice', ?4, ?5, ?4, 'alice', 'prod', 1)",
                                  id, numbered("Track ", i % kCombos), "Car", at(i * 120min),
                                  at(i * 120min + 60min)));
        }
        for (int i = 0; i < kResults; ++i) {
            const int session = (i * 7) % kSessions;
            must(state, c.execute("INSERT INTO program_results (id, live_session_id, sim, car_name, track_name, "
                                  "opened_at, closed_at, stint_index, attempt, run, origin, outcome, close_reason, "
                                  "plan_json, outcome_json, created_at, updated_at) VALUES (?1, ?2, 'iracing', 'Car', "
                                  "?3, ?4, ?5, 1, 1, 1, 'preset', 'perfect', 'skip', '{}', '{}', ?4, ?4)",
                                  numbered("r", i), numbered("live-", i),
                                  numbered("Track ", session % kCombos), at(session * 120min + 10min),
                                  at(session * 120min + 40min)));
        }
        must(state, c.execute("COMMIT"));
    }

    Connection& db() { return *lock_; }

private:
    static zv::storage::LocalDatabase open(benchmark::State& state, const zv::test::TempDir& dir) {
        auto database = zv::storage::open_local_database(dir.path());
        if (!database) {
            state.SkipWithError(database.error().text().c_str());
            std::abort();
        }
        return std::move(*database);
    }
    zv::test::TempDir dir_;
    zv::storage::LocalDatabase database_;
    zv::storage::LocalDatabase::Lock lock_;
};

void link_pass(benchmark::State& state) {
    Fixture f(state);
    for (auto _ : state) {
        state.PauseTiming();
        must(state, f.db().execute("UPDATE program_results SET session_id = NULL"));
        state.ResumeTiming();
        auto linked = zv::storage::link_program_results_to_sessions(f.db());
        if (!linked || *linked != kResults) state.SkipWithError("not every result linked");
    }
    state.counters["results_per_s"] = benchmark::Counter(static_cast<double>(kResults) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(link_pass)->Unit(benchmark::kMillisecond);

void link_pass_nothing_to_link(benchmark::State& state) {
    Fixture f(state);
    must(state, zv::storage::link_program_results_to_sessions(f.db()));
    for (auto _ : state) {
        auto linked = zv::storage::link_program_results_to_sessions(f.db());
        if (!linked || *linked != 0) state.SkipWithError("unexpected link");
    }
}
BENCHMARK(link_pass_nothing_to_link)->Unit(benchmark::kMicrosecond);

void ready_for_upload(benchmark::State& state) {
    Fixture f(state);
    must(state, zv::storage::link_program_results_to_sessions(f.db()));
    for (auto _ : state) {
        auto page = zv::storage::program_results_ready_for_upload(f.db(), "alice", "prod", {});
        if (!page || page->size() != 50) state.SkipWithError("no full page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(ready_for_upload)->Unit(benchmark::kMicrosecond);

void write_result(benchmark::State& state) {
    Fixture f(state);
    zv::storage::ClosedProgramRun run;
    run.origin = zv::programme_model::PresetOrigin{"preset-1"};
    run.objectives = {{"item-1", zv::storage::ObjectiveKind::laps, zv::storage::ObjectiveRole::primary,
                       zv::storage::ObjectiveUnit::laps, 5.0, 5.0, true, true}};
    zv::storage::RunEvidence evidence;
    evidence.combo = zv::core::Json::parse(R"({"sim":"lmu","carId":"c","trackId":"t","layoutId":"l"})");
    evidence.ideal = zv::storage::EvidenceIdeal{90'500, {{1, "s-1", 2}, {2, "s-1", 3}}, 12, 91'000};
    for (int lap = 0; lap < 12; ++lap) {
        evidence.laps.push_back({numbered("lap-", lap), lap, "c1", true, lap == 0, false, 91'000 + lap, true,
                                 "none", 0, "full", std::nullopt});
    }
    run.evidence = std::move(evidence);
    zv::storage::ProgramPlan plan;
    plan.stints = {{1, "stint-1", "Stint", {"item-1", "Laps", zv::programme_model::LapsV1{{.min_laps = 5, .consecutive = false}}}, {}, {}}};
    int live = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string live_id = numbered("bench-live-", live++);
        must(state, f.db().execute("INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, "
                                   "origin, preset_id, activated_at, link_state) VALUES (?1, 'alice', 'prod', "
                                   "'preset', 'p', 'x', 'none')",
                                   live_id));
        zv::storage::ProgramResultContext context{live_id, "lmu", "Car", "Track", kBase, 25.0F};
        const auto record = zv::storage::build_program_result_record(run, plan, context);
        state.ResumeTiming();
        auto id = zv::storage::write_program_result(f.db(), record);
        if (!id) state.SkipWithError(id.error().text().c_str());
    }
}
BENCHMARK(write_result)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
