#pragma once

// What the application builds once after the database opened, and every sync
// caller holds by shared pointer: the database, the signed-in state, the
// connection to the backend and the upload bookkeeping.
//
// The signed-in user id, the sync-in-progress flag, the sync loop's wake-up
// and the upload slot live in core::SyncState, which the modules below the
// sync engine read; the service holds that same state rather than a copy.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "sync/backend/backend_connection.hpp"
#include "sync/backend/connectivity.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/cycle/upload_bookkeeping.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace zv::sync {

struct SyncServiceSetup {
    std::string base_url;
    std::string api_key;
    storage::LocalDatabase database;
    core::SharedSyncState state;
    core::async::Executor blocking;  // runs the HTTP exchanges
    const core::Clock* clock = nullptr;  // the system clock when absent
    HttpClientSettings http{};
    // Shared with the application state's status reads; a new one when absent.
    std::shared_ptr<ConnectivityTracker> connectivity{};
    // The longest unpaused time one sync cycle may take.
    std::chrono::seconds cycle_deadline{1800};
};

struct SyncService {
    explicit SyncService(SyncServiceSetup setup);
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    const storage::LocalDatabase db;
    const core::SharedSyncState state;
    BackendConnection backend;
    UploadBookkeeping uploads;

    // The signed-in user id, the one core::SyncState holds.
    core::LockedText& user_id() const { return state->user_id_lock(); }
    std::atomic<bool>& sync_in_progress() const { return *state->sync_in_progress_flag(); }
};

using SharedSyncService = std::shared_ptr<SyncService>;

// Empties the server pause, then the backfill hold (at sign-in and sign-out).
void clear_server_holds(BackendConnection& backend, UploadBookkeeping& uploads);

}  // namespace zv::sync
