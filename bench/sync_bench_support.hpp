#pragma once

// The sync service the network benchmarks drive: pointed at the stand-in
// backend and trusting its test authority, over the given database, and the
// curl program timed against the same backend.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "support/fake_backend.hpp"
#include "sync/service.hpp"

namespace zv::bench {

inline std::shared_ptr<sync::SyncService> stand_in_sync_service(const test::FakeBackend& backend,
                                                                core::async::Runtime& runtime,
                                                                storage::Connection connection, std::string api_key) {
    sync::HttpClientSettings http;
    http.ca_file = backend.ca_file().string();
    return std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
        .base_url = backend.origin(),
        .api_key = std::move(api_key),
        .database = storage::LocalDatabase(std::move(connection)),
        .state = std::make_shared<core::SyncState>(runtime.executor()),
        .blocking = runtime.blocking_executor(),
        .clock = nullptr,
        .http = std::move(http),
    });
}

// Times the curl program run with `arguments` once per iteration, as a user
// would download a reply by hand; the backend forgets its requests between runs.
inline void time_curl_program(benchmark::State& state, std::vector<std::string> arguments,
                              test::FakeBackend& backend) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        backend.forget_requests();
        state.ResumeTiming();
        pid_t child = 0;
        int status = 0;
        if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}

}  // namespace zv::bench
