#pragma once

// The sync service the network benchmarks drive: pointed at the stand-in
// backend and trusting its test authority, over the given database.

#include <memory>
#include <string>
#include <utility>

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

}  // namespace zv::bench
