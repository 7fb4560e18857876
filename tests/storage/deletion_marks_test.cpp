// Cloud deletion marks: a removed session or lap becomes a tombstone with
// everything that belongs to it, all or nothing, and object keys whose
// deletion failed are queued once.

#include "storage/sessions/deletion_marks.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::Cells;

// Marks sessions and laps as deleted and compares the sync state of everything attached to them
// before and after. SetUp builds two equal sessions, so that s1 can be changed while s2 shows that
// nothing else was touched. state_of condenses a session into one line of text, and the tests
// compare that line with untouched or with the expected marks. Triggers that refuse an update
// provide the failures, which must leave no partial marks behind. The orphan queue test stands
// apart and uses a database of its own.
class DeletionMarks : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* id : {"s1", "s2"}) {
            const std::string session = id;
            db.session(session, {{"is_synced", std::int64_t{1}}, {"cloud_accepted", std::int64_t{1}}});
            for (std::int64_t n = 1; n <= 3; ++n) {
                const std::string lap = session + "-lap" + std::to_string(n);
                // The three laps take 88,000, 89,000 and 90,000 ms. Lap 3 is not yet synced, which
                // lets the tests see that unsynced laps are marked too.
                db.lap(lap, session,
                       {{"lap_number", n}, {"lap_time_ms", std::int64_t{87'000} + n * 1'000},
                        {"is_valid", std::int64_t{1}}, {"is_synced", std::int64_t{n == 3 ? 0 : 1}}});
                db.corner(lap + "-c", session, lap, {{"is_synced", std::int64_t{1}}});
            }
            // The totals are written once the laps exist and agree with them: three laps, the best
            // being lap 1 with 88,000 ms.
            db.exec("UPDATE sessions SET total_laps = 3, best_lap_time_ms = 88000 WHERE id = '" + session + "'");
            db.engineer_report(session + "-report", session, {{"is_synced", std::int64_t{1}}});
            // The result starts out unsynced, unlike the report, so both starting states are
            // covered.
            db.program_result(session + "-result", session, {{"is_synced", std::int64_t{0}}});
            db.file("ibt_files", session + "-ibt", "ready", {{"session_id", session}});
            db.file("lmu_files", session + "-lmu", "ready", {{"session_id", session}});
        }
        // Moves the clock away from the time of the seeded rows, so a changed file shows
        // 2025-01-02T00:00:00.250 where an untouched one keeps 2025-01-01T00:00:00.
        db.clock.advance(std::chrono::hours(24) + std::chrono::milliseconds(250));
    }

    // Every sync state and file status of a session, in one line.
    std::string state_of(const std::string& session) {
        // Laps and corners are sorted in inner queries before group_concat joins their states into
        // one digit each, so 110 means laps 1 and 2 synced and lap 3 not. In SQL, joining with
        // NULL gives NULL, so every part needs a row or the whole line is lost.
        return db.value<std::string>(
            "SELECT (SELECT is_synced || '/' || cloud_accepted || ' ' || total_laps || ' ' || best_lap_time_ms "
            "FROM sessions WHERE id = '" + session + "') || ' laps ' || "
            "(SELECT group_concat(is_synced, '') FROM (SELECT is_synced FROM laps WHERE session_id = '" + session +
            "' ORDER BY lap_number)) || ' corners ' || "
            "(SELECT group_concat(is_synced, '') FROM (SELECT is_synced FROM session_corners WHERE session_id = '" +
            session + "' ORDER BY id)) || ' report ' || "
            "(SELECT is_synced FROM engineer_reports WHERE session_id = '" + session + "') || ' result ' || "
            "(SELECT is_synced FROM program_results WHERE session_id = '" + session + "') || ' files ' || "
            "(SELECT status || '@' || updated_at FROM ibt_files WHERE session_id = '" + session + "') || ' ' || "
            "(SELECT status || '@' || updated_at FROM lmu_files WHERE session_id = '" + session + "')");
    }

    testing::SeededDatabase db;
    // Reads as is_synced/cloud_accepted, lap count and best time, then the states of the laps,
    // corners, report and result, and at the end both files with their update times.
    const std::string untouched = "1/1 3 88000 laps 110 corners 111 report 1 result 0 files "
                                  "ready@2025-01-01T00:00:00+00:00 ready@2025-01-01T00:00:00+00:00";
};

TEST_F(DeletionMarks, TombstonedSessionTakesEverythingOfItsOwnAlong) {
    ASSERT_TRUE(tombstone_session(db.db(), "s1", db.clock));
    // The session goes to 2 and loses its cloud acceptance, but keeps its lap count and best time.
    // Lap 3 and the result were never synced and are marked 2 all the same.
    EXPECT_EQ(state_of("s1"), "2/0 3 88000 laps 222 corners 222 report 2 result 2 files "
                              "deleted_from_cloud@2025-01-02T00:00:00.250+00:00 "
                              "deleted_from_cloud@2025-01-02T00:00:00.250+00:00");
    EXPECT_EQ(state_of("s2"), untouched);

    // Marking again, or a session that does not exist, changes nothing and is no error.
    ASSERT_TRUE(tombstone_session(db.db(), "s1", db.clock));
    ASSERT_TRUE(tombstone_session(db.db(), "absent", db.clock));
    EXPECT_EQ(state_of("s2"), untouched);
}

TEST_F(DeletionMarks, AFailedMarkLeavesNothingMarked) {
    // The last statement of the session mark and the recount of the lap mark fail.
    db.exec("CREATE TEMP TRIGGER refuse_lmu BEFORE UPDATE ON lmu_files BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TEMP TRIGGER refuse_totals BEFORE UPDATE OF total_laps ON sessions "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The update of lmu_files is refused after other rows were already marked, so those marks have
    // to be taken back. For the lap, the refused recount must undo the mark on the lap itself.
    EXPECT_FALSE(tombstone_session(db.db(), "s1", db.clock));
    EXPECT_FALSE(tombstone_lap(db.db(), "s1-lap1"));
    // Autocommit being on again shows that neither failed call left its transaction open.
    EXPECT_TRUE(db.db().in_autocommit());
    EXPECT_EQ(state_of("s1"), untouched);

    // Inside the caller's transaction the mark stops at the failure and leaves the rollback to it.
    auto tx = Transaction::begin(db.db());
    ASSERT_TRUE(tx);
    // ABORT undoes only the statement that failed and keeps the transaction open. Marks made
    // earlier in it remain until the caller rolls back, so a caller that committed after this
    // error would store half a deletion.
    EXPECT_FALSE(mark_session_removed_in_cloud(db.db(), "s1", db.clock));
    EXPECT_FALSE(db.db().in_autocommit());
    ASSERT_TRUE(tx->rollback());
    EXPECT_EQ(state_of("s1"), untouched);
}

TEST_F(DeletionMarks, TombstonedLapLeavesTheTotalsAndItsCorners) {
    ASSERT_TRUE(tombstone_lap(db.db(), "s1-lap1"));
    // Lap 1 was the fastest, so the recount over the other two gives 2 laps and a best time of
    // 89,000 ms. Only that lap and its corner turn to 2; the session stays synced and accepted,
    // and the files keep their times.
    EXPECT_EQ(state_of("s1"), "1/1 2 89000 laps 210 corners 211 report 1 result 0 files "
                              "ready@2025-01-01T00:00:00+00:00 ready@2025-01-01T00:00:00+00:00");
    // An unknown lap is no error, and the call still closes its transaction.
    ASSERT_TRUE(tombstone_lap(db.db(), "absent"));
    EXPECT_TRUE(db.db().in_autocommit());
    EXPECT_EQ(state_of("s2"), untouched);
}

TEST(R2OrphanQueue, AKeyIsQueuedOnceWithItsFirstReason) {
    testing::SeededDatabase db;
    EXPECT_EQ(enqueue_r2_orphan(db.db(), "laps/u1/l1.gz", "u1", kOrphanDeleteLapFailed).value(), 1);
    // The key alone decides what counts as a duplicate: another user and another reason still add
    // no row, and 0 is returned in place of 1.
    EXPECT_EQ(enqueue_r2_orphan(db.db(), "laps/u1/l1.gz", "u2", kOrphanCancelCleanupFailed).value(), 0);
    EXPECT_EQ(enqueue_r2_orphan(db.db(), "laps/u1/l2.gz", "u1", kOrphanPostFailedCleanup).value(), 1);
    // The first row still shows u1 and its first reason, so the second call did not overwrite it.
    // New entries start with a retry count of 0, and created_at is only checked for being set.
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(r2_key || ' ' || user_id || ' ' || reason || ' ' || "
                                    "retry_count || ' ' || (created_at IS NOT NULL), '; ') FROM "
                                    "(SELECT * FROM r2_orphan_queue ORDER BY r2_key)"),
              "laps/u1/l1.gz u1 delete_lap_r2_failed 0 1; laps/u1/l2.gz u1 supabase_post_failed_r2_cleanup 0 1");
}

}  // namespace
}  // namespace zv::storage
