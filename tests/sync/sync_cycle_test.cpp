// One sync cycle's own steps: the account it runs for, the sessions it puts
// back into the queue, and its summary line.

#include "sync/cycle/sync_cycle.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::sync {
namespace {

using testing::ServiceHarness;

// Runs whole sync cycles against a migrated database on disk and an address where no backend
// answers, so what changes in the rows is the cycle's own local work. A test stores sessions
// already marked synced, runs a cycle and reads the mark back: 0 means the session was queued
// again, 1 that it was left alone. This id stands for an account other than the signed-in one.
constexpr const char* kOtherUser = "0b7e5f3a-1c2d-4e6f-9a8b-7c6d5e4f3a2b";

class SyncCycleTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from this helper alone; the calling test records the failure and
    // carries on.
    void must(const storage::Result<int>& done) { ASSERT_TRUE(done) << done.error().text(); }

    // A session of `owner` marked synced (1) with one lap waiting for upload.
    void store_synced_session(std::string_view id, std::string_view owner, std::int64_t lap_errors,
                              std::optional<std::int64_t> parked_for_s = std::nullopt) {
        // The lock lasts until the helper returns, so the rows are in place and the database is
        // free before a cycle starts.
        auto db = harness_.service->db.lock();
        must(db->execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, is_synced) VALUES (?1, 'Track', 'Car', 'Practice', "
                         "'2025-03-01T10:00:00+00:00', '2025-03-01T10:00:00+00:00', ?2, 'production', 1)",
                         id, owner));
        // The lap id comes from the session id, s-nine giving s-nine-lap. parked_until is counted
        // from SQLite's current time: 600 lies ten minutes ahead, -5 five seconds back, and no
        // value stores NULL.
        must(db->execute(
            "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, "
            "telemetry_blob, summary, braking_zones, created_at, is_synced, sync_error_count, parked_until) "
            "VALUES (?1 || '-lap', ?1, 1, 90000, 1, 0, 0, X'1f8b', '{}', '[]', '2025-03-01T10:05:00+00:00', 0, ?2, "
            "CASE WHEN ?3 IS NULL THEN NULL ELSE CAST(strftime('%s','now') AS INTEGER) + ?3 END)",
            id, lap_errors, parked_for_s));
    }

    std::int64_t session_synced(std::string_view id) {
        auto db = harness_.service->db.lock();
        // -1 matches neither mark, so a session that cannot be read fails the comparison.
        return db->query_value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = ?1", id).value_or(-1);
    }

    std::expected<CycleOutcome, SyncError> run_cycle() {
        return harness_.run(run_sync_cycle(*harness_.service, pin_sign_in_generation(harness_.service->backend), nullptr, {}));
    }

    // Declared before harness_, which opens its database in this folder; destruction runs the
    // other way, so the service goes before the folder does.
    test::TempDir dir_;
    test::LogCapture log_;
    ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", nullptr, {},
                            testing::migrated_database(dir_.path())};
};

TEST_F(SyncCycleTest, SignedOutTheCycleChangesNothing) {
    store_synced_session("s-budget", testing::kUserId, 0);
    const auto result = run_cycle();
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<sync_errors::NotAuthenticated>(result.error()));
    EXPECT_EQ(session_synced("s-budget"), 1);
}

TEST_F(SyncCycleTest, SyncedSessionsWithALapStillWithinItsBudgetGoBackIntoTheQueue) {
    harness_.sign_in(testing::kToken, testing::kUserId);
    // Nine errors still leave a try and ten do not, so these two rows fix the limit from both
    // sides.
    store_synced_session("s-nine", testing::kUserId, 9);
    store_synced_session("s-ten", testing::kUserId, 10);
    store_synced_session("s-parked", testing::kUserId, 0, 600);
    store_synced_session("s-parked-past", testing::kUserId, 0, -5);
    store_synced_session("s-other", kOtherUser, 0);

    const auto result = run_cycle();
    ASSERT_TRUE(result) << fmt_sync_error(result.error());
    EXPECT_EQ(session_synced("s-nine"), 0);
    EXPECT_EQ(session_synced("s-parked-past"), 0);
    EXPECT_EQ(session_synced("s-ten"), 1) << "out of tries: the user's retry brings it back";
    EXPECT_EQ(session_synced("s-parked"), 1);
    EXPECT_EQ(session_synced("s-other"), 1) << "another account's session";
    // The two are s-nine and s-parked-past, out of five stored sessions.
    EXPECT_TRUE(log_.contains("[sync] Found 2 session(s) with pending laps, re-queuing")) << log_.text();
    // The backend cannot be reached: the two sessions put back stay queued for the next cycle.
    EXPECT_TRUE(log_.contains("sessions=0/2")) << log_.text();
}

}  // namespace
}  // namespace zv::sync
