// Sending data back to the upload queue, in storage: the requeue of an
// uploaded session, the reset of laps stuck on their error budget, the
// session a file row stands for, and the restore of a session removed in the
// cloud with everything that belongs to it, including corner generations that
// can and cannot be re-sealed and a failure that undoes it all.

#include "storage/requeue.hpp"

#include "processing_fixtures.hpp"
#include "core/uuid.hpp"
#include "storage/corner_generations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::storage {
namespace {

using testing::Cells;

TEST(IbtFileSession, TheFileRowsSessionOrTheSessionOfTheLapItNames) {
    testing::SeededDatabase db;
    db.session("s1");
    db.lap("lap-1", "s1");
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

class SessionRestore : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string* lap : {&kept, &broken, &unmarked}) {
            *lap = testing::insert_lap(db, session);
            db.corner(core::new_uuid_v4().to_string(), session, *lap);
            auto sealed = seal_corner_snapshot(db.db(), *lap, "2025-01-01T00:00:00+00:00");
            ASSERT_TRUE(sealed) << sealed.error().text();
        }
        db.engineer_report("report", session, {{"is_synced", std::int64_t{2}}});
        db.program_result("result", session, {{"is_synced", std::int64_t{2}}});
        // Removed in the cloud: the session, two of its laps and their corners.
        db.exec("UPDATE sessions SET is_synced = 2, cloud_accepted = 1, sync_error_count = 4, "
                "last_sync_error = 'gone', sync_retry_after = 99");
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

    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    std::string kept, broken, unmarked;
};

TEST_F(SessionRestore, EverythingRemovedComesBackExceptLapsThatCannotBeResealed) {
    const std::string before = value<std::string>("SELECT generation_id FROM corner_snapshots WHERE lap_id = '" + kept + "'");
    auto restored = restore_session_for_resync(db.db(), session, "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(restored) << restored.error().text();

    EXPECT_EQ(restored->laps_restored, 2U);
    EXPECT_EQ(restored->sessions_restored, 1U);
    std::vector<std::string> skipped = restored->snapshots.skipped_laps;
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> expected{broken, unmarked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skipped, expected);
    EXPECT_EQ(restored->snapshots.laps_put_back, 1U) << "only a lap removed before the restore goes back";

    EXPECT_EQ(value<std::string>("SELECT is_synced || cloud_accepted || cloud_restore_requested || sync_error_count "
                                 "|| coalesce(last_sync_error, '-') || coalesce(sync_retry_after, '-') FROM sessions"),
              "0010--");
    EXPECT_EQ(value<std::string>("SELECT is_synced || sync_error_count || coalesce(last_sync_error, '-') FROM laps "
                                 "WHERE id = '" + kept + "'"),
              "00-");
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + broken + "'"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + unmarked + "'"), 0);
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
    EXPECT_NE(value<std::string>("SELECT generation_id FROM corner_snapshots WHERE lap_id = '" + kept + "'"), before);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM corner_snapshots WHERE state = 'invalidated' AND "
                                  "invalidation_reason = 'deleted'"),
              2);
}

TEST_F(SessionRestore, AFailureOtherThanUnsealableDataUndoesTheWholeRestore) {
    // A lap number out of range is no reason to skip: it ends the restore.
    db.exec("UPDATE laps SET lap_number = -1 WHERE id = '" + kept + "'");
    auto restored = restore_session_for_resync(db.db(), session, "2025-02-01T00:00:00+00:00");
    ASSERT_FALSE(restored);
    EXPECT_TRUE(db.db().in_autocommit());
    EXPECT_EQ(value<std::string>("SELECT group_concat(DISTINCT is_synced) FROM sessions"), "2");
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + kept + "'"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM engineer_reports"), 2);
}

TEST(SessionRestoreNothingRemoved, LeavesEveryRowAlone) {
    testing::SeededDatabase db;
    db.session("s1", {{"is_synced", std::int64_t{1}}, {"sync_retry_after", std::int64_t{50}}});
    db.lap("lap-1", "s1", {{"is_synced", std::int64_t{1}}, {"sync_error_count", std::int64_t{2}}});
    auto restored = restore_session_for_resync(db.db(), "s1", "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->laps_restored, 0U);
    EXPECT_EQ(restored->sessions_restored, 0U);
    EXPECT_TRUE(restored->snapshots.skipped_laps.empty());
    EXPECT_EQ(db.value<std::string>("SELECT is_synced || coalesce(cloud_restore_requested, 0) || sync_retry_after "
                                    "FROM sessions"),
              "1050");
    EXPECT_EQ(db.value<std::string>("SELECT is_synced || sync_error_count FROM laps"), "12");
}

}  // namespace
}  // namespace zv::storage
