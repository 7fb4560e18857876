#pragma once

// What the backend tests share: a sync service on an in-memory database with
// a runtime of its own, the account changes that sign-in and sign-out make,
// and running one task to its end with a bounded wait.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "support/fake_backend.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::sync::testing {

inline constexpr std::chrono::seconds kBoundedWait{10};

// The account the upload suites sign in with.
inline constexpr const char* kToken = "header.payload.signature";
inline constexpr const char* kUserId = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
// A token of kUserId that expires in 2100: usable without asking the backend.
inline constexpr const char* kLongLivedToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI2ZjFjMmE0ZS05M2I3LTRkMjEtOGE1NS0wYzNlOWQ3ZjFiMjYiLCJleHAiOjQxMDI0NDQ4MDB9."
    "c2lnbmF0dXJl";

inline storage::LocalDatabase memory_database() {
    auto connection = storage::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) throw std::runtime_error("no in-memory database: " + connection.error().text());
    return storage::LocalDatabase(std::move(*connection));
}

// A fully migrated zarnel.db in `folder`, as the application opens it.
inline storage::LocalDatabase migrated_database(const std::filesystem::path& folder) {
    test::seed_fresh_database(folder);
    auto connection = storage::open_database(folder / storage::kDatabaseFileName, storage::OpenAttempt::first());
    if (!connection) throw std::runtime_error("no database: " + connection.error().text());
    return storage::LocalDatabase(std::move(*connection));
}

// The headers of the request convention: the client's defaults, the key and the bearer token.
inline void expect_convention_headers(const test::RecordedRequest& seen, const std::string& api_key,
                                      const std::string& token) {
    EXPECT_EQ(seen.header("User-Agent"), "ZarnelDivuved/1.5.11");
    EXPECT_EQ(seen.header("x-client-version"), "1.5.11");
    EXPECT_EQ(seen.header("x-client-platform"), "windows");
    EXPECT_EQ(seen.header("apikey"), api_key);
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + token);
}

class ServiceHarness {
public:
    explicit ServiceHarness(std::string base_url = "https://127.0.0.1:1", std::string api_key = "sb_publishable_key",
                            const core::Clock* clock = nullptr, std::string ca_file = {},
                            std::optional<storage::LocalDatabase> database = std::nullopt,
                            std::chrono::seconds cycle_deadline = std::chrono::seconds{1800}) {
        HttpClientSettings http;
        http.ca_file = std::move(ca_file);
        service = std::make_shared<SyncService>(SyncServiceSetup{
            .base_url = std::move(base_url),
            .api_key = std::move(api_key),
            .database = database ? std::move(*database) : memory_database(),
            .state = std::make_shared<core::SyncState>(runtime.executor()),
            .blocking = runtime.blocking_executor(),
            .clock = clock,
            .http = std::move(http),
            .cycle_deadline = cycle_deadline,
        });
    }
    // A service that talks to `backend` and trusts its certificate authority, as
    // a build configured with its origin and CA file would.
    explicit ServiceHarness(const test::FakeBackend& backend, std::string api_key = "sb_publishable_key",
                            const core::Clock* clock = nullptr)
        : ServiceHarness(backend.origin(), std::move(api_key), clock, backend.ca_file().string()) {}
    // The same with a database of the test's own.
    ServiceHarness(const test::FakeBackend& backend, storage::LocalDatabase database,
                   const core::Clock* clock = nullptr, std::chrono::seconds cycle_deadline = std::chrono::seconds{1800})
        : ServiceHarness(backend.origin(), "sb_publishable_key", clock, backend.ca_file().string(),
                         std::move(database), cycle_deadline) {}

    // What a completed sign-in leaves: signed in, token and user id stored, both counters moved, waiters woken.
    void sign_in(std::string token, std::string user_id) {
        *service->state->signed_in_flag().write() = true;
        {
            auto token_lock = service->backend.access_token.write();
            auto user_lock = service->user_id().write();
            *token_lock = std::move(token);
            *user_lock = std::move(user_id);
            ++service->backend.sign_in_generation;
            ++service->backend.account_epoch;
        }
        service->backend.account_change_notify.notify_all();
    }

    void sign_out() {
        {
            auto token_lock = service->backend.access_token.write();
            auto user_lock = service->user_id().write();
            token_lock->reset();
            user_lock->reset();
            ++service->backend.sign_in_generation;
            ++service->backend.account_epoch;
        }
        service->backend.account_change_notify.notify_all();
    }

    // Runs statements on the service's database; a refusal fails the test.
    void exec(const std::string& sql) {
        auto db = service->db.lock();
        auto done = db->execute_batch(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }

    // The auth-scope revision the front end holds for the current sign-in.
    std::string confirmed_revision() const { return auth_scope_revision_text(service->backend.account_epoch.load()); }

    template <class T>
    std::future<T> start(core::async::Task<T> task) {
        return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    }

    template <class T>
    T run(core::async::Task<T> task) {
        auto future = start(std::move(task));
        if (future.wait_for(kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            std::abort();
        }
        return future.get();
    }

    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<SyncService> service;
};

}  // namespace zv::sync::testing
