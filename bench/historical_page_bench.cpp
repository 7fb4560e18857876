// One historical page operation against the loopback fake backend over
// https: a full page of other sessions' laps on the track (20 laps, more to
// come), about 11 KB of reply. `page_operation` is `read_historical_page`,
// the command body of `get_divuved_historical_page`, through the historical
// command frame (admission of a new request id, the live scope's check, the
// exchange, the reply read strictly and bound to the request, written back in
// its key order). Beside it `curl_command`: the curl program downloading the
// same reply with the same request, trusting the same authority, output to
// /dev/null.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sqlite3.h>

#include "commands/historical/historical_page.hpp"
#include "commands/history/index_host.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/local_database.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync_bench_support.hpp"
#include "workspace/scoped_operations.hpp"

namespace {

using zv::core::Json;

constexpr const char* kUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
constexpr const char* kSession = "1e2d3c4b-5a69-4788-9766-554433221100";
constexpr const char* kOtherSession = "2f3e4d5c-6b7a-4899-8877-665544332211";
constexpr const char* kWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kToken = "header.payload.signature";
constexpr const char* kApiKey = "sb_publishable_bench";
constexpr int kLapsPerPage = 20;

std::string lap_id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "a%07d-0000-4000-8000-%012d", n, n);
    return text;
}

const Json kOperation{{"kind", "crossSessionLaps"}, {"offset", 0},         {"carFilter", nullptr},
                      {"carClassFilter", nullptr},  {"lapTimeMin", nullptr}, {"lapTimeMax", nullptr}};

// A lap as the backend writes one, every field filled the way a real session's would be.
Json lap(int n) {
    return Json{{"lapId", lap_id(n)},
                {"sessionId", kOtherSession},
                {"lapNumber", n},
                {"derivedLapTimeMs", 137'000 + n * 211},
                {"officialLapTimeMs", 137'004 + n * 211},
                {"measurementValid", true},
                {"simClean", true},
                {"createdAt", "2026-11-14T19:42:07Z"},
                {"carName", "Porsche 911 GT3 R (992)"},
                {"carClass", "GT3"},
                {"sessionType", "Race"},
                {"sessionDate", "2026-11-14T19:00:00Z"},
                {"airTempC", 21.5},
                {"trackTempC", 33.25},
                {"skies", "Partly Cloudy"},
                {"irating", 2874},
                {"licenseString", "A 3.41"},
                {"fuelUsed", 2.875},
                {"fuelAtStart", nullptr},
                {"tireWearAvg", nullptr},
                {"sectorTimes", Json{{"s1", 41'230 + n}, {"s2", 52'870 + n}, {"s3", 42'900 + n}}}};
}

std::string reply_body() {
    Json items = Json::array();
    for (int n = 1; n <= kLapsPerPage; ++n) items.push_back(lap(n));
    const Json reply{{"schemaVersion", 1},
                     {"contract", "divuved-history-page-v1"},
                     {"ownerId", kUser},
                     {"sessionId", kSession},
                     {"sim", "iracing"},
                     {"operation", kOperation},
                     {"trackContext", Json{{"trackName", "Spa-Francorchamps"}, {"trackConfig", "Grand Prix"}}},
                     {"data", Json{{"items", items}, {"hasMore", true}, {"nextOffset", kLapsPerPage}}}};
    return zv::core::write_json(reply);
}

struct Stand {
    zv::test::FakeBackend backend;
    zv::core::async::Runtime runtime{zv::core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    zv::core::SystemClock clock;
    std::shared_ptr<zv::sync::SyncService> service;
    std::shared_ptr<zv::commands::IndexHostState> index;
    std::shared_ptr<zv::workspace::ScopedOperationRegistry> registry;
    std::string body = reply_body();
    zv::workspace::PageScopeInput scope;

    Stand() {
        auto connection = zv::storage::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!connection) throw std::runtime_error("no in-memory database");
        service = zv::bench::stand_in_sync_service(backend, runtime, std::move(*connection), kApiKey);
        // What a completed sign-in leaves.
        *service->state->signed_in_flag().write() = true;
        *service->backend.access_token.write() = kToken;
        *service->user_id().write() = kUser;
        ++service->backend.sign_in_generation;
        ++service->backend.account_epoch;

        const auto workspace = *zv::core::parse_uuid(kWorkspace);
        index = std::make_shared<zv::commands::IndexHostState>(zv::workspace::WorkspaceIdentity{workspace});
        registry = std::make_shared<zv::workspace::ScopedOperationRegistry>(clock);
        const auto live =
            asio::co_spawn(runtime.executor(), zv::sync::current_owner_scope(*service, workspace), asio::use_future)
                .get();
        scope = {.owner_id = live.owner_id ? std::optional(live.owner_id->to_string()) : std::nullopt,
                 .environment = live.environment,
                 .workspace_id = kWorkspace,
                 .account_epoch = live.account_epoch};
        backend.route("POST", std::string(zv::commands::kHistoricalPagePath), zv::test::FakeReply(200, body));
    }

    // Each operation is a new request: the frame admits an id once.
    zv::commands::HistoricalPageRequest request() {
        char id[37];
        std::snprintf(id, sizeof id, "7c6b5a49-3827-4615-9e0d-%012d", ++requests);
        return {.schema_version = 1,
                .scope = scope,
                .request_id = id,
                .session_id = kSession,
                .sim = zv::core::SimulatorKind::iracing,
                .operation = *zv::commands::read_historical_page_operation(kOperation),
                .expected_track_context = {.track_name = "Spa-Francorchamps", .track_config = "Grand Prix"}};
    }
    int requests = 0;
};

Stand& stand() {
    static Stand shared;
    return shared;
}

void page_operation(benchmark::State& state) {
    auto& s = stand();
    for (auto _ : state) {
        state.PauseTiming();
        s.backend.forget_requests();
        auto request = s.request();
        // The registry keeps an ended id for a minute and holds 256 at most:
        // a new one per operation, as a program making its first page reads.
        s.registry = std::make_shared<zv::workspace::ScopedOperationRegistry>(s.clock);
        const zv::commands::HistoricalServices services{.sync = s.service, .index = s.index, .registry = s.registry};
        state.ResumeTiming();
        auto page = asio::co_spawn(s.runtime.executor(),
                                   zv::commands::read_historical_page(std::move(request), "main", services),
                                   asio::use_future)
                        .get();
        if (!page) {
            state.SkipWithError(std::string(zv::telemetry::host_failure_text(page.error())).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}

// The curl program, as a user would download the reply by hand: the headers
// and body the command sends.
void curl_command(benchmark::State& state) {
    auto& s = stand();
    const std::string request_body =
        std::string(R"({"operation":)") + zv::core::write_json(kOperation) +
        R"(,"schemaVersion":1,"sessionId":")" + kSession + R"(","sim":"iracing"})";
    std::vector<std::string> arguments{"curl", "--silent", "--fail", "--cacert", s.backend.ca_file().string(),
                                       "--output", "/dev/null"};
    for (const std::string& line : {std::string("apikey: ") + kApiKey, std::string("Authorization: Bearer ") + kToken,
                                   std::string("Accept: application/json"), std::string("Accept-Encoding: identity"),
                                   std::string("X-Vodeviv-Page-Features: verification-state"),
                                   std::string("Content-Type: application/json")}) {
        arguments.insert(arguments.end(), {"--header", line});
    }
    arguments.insert(arguments.end(),
                     {"--data-raw", request_body, s.backend.origin() + std::string(zv::commands::kHistoricalPagePath)});
    zv::bench::time_curl_program(state, std::move(arguments), s.backend);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}

BENCHMARK(page_operation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_command)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
