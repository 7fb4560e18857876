// The reads that list or count an account's whole history, on databases of
// 1,000, 10,000 and 100,000 sessions of three laps each, written by the batch
// store one session per file as processing writes them and adopted by one
// account at its sign-in, in two shapes: `mostly_uploaded`, all uploaded but
// the newest 20 sessions, and `not_uploaded`, none uploaded yet (a new install
// signing in, an account that never synced):
//
// - `history_page_*`: the History view's page of 50 (`get_session_history_paginated`),
//   next to `history_page_all_owners`, the same page's statement without the
//   owner clause (`session_history_page` with the owner filter off) as the anchor;
// - `status_*`: `get_status` (the counters, the backlog and the newest uploaded session);
// - `db_stats_*`: `get_db_stats`;
// - `analysis_catalogue`: the analysis index's local read, on the first shape (`read_local_catalogue`);
// - `store_one_session`: the batch store of one imported session's laps
//   (`store_session_batch`), on an empty database as the anchor as well, and
//   `store_one_session_without_identity_index`, the same with the index of the
//   store's identity lookup dropped (it runs last: it leaves the index dropped).
//   The stored session is removed after each timing, so the history keeps its
//   size; on the first shape.
//
// The commands run on the shared runtime as the program runs them; the
// database is written once per size, before the first timing.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/history/session_history.hpp"
#include "commands/sync/status.hpp"
#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "core/uuid.hpp"
#include "history/local_catalogue.hpp"
#include "storage/account_scope.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/local_database.hpp"
#include "storage/account/login_ownership.hpp"
#include "storage/open.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"
#include "telemetry/processed.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kListUser = "3e7a1c52-8b4d-4f60-9a2e-5d1c7b3f8e04";
constexpr int kLapsPerSession = 3;
constexpr int kWaitingSessions = 20;

enum class Shape { mostly_uploaded, not_uploaded };

int waiting_sessions(Shape shape, int sessions) { return shape == Shape::not_uploaded ? sessions : kWaitingSessions; }

template <class T>
T run(zv::core::async::Runtime& runtime, zv::core::async::Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// Session n of a history: the practice session of the test support, from
// its own file, started n hours after the first, at one of 1,000 tracks.
zv::telemetry::ProcessedSession history_session(int n) {
    const zv::core::WallTime start = std::chrono::sys_days{std::chrono::year{2010} / 1 / 1} + std::chrono::hours(n);
    auto session = zv::test::practice_session(kLapsPerSession, "Track " + std::to_string(n % 1000), start);
    session.source_file_id = "file-" + std::to_string(n);
    return session;
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

struct ListStand {
    zv::test::TempDir dir;
    zv::core::async::Runtime runtime{zv::core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<zv::sync::SyncService> service;
    zv::core::OwnerScope scope{"production", *zv::core::parse_uuid("2a6d9e14-5f3b-4c87-b1e0-7c4a9d2f6b38"), 1,
                               zv::core::parse_uuid(kListUser)};

    ListStand(int sessions, Shape shape) {
        zv::test::seed_fresh_database(dir.path());
        auto database = zv::storage::open_local_database(dir.path());
        check(database.has_value(), "open");
        write_history(*database, sessions, shape);
        service = std::make_shared<zv::sync::SyncService>(zv::sync::SyncServiceSetup{
            .base_url = "https://127.0.0.1:1",
            .api_key = "sb_publishable_key",
            .database = std::move(*database),
            .state = std::make_shared<zv::core::SyncState>(runtime.executor()),
            .blocking = runtime.blocking_executor(),
            .clock = nullptr,
            .http = {},
        });
        // What a completed sign-in leaves in the shared state.
        *service->state->signed_in_flag().write() = true;
        *service->backend.access_token.write() = "token";
        *service->user_id().write() = kListUser;
        ++service->backend.sign_in_generation;
        ++service->backend.account_epoch;
        auto lock = service->db.lock();
        check(zv::storage::set_active_account_scope(*lock, zv::storage::AccountScope{kListUser, "production"})
                  .has_value(),
              "scope");
    }

    static void write_history(zv::storage::LocalDatabase& database, int sessions, Shape shape) {
        auto lock = database.lock();
        zv::storage::Connection& db = *lock;
        const zv::storage::SessionIdentityJournal journal;
        zv::storage::BatchStoreOptions options;
        options.journal = &journal;
        std::vector<std::string> ids;
        for (int n = 0; n < sessions; ++n) {
            auto prepared = zv::storage::prepare_processed_session(history_session(n));
            check(prepared.has_value(), "prepare");
            auto stored = zv::storage::store_session_batch(db, std::move(*prepared), options);
            check(stored.has_value(), "store");
            ids.push_back(stored->session_id);
        }
        auto adopted = zv::storage::record_login_ownership(db, zv::storage::AccountScope{kListUser, "production"});
        check(adopted.has_value() && adopted->adopted == static_cast<std::uint32_t>(sessions), "adopt");
        if (shape == Shape::not_uploaded) return;
        // Uploaded, as the sync cycle leaves a session whose laps all went up.
        check(db.execute_batch("BEGIN").has_value(), "begin");
        for (int n = 0; n + kWaitingSessions < sessions; ++n) {
            check(db.execute("UPDATE laps SET is_synced = 1 WHERE session_id = ?1", ids[static_cast<std::size_t>(n)])
                      .has_value(),
                  "laps up");
            check(zv::storage::mark_session_synced(db, ids[static_cast<std::size_t>(n)]).has_value(), "session up");
        }
        check(db.execute_batch("COMMIT").has_value(), "commit");
    }

    zv::commands::LocalRead local() { return zv::commands::local_read_of(service); }

    zv::commands::StatusState status_state() {
        return zv::commands::StatusState{.service = service,
                                         .auto_sync_paused = std::make_shared<std::atomic<bool>>(false),
                                         .iracing_running = std::make_shared<zv::commands::IracingRunning>(nullptr),
                                         .probe_iracing = {}};
    }
};

ListStand& stand(int sessions, Shape shape = Shape::mostly_uploaded) {
    static std::map<std::pair<int, Shape>, std::unique_ptr<ListStand>> stands;
    auto& slot = stands[{sessions, shape}];
    if (!slot) {
        const auto started = std::chrono::steady_clock::now();
        slot = std::make_unique<ListStand>(sessions, shape);
        std::fprintf(stderr, "%d sessions (%s) written in %.1f s\n", sessions,
                     shape == Shape::not_uploaded ? "not uploaded" : "mostly uploaded",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return *slot;
}

void BM_HistoryPage(benchmark::State& state, Shape shape) {
    auto& s = stand(static_cast<int>(state.range(0)), shape);
    for (auto _ : state) {
        auto reply = run(s.runtime, zv::commands::get_session_history_paginated(s.local(), 50, 0, false));
        if (!reply || reply->find("\"total\":" + std::to_string(state.range(0))) == std::string::npos) {
            state.SkipWithError("unexpected page");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_HistoryPageAllOwners(benchmark::State& state) {
    auto& s = stand(static_cast<int>(state.range(0)));
    zv::storage::SessionHistoryRequest request;
    request.limit = 50;
    request.owner_filter = false;
    for (auto _ : state) {
        auto lock = s.service->db.lock();
        auto page = zv::storage::session_history_page(*lock, request);
        if (!page || page->size() != 50) {
            state.SkipWithError("unexpected page");
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}

void BM_Status(benchmark::State& state, Shape shape) {
    const int sessions = static_cast<int>(state.range(0));
    auto& s = stand(sessions, shape);
    const std::string pending = "\"pendingSessions\":" + std::to_string(waiting_sessions(shape, sessions)) + ",";
    for (auto _ : state) {
        auto reply = run(s.runtime, zv::commands::get_status(s.status_state()));
        if (!reply || reply->find(pending) == std::string::npos) {
            state.SkipWithError(reply ? reply->c_str() : "status failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_DbStats(benchmark::State& state, Shape shape) {
    const int sessions = static_cast<int>(state.range(0));
    auto& s = stand(sessions, shape);
    const int waiting = waiting_sessions(shape, sessions) * (1 + kLapsPerSession);
    const std::string expected = "{\"sessions\":" + std::to_string(sessions) + ",\"laps\":" +
                                 std::to_string(sessions * kLapsPerSession) +
                                 ",\"pendingSync\":" + std::to_string(waiting) + "}";
    for (auto _ : state) {
        auto reply = run(s.runtime, zv::commands::get_db_stats(s.service->db));
        if (!reply || *reply != expected) {
            state.SkipWithError(reply ? reply->c_str() : "stats failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_AnalysisCatalogue(benchmark::State& state) {
    auto& s = stand(static_cast<int>(state.range(0)));
    const std::size_t laps = static_cast<std::size_t>(state.range(0)) * kLapsPerSession;
    const std::size_t expected_entries = zv::telemetry::kMaxCatalogueSessions +
                                         std::min(laps, zv::telemetry::kMaxCatalogueLaps);
    for (auto _ : state) {
        zv::history::LocalCatalogueRequest request;
        request.scope = s.scope;
        request.start = std::chrono::steady_clock::now();
        auto lock = s.service->db.lock();
        auto snapshot = zv::history::read_local_catalogue(*lock, request);
        // Every size is above the catalogue's session limit: the read lists the newest part.
        if (snapshot.completeness != zv::telemetry::CatalogueCompleteness::partial ||
            snapshot.entries.size() != expected_entries) {
            state.SkipWithError(("unexpected local snapshot: " + std::to_string(snapshot.entries.size()) + " entries, issue " +
                                 std::to_string(static_cast<int>(snapshot.issue)))
                                    .c_str());
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
}

// One imported session stored after the history (a start no stored session
// has), then removed with its laps while the clock is stopped.
void store_one_session(benchmark::State& state) {
    auto& s = stand(static_cast<int>(state.range(0)));
    const zv::storage::SessionIdentityJournal journal;
    zv::storage::BatchStoreOptions options;
    options.journal = &journal;
    const auto session = history_session(static_cast<int>(state.range(0)) + 1);
    for (auto _ : state) {
        state.PauseTiming();
        auto prepared = zv::storage::prepare_processed_session(session);
        check(prepared.has_value(), "prepare");
        auto lock = s.service->db.lock();
        state.ResumeTiming();
        auto stored = zv::storage::store_session_batch(*lock, std::move(*prepared), options);
        state.PauseTiming();
        if (!stored || stored->lap_ids.size() != kLapsPerSession ||
            !lock->execute("DELETE FROM sessions WHERE id = ?1", stored->session_id)) {
            state.SkipWithError("store failed");
            break;
        }
        state.ResumeTiming();
    }
}

void BM_StoreOneSession(benchmark::State& state) { store_one_session(state); }

void BM_StoreOneSessionWithoutIdentityIndex(benchmark::State& state) {
    auto& s = stand(static_cast<int>(state.range(0)));
    {
        auto lock = s.service->db.lock();
        check(lock->execute_batch("DROP INDEX IF EXISTS idx_sessions_identity").has_value(), "drop index");
    }
    store_one_session(state);
}

void store_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_HistoryPage, mostly_uploaded, Shape::mostly_uploaded)->Name("history_page_mostly_uploaded")->Apply(sizes);
BENCHMARK_CAPTURE(BM_HistoryPage, not_uploaded, Shape::not_uploaded)->Name("history_page_not_uploaded")->Apply(sizes);
BENCHMARK(BM_HistoryPageAllOwners)->Name("history_page_all_owners")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Status, mostly_uploaded, Shape::mostly_uploaded)->Name("status_mostly_uploaded")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Status, not_uploaded, Shape::not_uploaded)->Name("status_not_uploaded")->Apply(sizes);
BENCHMARK_CAPTURE(BM_DbStats, mostly_uploaded, Shape::mostly_uploaded)->Name("db_stats_mostly_uploaded")->Apply(sizes);
BENCHMARK_CAPTURE(BM_DbStats, not_uploaded, Shape::not_uploaded)->Name("db_stats_not_uploaded")->Apply(sizes);
BENCHMARK(BM_AnalysisCatalogue)->Name("analysis_catalogue")->Apply(sizes);
BENCHMARK(BM_StoreOneSession)->Name("store_one_session")->Apply(store_sizes);
BENCHMARK(BM_StoreOneSessionWithoutIdentityIndex)
    ->Name("store_one_session_without_identity_index")
    ->Apply(store_sizes);

}  // namespace

BENCHMARK_MAIN();
