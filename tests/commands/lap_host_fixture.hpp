#pragma once

// What the suites of the lap host's reads share: a database holding a stored
// practice session of three laps, the stand-in backend with the sync service
// on a fake clock, the lap host's state and the services a read reaches, and
// a lap request under the live scope.

#include "commands/history/lap_host.hpp"

#include "history/lap_request.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "support/fake_backend.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/account/auth.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zv::commands::testing {

inline storage::LocalDatabase stored_practice_database(const test::TempDir& dir,
                                                       storage::SessionIdentityJournal& journal,
                                                       test::StoredPractice& stored, const std::string& track) {
    auto opened = test::open_fresh_database(dir.path());
    if (!opened) throw std::runtime_error(opened.error().text());
    auto lock = opened->lock();
    stored = test::store_practice_session(*lock, 3, track, journal);
    return *opened;
}

class LapHostFixture : public ::testing::Test {
protected:
    LapHostFixture(const char* workspace, const std::string& track)
        : workspace_id(*core::parse_uuid(workspace)),
          database(stored_practice_database(dir, journal, stored, track)),
          harness(backend, database, &clock) {
        host->clock = &clock;
    }

    LapReadServices services() {
        return LapReadServices{.account = harness.service,
                               .workspace = {.workspace = workspace_id},
                               .host = host,
                               .blocking = harness.runtime.blocking_executor()};
    }

    core::OwnerScope live_scope() { return harness.run(sync::current_owner_scope(*harness.service, workspace_id)); }

    // A request for the lap under the live scope, with a fixed snapshot id.
    history::LapReadRequest request_for(const std::string& session, const std::string& lap, const char* source) {
        const core::OwnerScope scope = live_scope();
        history::LapReadRequest r;
        r.schema_version = 1;
        r.scope = history::scope_input_of(scope);
        r.source = source;
        r.snapshot_id = "0e0d0c0b-0a09-4807-8605-040302010000";
        r.session_id = session;
        r.lap_id = lap;
        r.sim = "iracing";
        return r;
    }

    void sql(const std::string& statement) { ASSERT_TRUE(database.lock()->execute(statement)) << statement; }

    core::Uuid workspace_id;
    test::TempDir dir;
    storage::SessionIdentityJournal journal;
    test::StoredPractice stored;
    storage::LocalDatabase database;
    core::FakeClock clock;
    test::FakeBackend backend;
    sync::testing::ServiceHarness harness;
    std::shared_ptr<LapHostState> host = std::make_shared<LapHostState>();
};

}  // namespace zv::commands::testing
