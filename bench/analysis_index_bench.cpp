// The analysis index of an account with 10,000 local sessions of three laps
// each, in the process: `local_catalogue` is the local read alone (the counts
// over every row of the account, then the 512 newest sessions and 3,584
// laps listed, under the budgeted local read); `local_index` is the local
// read, the merge with a complete cloud snapshot of 512 sessions (the newest
// local ones) and the reply's JSON. The cloud manifest's HTTP exchange is
// not part of either. `local_sessions_first_page` and
// `local_sessions_deep_page` are the local history browser's read of one
// page of 50 sessions: the newest, and the page that starts half-way down
// the history (its cursor taken once beforehand).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "history/analysis_index.hpp"
#include "history/local_browser.hpp"
#include "history/local_catalogue.hpp"
#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace {

constexpr const char* kIndexBenchUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
constexpr int kIndexBenchSessions = 10'000;
constexpr int kIndexBenchLapsPerSession = 3;

std::string bench_row_id(char family, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012d", family, n);
    return text;
}

// Session n starts n minutes after the first: the newest have the largest n.
void seed_sessions(zv::storage::Connection& db) {
    if (!db.execute_batch("BEGIN")) throw std::runtime_error("begin");
    for (int n = 0; n < kIndexBenchSessions; ++n) {
        const std::string session = bench_row_id('1', n);
        const std::string started = "2025-01-01T00:00:00Z";
        auto inserted = db.execute(
            "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim, owner_user_id, "
            "owner_environment) VALUES (?1, 'Track', 'Car', 'Practice', strftime('%Y-%m-%dT%H:%M:%SZ', ?2, '+' || ?3 "
            "|| ' minutes'), ?2, 'iracing', ?4, 'production')",
            session, started, static_cast<std::int64_t>(n), kIndexBenchUser);
        if (!inserted) throw std::runtime_error("session: " + inserted.error().text());
        for (int l = 0; l < kIndexBenchLapsPerSession; ++l) {
            auto lap = db.execute(
                "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, "
                "telemetry_blob) VALUES (?1, ?2, ?3, 90000, '{}', '[]', ?4, zeroblob(64))",
                bench_row_id('2', n * kIndexBenchLapsPerSession + l), session, static_cast<std::int64_t>(l + 1),
                started);
            if (!lap) throw std::runtime_error("lap: " + lap.error().text());
        }
    }
    if (!db.execute_batch("COMMIT")) throw std::runtime_error("commit");
}

struct IndexStand {
    zv::test::TempDir dir;
    zv::storage::Connection db;
    zv::core::OwnerScope scope{"production:5f1a", *zv::core::parse_uuid("0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90"), 1,
                               zv::core::parse_uuid(kIndexBenchUser)};
    zv::telemetry::CatalogueSnapshot cloud;

    IndexStand() : db(open(dir)) {
        seed_sessions(db);
        cloud.scope = scope;
        cloud.snapshot_id = *zv::core::parse_uuid("5d3c2b1a-0f9e-4d8c-b7a6-958473625140");
        cloud.source = zv::telemetry::CatalogueSource::cloud;
        cloud.completeness = zv::telemetry::CatalogueCompleteness::complete;
        cloud.issue = zv::telemetry::CatalogueIssue::none;
        cloud.session_count = 512;
        cloud.lap_count = 0;
        for (int n = kIndexBenchSessions - 512; n < kIndexBenchSessions; ++n) {
            auto& entry = cloud.entries.emplace_back();
            entry.id = *zv::core::parse_uuid(bench_row_id('1', n));
            entry.sim = zv::telemetry::CatalogueSimulator::iracing;
            entry.owner = scope.owner_id;
            entry.telemetry = zv::telemetry::CatalogueTelemetry::present;
            entry.metadata_revision = "r1";
        }
    }

    static zv::storage::Connection open(const zv::test::TempDir& folder) {
        zv::test::seed_fresh_database(folder.path());
        auto connection = zv::storage::open_database(folder.path() / zv::storage::kDatabaseFileName,
                                                     zv::storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error("no database");
        return std::move(*connection);
    }

    zv::telemetry::CatalogueSnapshot read_local() {
        zv::history::LocalCatalogueRequest request;
        request.scope = scope;
        request.start = std::chrono::steady_clock::now();
        return zv::history::read_local_catalogue(db, request);
    }
};

IndexStand& index_stand() {
    static IndexStand stand;
    return stand;
}

void BM_LocalCatalogue(benchmark::State& state) {
    auto& s = index_stand();
    for (auto _ : state) {
        auto snapshot = s.read_local();
        if (snapshot.completeness != zv::telemetry::CatalogueCompleteness::partial ||
            snapshot.entries.size() != 4'096) {
            state.SkipWithError("unexpected local snapshot");
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_LocalCatalogue)->Name("local_catalogue")->Unit(benchmark::kMillisecond);

void BM_LocalIndex(benchmark::State& state) {
    auto& s = index_stand();
    for (auto _ : state) {
        auto merged = zv::history::merge_catalogues(s.read_local(), s.cloud, s.scope);
        if (!merged) {
            state.SkipWithError("the snapshots were refused");
            break;
        }
        auto text = zv::history::serialize_analysis_index(*merged);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_LocalIndex)->Name("local_index")->Unit(benchmark::kMillisecond);

zv::telemetry::ReadBudget browser_budget() {
    return zv::telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30},
                                     .clock = nullptr};
}

void browse_sessions(benchmark::State& state, const std::optional<std::string>& cursor) {
    auto& s = index_stand();
    for (auto _ : state) {
        auto page = zv::history::read_local_sessions_page(s.db, s.scope, {.schema_version = 1, .cursor = cursor},
                                                          browser_budget());
        if (!page) {
            state.SkipWithError("the page was refused");
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}

void BM_LocalSessionsFirstPage(benchmark::State& state) { browse_sessions(state, std::nullopt); }
BENCHMARK(BM_LocalSessionsFirstPage)->Name("local_sessions_first_page")->Unit(benchmark::kMillisecond);

void BM_LocalSessionsDeepPage(benchmark::State& state) {
    auto& s = index_stand();
    std::optional<std::string> cursor;
    for (int page = 0; page < kIndexBenchSessions / 50 / 2; ++page) {
        auto read = zv::history::read_local_sessions_page(s.db, s.scope, {.schema_version = 1, .cursor = cursor},
                                                          browser_budget());
        if (!read) {
            state.SkipWithError("a page on the way was refused");
            return;
        }
        const auto next = zv::core::parse_strict(*read)->at("nextCursor");
        cursor = next.get<std::string>();
    }
    browse_sessions(state, cursor);
}
BENCHMARK(BM_LocalSessionsDeepPage)->Name("local_sessions_deep_page")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
