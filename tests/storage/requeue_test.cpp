// Sending data back to the upload queue, in storage: the requeue of an
// uploaded session, the reset of laps stuck on their error budget, the
// session a file row stands for, and the restore of a session removed in the
// cloud with everything that belongs to it, including corner generations that
// can and cannot be re-sealed and a failure that undoes it all.

#include "storage/uploads/requeue.hpp"

#include "processing_fixtures.hpp"
#include "core/uuid.hpp"
#include "storage/uploads/corner_generations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::storage {
namespace {

using testing::Cells;

// The session_id column of a file row may hold a session id, a lap id or an id that matches
// neither. The lookup gives the session itself in the first case and the lap's session in the
// second, so "lap-1" leads to "s1". An id that matches nothing, a NULL and a missing file row all
// give an empty optional.
TEST(IbtFileSession, TheFileRowsSessionOrTheSessionOfTheLapItNames) {
    testing::SeededDatabase db;
    db.session("s1");
    db.lap("lap-1", "s1");
    // The session is passed as a cell so that one helper can write both text and NULL; the other
    // columns only fill the row.
    const auto file = [&](std::string id, testing::Cell session) {
        db.insert("ibt_files", {{"id", id},
                                {"file_path", "/t/" + id},
                                {"file_name", id},
                                {"file_size_bytes", std::int64_t{1}},
                                {"file_modified_at", "x"},
                                {"discovered_at", "x"},
                                {"created_at", "x"},
                                {"updated_at", "x"},
                                {"session_id", session}});
    };
    file("by-session", "s1");
    file("by-lap", "lap-1");
    file("dangling", "nothing");
    file("none", nullptr);
    EXPECT_EQ(ibt_file_session(db.db(), "by-session"), "s1");
    EXPECT_EQ(ibt_file_session(db.db(), "by-lap"), "s1");
    EXPECT_EQ(ibt_file_session(db.db(), "dangling"), std::nullopt);
    EXPECT_EQ(ibt_file_session(db.db(), "none"), std::nullopt);
    EXPECT_EQ(ibt_file_session(db.db(), "no such file"), std::nullopt);
}

// Three sealed laps of one removed session, set apart by two properties: whether the lap itself is
// marked removed (is_synced 2) and whether its samples are still there. "kept" is removed with
// samples, "broken" is removed without them, and "unmarked" has lost its samples but was never
// marked removed.
class SessionRestore : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string* lap : {&kept, &broken, &unmarked}) {
            *lap = testing::insert_lap(db, session);
            db.corner(core::new_uuid_v4().to_string(), session, *lap);
            // Sealing has to come first, while the samples are still in place; the updates below
            // then turn a finished snapshot into one of a removed session.
            auto sealed = seal_corner_snapshot(db.db(), *lap, "2025-01-01T00:00:00+00:00");
            // A fatal failure in SetUp keeps the test body from running, so no test works on
            // half-prepared laps.
            ASSERT_TRUE(sealed) << sealed.error().text();
        }
        // The report and the result hang on the session and not on a lap, and both start out as
        // removed.
        db.engineer_report("report", session, {{"is_synced", std::int64_t{2}}});
        db.program_result("result", session, {{"is_synced", std::int64_t{2}}});
        // Removed in the cloud: the session, two of its laps and their corners.
        db.exec("UPDATE sessions SET is_synced = 2, cloud_accepted = 1, sync_error_count = 4, "
                "last_sync_error = 'gone', sync_retry_after = 99");
        // "unmarked" is left out here and in the corner update below: its session is removed while
        // its own row and corner are not. That separates laps a restore has to reset from laps it
        // merely finds.
        db.exec("UPDATE laps SET is_synced = 2, sync_error_count = 3, last_sync_error = 'x' WHERE id IN ('" + kept +
                "', '" + broken + "')");
        db.exec("UPDATE session_corners SET is_synced = 2 WHERE lap_id <> '" + unmarked + "'");
        // Two laps whose stored samples are gone can no longer be sealed.
        db.exec("UPDATE laps SET telemetry_blob = NULL WHERE id IN ('" + broken + "', '" + unmarked + "')");
    }

    template <class T>
    T value(const std::string& sql) {
        return db.value<T>(sql);
    }

    // The initialiser of session uses db, and members are built in the order they are declared, so
    // db must stay above it.
    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    std::string kept, broken, unmarked;
};

// Each lap takes its own path. "kept" goes back to waiting with a new snapshot. "broken" is reset,
// cannot be sealed and is put back to removed. "unmarked" cannot be sealed either, but there is no
// removal to put back.
TEST_F(SessionRestore, EverythingRemovedComesBackExceptLapsThatCannotBeResealed) {
    // Read before the restore, because the same row is expected to carry another generation id
    // afterwards.
    const std::string before = value<std::string>("SELECT generation_id FROM corner_snapshots WHERE lap_id = '" + kept + "'");
    auto restored = restore_session_for_resync(db.db(), session, "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(restored) << restored.error().text();

    // Counts both laps that were marked removed, including "broken", which ends up removed again:
    // 2 are reset, 1 of them is put back, and 1 stays waiting for upload.
    EXPECT_EQ(restored->laps_restored, 2U);
    EXPECT_EQ(restored->sessions_restored, 1U);
    std::vector<std::string> skipped = restored->snapshots.skipped_laps;
    // Sorting both sides makes the check independent of the lap ids and of the order in which laps
    // were skipped.
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> expected{broken, unmarked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skipped, expected);
    EXPECT_EQ(restored->snapshots.laps_put_back, 1U) << "only a lap removed before the restore goes back";

    // The expected text reads column by column: is_synced 0, cloud_accepted 0,
    // cloud_restore_requested 1, sync_error_count 0, then a dash each for the cleared error text
    // and retry time. The coalesce calls are needed because joining a NULL in SQL makes the whole
    // text NULL.
    EXPECT_EQ(value<std::string>("SELECT is_synced || cloud_accepted || cloud_restore_requested || sync_error_count "
                                 "|| coalesce(last_sync_error, '-') || coalesce(sync_retry_after, '-') FROM sessions"),
              "0010--");
    EXPECT_EQ(value<std::string>("SELECT is_synced || sync_error_count || coalesce(last_sync_error, '-') FROM laps "
                                 "WHERE id = '" + kept + "'"),
              "00-");
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + broken + "'"), 2);
    // This lap was at 0 before the restore; being skipped must not turn it into a removed one.
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + unmarked + "'"), 0);
    // The ORDER BY sorts on a comparison that is 0 for "kept" and 1 for "broken", so the order is
    // fixed whatever the ids are. Each corner shares the fate of its lap: 0 for the one restored,
    // 2 for the one put back.
    EXPECT_EQ(value<std::string>("SELECT group_concat(lap_id || ':' || is_synced) FROM (SELECT lap_id, is_synced "
                                 "FROM session_corners WHERE lap_id IN ('" + kept + "', '" + broken + "') "
                                 "ORDER BY lap_id = '" + broken + "')"),
              kept + ":0," + broken + ":2");
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM engineer_reports"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM program_results"), 0);

    // The restored lap has a fresh pending generation; the others stay removed.
    EXPECT_EQ(value<std::string>("SELECT state || coalesce(invalidation_reason, '-') || updated_at FROM "
                                 "corner_snapshots WHERE lap_id = '" + kept + "'"),
              "pending-2025-02-01T00:00:00+00:00");
    // A changed id shows that the lap was sealed again and that the old generation was not merely
    // set back to pending.
    EXPECT_NE(value<std::string>("SELECT generation_id FROM corner_snapshots WHERE lap_id = '" + kept + "'"), before);
    // These two are "broken" and "unmarked". The latter was never marked itself, but marking a
    // session removed invalidates a snapshot as well, as the trigger test in schema_test.cpp
    // shows.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM corner_snapshots WHERE state = 'invalidated' AND "
                                  "invalidation_reason = 'deleted'"),
              2);
}

TEST_F(SessionRestore, AFailureOtherThanUnsealableDataUndoesTheWholeRestore) {
    // A lap number out of range is no reason to skip: it ends the restore.
    db.exec("UPDATE laps SET lap_number = -1 WHERE id = '" + kept + "'");
    // "broken" and "unmarked" would only be skipped, as in the test above, so the bad lap number
    // of "kept" is what makes this call fail.
    auto restored = restore_session_for_resync(db.db(), session, "2025-02-01T00:00:00+00:00");
    ASSERT_FALSE(restored);
    // SQLite is in autocommit mode only while no transaction is open, so this shows that the
    // failed restore ended its own.
    EXPECT_TRUE(db.db().in_autocommit());
    // The session, the lap and the report are rows that a successful restore sets to 0. Finding 2
    // in each shows that the rollback covers more than the lap that failed.
    EXPECT_EQ(value<std::string>("SELECT group_concat(DISTINCT is_synced) FROM sessions"), "2");
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + kept + "'"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM engineer_reports"), 2);
}

// Uploaded rows (1) are not removed ones (2), so the restore succeeds with zero counts. The retry
// time and the error count stay, although a restore that finds something clears them.
TEST(SessionRestoreNothingRemoved, LeavesEveryRowAlone) {
    testing::SeededDatabase db;
    db.session("s1", {{"is_synced", std::int64_t{1}}, {"sync_retry_after", std::int64_t{50}}});
    db.lap("lap-1", "s1", {{"is_synced", std::int64_t{1}}, {"sync_error_count", std::int64_t{2}}});
    auto restored = restore_session_for_resync(db.db(), "s1", "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->laps_restored, 0U);
    EXPECT_EQ(restored->sessions_restored, 0U);
    EXPECT_TRUE(restored->snapshots.skipped_laps.empty());
    // "1050" is is_synced 1, cloud_restore_requested 0 and sync_retry_after 50; in the same way
    // "12" below is is_synced 1 and 2 errors.
    EXPECT_EQ(db.value<std::string>("SELECT is_synced || coalesce(cloud_restore_requested, 0) || sync_retry_after "
                                    "FROM sessions"),
              "1050");
    EXPECT_EQ(db.value<std::string>("SELECT is_synced || sync_error_count FROM laps"), "12");
}

}  // namespace
}  // namespace zv::storage

namespace zv::storage {
namespace {

// One session of each upload state, with laps, a corner, a report and results
// in every state, so each case shows exactly which rows moved.
class SessionRequeue : public ::testing::Test {
protected:
    void SetUp() override {
        // is_synced is 1 for uploaded, 0 for waiting and 2 for removed. The three laps made in
        // each session run through the same states in that order, so position tells the state in
        // the texts built by state_of.
        for (const auto& [session, state] : std::vector<std::pair<std::string, std::int64_t>>{
                 {"uploaded", 1}, {"waiting", 0}, {"removed", 2}}) {
            db.session(session, {{"is_synced", state}, {"cloud_accepted", std::int64_t{1}}});
            const Cells uploaded_lap{{"is_synced", std::int64_t{1}}, {"sync_error_count", std::int64_t{3}},
                                     {"last_sync_error", "e"}};
            // Only the waiting lap is parked, which lets a test see that a requeue clears the
            // errors of such a lap but keeps its parking time.
            const Cells waiting_lap{{"is_synced", std::int64_t{0}}, {"sync_error_count", std::int64_t{3}},
                                    {"last_sync_error", "e"}, {"parked_until", std::int64_t{500}}};
            const Cells removed_lap{{"is_synced", std::int64_t{2}}, {"sync_error_count", std::int64_t{3}},
                                    {"last_sync_error", "e"}};
            // The number also serves as stint and run number. The schema refuses two reports of
            // one stint with the same personality, so the three reports of a session need
            // different stints.
            std::int64_t n = 0;
            for (const Cells* cells : {&uploaded_lap, &waiting_lap, &removed_lap}) {
                // The ids end in lap1, lap2 and lap3, so sorting by id in state_of returns the
                // rows in the order they were made.
                const std::string lap = session + "-lap" + std::to_string(++n);
                db.lap(lap, session, testing::merged(*cells, {{"lap_number", n}}));
                // Takes the upload state from the first cell of the lap's list, so is_synced must
                // stay first in all three lists above. The corner, report and result then share
                // the state of their lap.
                db.corner(lap + "-c", session, lap, {{"is_synced", (*cells)[0].second}});
                db.engineer_report(lap + "-report", session,
                                   {{"stint_number", n}, {"is_synced", (*cells)[0].second}});
                db.program_result(lap + "-result", session, {{"run", n}, {"is_synced", (*cells)[0].second}});
            }
        }
    }

    // Puts the whole upload state of a session into one text, so that a single comparison shows a
    // change in any of the columns listed. It needs a session that exists with its rows: a missing
    // part is NULL, and that makes the entire text NULL.
    std::string state_of(const std::string& session) {
        // The closing bracket ends the inner select that each use opens. Rows are sorted there,
        // before group_concat joins them.
        const std::string rows = " WHERE session_id = '" + session + "' ORDER BY id)";
        return db.value<std::string>(
            "SELECT (SELECT is_synced || '/' || cloud_accepted FROM sessions WHERE id = '" + session + "') || "
            "' laps ' || (SELECT group_concat(is_synced || ':' || sync_error_count || ':' || "
            "coalesce(last_sync_error, '-') || ':' || coalesce(parked_until, '-'), ' ') FROM (SELECT * FROM laps" +
            rows + ") || ' corners ' || (SELECT group_concat(is_synced, '') FROM (SELECT * FROM session_corners" +
            rows + ") || ' reports ' || (SELECT group_concat(is_synced, '') FROM (SELECT * FROM engineer_reports" +
            rows + ") || ' results ' || (SELECT group_concat(is_synced, '') FROM (SELECT * FROM program_results" +
            rows + ")");
    }

    testing::SeededDatabase db;
};

TEST_F(SessionRequeue, AnUploadedSessionGoesBackWithWhatWasUploadedAndNothingRemoved) {
    const std::string waiting = state_of("waiting");
    const std::string removed = state_of("removed");
    ASSERT_TRUE(requeue_session_upload(db.db(), "uploaded").value());
    // Before the call the laps read "1:3:e:- 0:3:e:500 2:3:e:-". The uploaded one becomes 0 and
    // loses its errors, the waiting one loses its errors but keeps 500, and the removed one is
    // untouched. Corners, reports and results go from 102 to 002.
    EXPECT_EQ(state_of("uploaded"),
              "0/0 laps 0:0:-:- 0:0:-:500 2:3:e:- corners 002 reports 002 results 002");
    EXPECT_EQ(state_of("waiting"), waiting);
    EXPECT_EQ(state_of("removed"), removed);
}

TEST_F(SessionRequeue, ASessionNotUploadedIsNotRequeuedAndKeepsEveryRow) {
    for (const std::string session : {"waiting", "removed", "absent"}) {
        // state_of has no text to give for a session without rows, so "absent" is left out here
        // and in the comparison below.
        const std::string before = session == "absent" ? "" : state_of(session);
        const std::string uploaded = state_of("uploaded");
        auto requeued = requeue_session_upload(db.db(), session);
        // Finding nothing to requeue is a success holding false, not an error, hence the two
        // separate checks.
        ASSERT_TRUE(requeued) << requeued.error().text();
        EXPECT_FALSE(*requeued) << session;
        if (session != "absent") {
            EXPECT_EQ(state_of(session), before);
        }
        EXPECT_EQ(state_of("uploaded"), uploaded);
        EXPECT_TRUE(db.db().in_autocommit());
    }
}

TEST_F(SessionRequeue, AFailureUndoesEveryStep) {
    const std::string before = state_of("uploaded");
    // ABORT takes back only the statement that raised it, so changes made by earlier statements
    // disappear only if the requeue rolls its transaction back. The trigger fires because the
    // session has an uploaded result to update.
    db.exec("CREATE TEMP TRIGGER refuse_results BEFORE UPDATE ON program_results "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // This tests for an error, not for the value: a success holding false would still count as
    // true here.
    EXPECT_FALSE(requeue_session_upload(db.db(), "uploaded"));
    EXPECT_TRUE(db.db().in_autocommit());
    EXPECT_EQ(state_of("uploaded"), before);
}

// Laps on the error budget in two accounts' sessions.
struct StuckLapsDatabase {
    // Builds sessions a1, a2, b1 and b2, each marked uploaded and each with the same four laps.
    // Just the first lap of a session qualifies for a reset, so the number of laps reset equals
    // the number of sessions touched.
    StuckLapsDatabase() {
        for (const std::string account : {"a", "b"}) {
            const Cells owner{{"owner_user_id", "user-" + account}, {"owner_environment", "production"}};
            for (const std::string name : {"1", "2"}) {
                const std::string session = account + name;
                db.session(session, testing::merged(owner, {{"is_synced", std::int64_t{1}}}));
                struct Lap {
                    std::int64_t errors;
                    Cells extra;
                };
                // The budget is 10 errors: 10 reaches it and 9 does not. The rejected lap is past
                // it with 12, which shows that the rejection alone keeps it out.
                const Lap laps[] = {
                    {10, {{"parked_until", std::int64_t{900}}}},           // stuck: reset
                    {12, {{"sync_rejected", "too_large"}}},                // rejected: stays
                    {9, {{"parked_until", std::int64_t{900}}}},            // under the budget: stays
                    {10, {{"is_synced", std::int64_t{1}}}},                // uploaded: stays
                };
                std::int64_t n = 0;
                for (const Lap& lap : laps) {
                    ++n;
                    db.lap(session + "-lap" + std::to_string(n), session,
                           testing::merged({{"lap_number", n}, {"sync_error_count", lap.errors},
                                            {"last_sync_error", "e"}},
                                           lap.extra));
                }
            }
        }
    }

    // Session state, then per lap: state, errors, error text and parking.
    std::string state_of(const std::string& session) {
        return db.value<std::string>(
            "SELECT (SELECT is_synced FROM sessions WHERE id = '" + session + "') || ' ' || "
            "group_concat(is_synced || ':' || sync_error_count || ':' || coalesce(last_sync_error, '-') || ':' || "
            "coalesce(parked_until, '-'), ' ') FROM (SELECT * FROM laps WHERE session_id = '" + session +
            "' ORDER BY lap_number)");
    }

    testing::SeededDatabase db;
};

// The leading 1 is the session's state, followed by the four laps in lap order. After a reset only
// that digit and the first lap differ, "0:10:e:900" becoming "0:0:-:-", so unlike a requeue this
// also clears the parking time.
const std::string kStuckUntouched = "1 0:10:e:900 0:12:e:- 0:9:e:900 1:10:e:-";
const std::string kStuckReset = "0 0:0:-:- 0:12:e:- 0:9:e:900 1:10:e:-";

TEST(StuckLaps, OnlyLapsOnTheBudgetAndNotRejectedAreResetWithTheirSessions) {
    using Ids = std::optional<std::vector<std::string>>;
    struct Case {
        const char* what;
        // No list means every session, whereas an empty list means none; the end of this test
        // relies on that difference.
        Ids ids;
        std::optional<AccountScope> scope;
        std::uint32_t laps_reset;
        std::vector<std::string> reset_sessions;
    };
    const AccountScope a{"user-a", "production"};
    // List and account narrow each other. With a2, b1 and "absent" under account a, b1 belongs to
    // someone else and "absent" does not exist, so one lap of a2 is left. An id outside the
    // account is passed over without an error.
    const Case cases[] = {
        {"everyone", std::nullopt, std::nullopt, 4, {"a1", "a2", "b1", "b2"}},
        {"one account", std::nullopt, a, 2, {"a1", "a2"}},
        {"one account, some ids", Ids{{"a2", "b1", "absent"}}, a, 1, {"a2"}},
        {"ids without an account", Ids{{"a2", "b1"}}, std::nullopt, 2, {"a2", "b1"}},
        {"ids of another account", Ids{{"b1"}}, a, 0, {}},
    };
    for (const Case& c : cases) {
        // A reset changes the rows, so each case needs a database of its own.
        StuckLapsDatabase stuck;
        auto count = reset_stuck_lap_uploads(stuck.db.db(), c.ids, c.scope);
        ASSERT_TRUE(count) << c.what << ": " << count.error().text();
        EXPECT_EQ(*count, c.laps_reset) << c.what;
        for (const std::string session : {"a1", "a2", "b1", "b2"}) {
            const bool expected_reset = std::find(c.reset_sessions.begin(), c.reset_sessions.end(), session) !=
                                        c.reset_sessions.end();
            EXPECT_EQ(stuck.state_of(session), expected_reset ? kStuckReset : kStuckUntouched) << c.what << " " << session;
        }
    }

    // An empty list does not even open a transaction, so it also runs inside the caller's.
    StuckLapsDatabase stuck;
    // SQLite refuses to begin a transaction inside an open one, so the call below would fail if it
    // tried.
    auto tx = Transaction::begin(stuck.db.db());
    ASSERT_TRUE(tx);
    EXPECT_EQ(reset_stuck_lap_uploads(stuck.db.db(), std::vector<std::string>{}, std::nullopt).value(), 0U);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(stuck.state_of("a1"), kStuckUntouched);
}

TEST(StuckLaps, AnUploadedSessionWithAnyWaitingLapWaitsAgainOnlyWhenSomeLapWasReset) {
    StuckLapsDatabase stuck;
    testing::SeededDatabase& db = stuck.db;
    // a2's stuck lap has been retried already; its other waiting laps still hold it back.
    db.exec("UPDATE laps SET sync_error_count = 0 WHERE id = 'a2-lap1'");
    // Lap 1 no longer has 10 errors, so nothing is reset. Waiting laps alone do not move the
    // session, which stays at 1.
    EXPECT_EQ(reset_stuck_lap_uploads(db.db(), std::vector<std::string>{"a2"}, std::nullopt).value(), 0U);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = 'a2'"), 1);

    // The reset of a1's lap is the only one counted, yet a2 moves to waiting too: once some lap
    // was reset, a listed session with waiting laps follows. The b sessions are not in the list
    // and stay at 1.
    EXPECT_EQ(reset_stuck_lap_uploads(db.db(), std::vector<std::string>{"a1", "a2"}, std::nullopt).value(), 1U);
    EXPECT_EQ(db.value<std::string>(
                  "SELECT group_concat(id || ':' || is_synced, ' ') FROM (SELECT * FROM sessions ORDER BY id)"),
              "a1:0 a2:0 b1:1 b2:1");
}

TEST(StuckLaps, AFailureUndoesTheLapsAsWell) {
    StuckLapsDatabase stuck;
    // Refusing the session update makes the reset fail after laps may already have changed, and
    // only a shared transaction can bring those back.
    stuck.db.exec("CREATE TEMP TRIGGER refuse_sessions BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(reset_stuck_lap_uploads(stuck.db.db(), std::nullopt, std::nullopt));
    EXPECT_TRUE(stuck.db.db().in_autocommit());
    EXPECT_EQ(stuck.state_of("a1"), kStuckUntouched);
}

}  // namespace
}  // namespace zv::storage
