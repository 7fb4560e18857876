// A session or lap removed in the cloud is never queued for upload again,
// whichever path tries: one tombstoned session and one tombstoned lap of a
// live session, walked through every path that queues uploads again: the
// session and stuck-lap requeues, the corner generation requeue, the
// programme result upload page and store.

#include "storage/uploads/corner_snapshot_passes.hpp"
#include "storage/internal/schema.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/sessions/session_totals.hpp"

#include "program_fixtures.hpp"
#include "seeded_database.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zv::storage {
namespace {

using testing::Cells;

class TombstonePaths : public ::testing::Test {
protected:
    void SetUp() override {
        const Cells owner{{"owner_user_id", "user-a"}, {"owner_environment", "production"}};
        const Cells stuck{{"sync_error_count", std::int64_t{10}}, {"last_sync_error", "e"},
                          {"parked_until", std::int64_t{900}}};
        for (const char* id : {"gone", "kept"}) {
            const std::string session = id;
            db.session(session, testing::merged(owner, {{"is_synced", std::int64_t{1}}}));
            for (std::int64_t n = 1; n <= 2; ++n) {
                const std::string lap = session + "-lap" + std::to_string(n);
                db.lap(lap, session, testing::merged(stuck, {{"lap_number", n}, {"is_synced", std::int64_t{1}}}));
                db.corner(lap + "-c", session, lap, {{"is_synced", std::int64_t{1}}});
            }
            db.engineer_report(session + "-report", session, {{"is_synced", std::int64_t{1}}});
            db.program_result(session + "-result", session, {{"is_synced", std::int64_t{1}}});
        }
        // The laps to be removed with their corner generations acknowledged, as an upload leaves them.
        for (const char* lap : {"gone-lap1", "gone-lap2", "kept-lap1"}) {
            db.acked_corner_snapshot(lap, std::string(lap).substr(0, 4));
        }
        ASSERT_TRUE(tombstone_session(db.db(), "gone"));
        ASSERT_TRUE(tombstone_lap(db.db(), "kept-lap1"));
        // Stored again after the cloud removed it: a new lap arrives waiting, and stuck.
        db.lap("gone-late", "gone", testing::merged(stuck, {{"lap_number", std::int64_t{3}}}));
        db.acked_corner_snapshot("gone-late", "gone");
        ASSERT_TRUE(update_session_end(db.db(), "gone", std::nullopt));
        // The tombstones' generations left acknowledged, as a missed mark would leave them.
        db.exec("UPDATE corner_snapshots SET state = 'acked', invalidation_reason = NULL");
    }

    // Every row of the tombstones with its upload state and counters; of a corner
    // generation, its id and whether it waits for upload.
    std::string tombstones() {
        return db.value<std::string>(
            "SELECT group_concat(row, ' ') FROM ("
            "SELECT 's:' || id || ':' || is_synced || ':' || cloud_accepted AS row FROM sessions WHERE id = 'gone' "
            "UNION ALL SELECT 'l:' || id || ':' || is_synced || ':' || sync_error_count || ':' || "
            "coalesce(last_sync_error, '-') || ':' || coalesce(parked_until, '-') FROM laps "
            "WHERE session_id = 'gone' OR id = 'kept-lap1' "
            "UNION ALL SELECT 'c:' || id || ':' || is_synced FROM session_corners "
            "WHERE session_id = 'gone' OR lap_id = 'kept-lap1' "
            "UNION ALL SELECT 'r:' || id || ':' || is_synced FROM engineer_reports WHERE session_id = 'gone' "
            "UNION ALL SELECT 'p:' || id || ':' || is_synced FROM program_results WHERE session_id = 'gone' "
            "UNION ALL SELECT 'g:' || lap_id || ':' || generation_id || ':' || (state = 'pending') FROM corner_snapshots "
            "WHERE session_id = 'gone' OR lap_id = 'kept-lap1' "
            "ORDER BY 1)");
    }

    testing::SeededDatabase db;
};

TEST_F(TombstonePaths, NoPathQueuesATombstoneAgain) {
    const AccountScope account{"user-a", "production"};
    using Ids = std::optional<std::vector<std::string>>;
    struct Path {
        const char* name;
        std::function<bool(Connection&)> run;  // false when the path itself failed
    };
    const Path paths[] = {
        {"requeue of the removed session", [](Connection& c) { return requeue_session_upload(c, "gone").has_value(); }},
        {"requeue of the session with a removed lap",
         [](Connection& c) { return requeue_session_upload(c, "kept").value_or(false); }},
        {"stuck lap reset, every account",
         [](Connection& c) { return reset_stuck_lap_uploads(c, std::nullopt, std::nullopt).has_value(); }},
        {"stuck lap reset, the account",
         [&](Connection& c) { return reset_stuck_lap_uploads(c, std::nullopt, account).has_value(); }},
        {"stuck lap reset, the sessions named",
         [&](Connection& c) { return reset_stuck_lap_uploads(c, Ids{{"gone", "kept"}}, account).has_value(); }},
        {"the file stored again",
         [](Connection& c) { return update_session_end(c, "gone", std::nullopt).has_value(); }},
        {"corner generations requeued",
         [](Connection& c) {
             auto tx = Transaction::begin(c, Transaction::Mode::immediate);
             return tx && requeue_acked_corner_snapshots(c, "2026-02-01T00:00:00Z") && tx->commit();
         }},
    };
    const std::string before = tombstones();
    ASSERT_NE(before.find("l:gone-late:0:10:e:900"), std::string::npos) << before;
    for (const Path& path : paths) {
        EXPECT_TRUE(path.run(db.db())) << path.name;
        EXPECT_EQ(tombstones(), before) << path.name;
        EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = 'gone'"), 2) << path.name;
    }
    // The programme result paths: the upload page, its marks and the store.
    testing::expect_programme_paths_skip_tombstone(db, "gone");
    // The paths did their work on everything else.
    EXPECT_EQ(db.value<std::string>("SELECT is_synced || ':' || sync_error_count FROM laps WHERE id = 'kept-lap2'"),
              "0:0");
}

}  // namespace
}  // namespace zv::storage
