// The History view's local reads: the account stamp, the scope of each list,
// pages and their counts, the upload-complete fill and the lap states.

#include "commands/history/session_history.hpp"

#include "storage/account_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::commands {
namespace {

using sync::testing::ServiceHarness;

// Plants sessions and laps with plain SQL and checks what the History commands return for them as
// JSON. Each read goes through local_read_of, which ties the list to the signed-in account, or to
// sessions without an owner when signed out. If the account stamped in the database differs from
// the signed-in one, the read corrects the stamp and logs this warning, so counting the warning
// tells how often that happened. In the rows, is_synced 0 stands for not uploaded, 1 for uploaded
// and 2 for removed in the cloud.
constexpr std::string_view kStampWarning = "[history] the account stamp disagreed with the signed-in account; realigned";

// Tests start signed out, so rows planted without an owner are the ones listed unless a test signs
// in.
class SessionHistoryTest : public ::testing::Test {
protected:
    // The lock lasts only for this call, which leaves the database free for the command that
    // follows. A failed assertion ends this helper, not the calling test.
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto done = db->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().text();
    }

    // A session; `owner` empty: recorded while signed out.
    void session(std::string_view id, std::string_view started, int synced, std::string_view owner = "",
                 std::string_view best = "NULL") {
        // The owner's two columns are filled together or both left NULL. `best` is pasted in
        // unquoted, so it has to be a number of milliseconds or NULL.
        const std::string owner_sql = owner.empty() ? "NULL, NULL" : fmt::format("'{}', 'production'", owner);
        exec(fmt::format("INSERT INTO sessions (id, track_name, track_config, car_name, session_type, started_at, "
                         "created_at, total_laps, best_lap_time_ms, is_synced, owner_user_id, owner_environment, sim) "
                         "VALUES ('{0}', 'Spa', NULL, 'GT3', 'Practice', '{1}', '{1}', 3, {2}, {3}, {4}, 'lmu')",
                         id, started, best, synced, owner_sql));
    }

    // The extra texts are appended inside the two SQL lists, so each must begin with a comma and
    // both must name the same number of items in the same order: ", is_synced" goes with ", 1".
    // Without them the lap has a time of 90125 ms and no official time.
    void lap(std::string_view id, std::string_view session_id, int number, std::string_view extra_columns = "",
             std::string_view extra_values = "") {
        exec(fmt::format("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, "
                         "telemetry_blob, summary, braking_zones, created_at{3}) VALUES ('{0}', '{1}', {2}, 90125, 1, "
                         "0, 0, X'1f8b', '{{}}', '[]', '2024-06-01T10:05:00+00:00'{4})",
                         id, session_id, number, extra_columns, extra_values));
    }

    // For reads that must succeed. A refusal fails the test with its error text and yields an
    // empty Json.
    core::Json ok(core::async::Task<CommandReply> task) {
        const CommandReply reply = harness_.run(std::move(task));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? core::Json::parse(*reply) : core::Json();
    }

    // Keeps the order of the rows, so comparing the result also checks how the list is sorted.
    std::vector<std::string> ids(const core::Json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row["id"].get<std::string>());
        return out;
    }

    // Must come before harness_, whose database is opened inside this folder.
    test::TempDir dir_;
    ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", nullptr, {},
                            sync::testing::migrated_database(dir_.path())};
};

TEST_F(SessionHistoryTest, SignedOutListsTheSessionsOfNoAccountWithoutRealigning) {
    test::LogCapture log;
    // Chosen to show both conversions: 10:00:00.250 at +02:00 is returned as 08:00:00.250 UTC, and
    // 65004 ms, one minute and 5004 ms, as "1:05.004".
    session("mine", "2024-06-01T10:00:00.250+02:00", 0, "", "65004");
    session("theirs", "2024-06-02T10:00:00+00:00", 0, "someone-else");
    const core::Json rows = ok(get_session_history(local_read_of(harness_.service)));
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0], core::Json::parse(R"({"id":"mine","trackName":"Spa","trackConfig":null,"carName":"GT3",)"
                                         R"("sessionType":"Practice","startedAt":"2024-06-01T08:00:00.250+00:00",)"
                                         R"("totalLaps":3,"bestLapTime":"1:05.004","isSynced":false,)"
                                         R"("uploadComplete":false,"cloudDeleted":false,"sim":"lmu"})"));
    // Collects the keys in the order they are written. The expected list is not alphabetical, so
    // this pins the field order as well as the names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "trackName", "trackConfig", "carName", "sessionType", "startedAt",
                                              "totalLaps", "bestLapTime", "isSynced", "uploadComplete", "cloudDeleted",
                                              "sim"}));
    // Signed out and never stamped already agree, so there is nothing to realign.
    EXPECT_EQ(log.count(kStampWarning), 0u);
}

TEST_F(SessionHistoryTest, ASignInRealignsTheStampOnceAndListsThatAccount) {
    session("anon", "2024-06-01T10:00:00+00:00", 0);
    session("acct", "2024-06-02T10:00:00+00:00", 0, sync::testing::kUserId);
    // Signing in leaves the stamp in the database as it was; the first read afterwards finds the
    // difference and corrects it.
    harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
    test::LogCapture log;
    EXPECT_EQ(ids(ok(get_session_history(local_read_of(harness_.service)))), std::vector<std::string>{"acct"});
    EXPECT_EQ(ids(ok(get_laps_for_session(local_read_of(harness_.service), "anon"))), std::vector<std::string>{});
    EXPECT_EQ(log.count(kStampWarning), 1u) << "the second read finds the stamp in line";
    {
        // The block releases the lock before the next read needs the database.
        auto db = harness_.service->db.lock();
        auto scope = storage::active_account_scope(*db);
        ASSERT_TRUE(scope);
        EXPECT_EQ(*scope, (storage::AccountScope{sync::testing::kUserId, "production"}));
    }
    // Signing out makes the stamp disagree again. The next read realigns it to no account, which
    // brings the total to two warnings.
    harness_.sign_out();
    EXPECT_EQ(ids(ok(get_session_history(local_read_of(harness_.service)))), std::vector<std::string>{"anon"});
    EXPECT_EQ(log.count(kStampWarning), 2u);
}

TEST_F(SessionHistoryTest, PagesCountEveryMatchAndSayWhetherMoreFollow) {
    std::string values;
    // The minute of started_at equals the index, so s44 is the newest, while created_at is the
    // same for all and cannot decide the order. The first ten, s00 to s09, are not uploaded.
    for (int i = 0; i < 45; ++i) {
        values += fmt::format("{}('s{:02}', 'Spa', 'GT3', 'Practice', '2024-06-01T10:{:02}:00+00:00', "
                              "'2024-06-01T10:00:00+00:00', {})",
                              i == 0 ? "" : ", ", i, i, i < 10 ? 0 : 1);
    }
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced) VALUES " +
         values);
    struct Case {
        std::uint32_t offset;
        std::size_t rows;
        bool has_more;
    };
    // With 45 rows in pages of 20, offset 20 ends at row 40 and more follow; offset 40 returns the
    // last 5. An offset past the end gives an empty page, not an error, and the total is still 45.
    for (const Case c : {Case{0, 20, true}, Case{20, 20, true}, Case{40, 5, false}, Case{60, 0, false}}) {
        const core::Json page = ok(get_session_history_paginated(local_read_of(harness_.service), 20, c.offset, false));
        EXPECT_EQ(page["sessions"].size(), c.rows) << c.offset;
        EXPECT_EQ(page["total"], 45) << c.offset;
        EXPECT_EQ(page["hasMore"], c.has_more) << c.offset;
    }
    const core::Json first = ok(get_session_history_paginated(local_read_of(harness_.service), 2, 0, false));
    EXPECT_EQ(ids(first["sessions"]), (std::vector<std::string>{"s44", "s43"})) << "newest first";

    // The last argument keeps only sessions not yet uploaded. The total then counts just those
    // ten, and s09 is the newest of them.
    const core::Json pending = ok(get_session_history_paginated(local_read_of(harness_.service), 20, 0, true));
    EXPECT_EQ(pending["total"], 10);
    EXPECT_EQ(pending["sessions"].size(), 10u);
    EXPECT_EQ(pending["hasMore"], false);
    EXPECT_EQ(pending["sessions"][0]["id"], "s09");

    // The values just outside the allowed range on either side.
    for (const std::uint32_t limit : {0u, 1001u}) {
        const CommandReply refused =
            harness_.run(get_session_history_paginated(local_read_of(harness_.service), limit, 0, false));
        ASSERT_FALSE(refused) << limit;
        const core::Json error = core::Json::parse(refused.error());
        EXPECT_EQ(error["code"], "DATABASE_ERROR");
        // Searches within the message instead of comparing it whole, so text around the reason
        // does not matter.
        EXPECT_NE(error["message"].get<std::string>().find("History limit must be between 1 and 1000"),
                  std::string::npos)
            << error;
    }
}

TEST_F(SessionHistoryTest, UploadCompleteWaitsForEveryLapOfAnUploadedSession) {
    // The dates fall from one session to the next, and lists are newest first, so rows[0] to
    // rows[2] follow the order of insertion here.
    session("waiting-lap", "2024-06-03T10:00:00+00:00", 1);
    session("no-laps", "2024-06-02T10:00:00+00:00", 1);
    session("local", "2024-06-01T10:00:00+00:00", 0);
    // This one lap, not yet uploaded, is enough to hold back the whole session although l2 is
    // done.
    lap("l1", "waiting-lap", 1, ", is_synced", ", 0");
    lap("l2", "waiting-lap", 2, ", is_synced", ", 1");
    lap("l3", "local", 1, ", is_synced", ", 1");
    const core::Json rows = ok(get_session_history(local_read_of(harness_.service)));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["isSynced"], true);
    EXPECT_EQ(rows[0]["uploadComplete"], false);
    EXPECT_EQ(rows[1]["isSynced"], true);
    // A session without laps has none left to wait for, so it counts as complete as soon as it is
    // uploaded itself.
    EXPECT_EQ(rows[1]["uploadComplete"], true);
    EXPECT_EQ(rows[2]["uploadComplete"], false) << "a session not uploaded is never complete";
}

TEST_F(SessionHistoryTest, SessionsRemovedInTheCloudListOnlyAsDeleted) {
    session("gone", "2024-06-01T10:00:00+00:00", 2);
    session("here", "2024-06-02T10:00:00+00:00", 1);
    EXPECT_EQ(ids(ok(get_session_history(local_read_of(harness_.service)))), std::vector<std::string>{"here"});
    const core::Json deleted = ok(get_deleted_session_history(local_read_of(harness_.service)));
    ASSERT_EQ(ids(deleted), std::vector<std::string>{"gone"});
    EXPECT_EQ(deleted[0]["cloudDeleted"], true);
    // Only the value 1 reads as synced; the 2 of a cloud deletion shows through cloudDeleted
    // alone.
    EXPECT_EQ(deleted[0]["isSynced"], false);
    EXPECT_EQ(deleted[0]["uploadComplete"], false);
}

TEST_F(SessionHistoryTest, LapsShowTheOfficialTimeAndTheirUploadState) {
    session("s", "2024-06-01T10:00:00+00:00", 1);
    // Holds both times: the official 90000 ms is the one shown, in place of the 90125 ms that
    // lap() writes.
    lap("official", "s", 1, ", official_lap_time_ms, is_synced", ", 90000, 1");
    // Both laps have the same park time and differ in their error count. Ten errors make a lap
    // stuck even while it is parked; nine leave it parked.
    lap("stuck-parked", "s", 2, ", is_synced, sync_error_count, parked_until", ", 0, 10, 4102444800");
    lap("parked", "s", 3, ", is_synced, sync_error_count, parked_until", ", 0, 9, 4102444800");
    // Its park time has already passed, so it no longer counts and the lap is simply pending.
    lap("pending", "s", 4, ", is_synced, parked_until", ", 0, 946684800");
    lap("deleted", "s", 5, ", is_synced", ", 2");
    const core::Json laps = ok(get_laps_for_session(local_read_of(harness_.service), "s"));
    // The lap with is_synced 2 is left out, and the others come in lap order.
    ASSERT_EQ(ids(laps), (std::vector<std::string>{"official", "stuck-parked", "parked", "pending"}));
    EXPECT_EQ(laps[0], core::Json::parse(R"({"id":"official","lapNumber":1,"lapTimeMs":90000,"isValid":true,)"
                                         R"("isOutLap":false,"isInLap":false,"isSynced":true,"uploadState":null})"));
    EXPECT_EQ(laps[1]["uploadState"], "stuck");
    EXPECT_EQ(laps[1]["lapTimeMs"], 90125);
    EXPECT_EQ(laps[2]["uploadState"], "parked");
    EXPECT_EQ(laps[3]["uploadState"], "pending");
    // An unknown session gives an empty list rather than an error.
    EXPECT_EQ(ok(get_laps_for_session(local_read_of(harness_.service), "unknown")), core::Json::array());
}

}  // namespace
}  // namespace zv::commands
