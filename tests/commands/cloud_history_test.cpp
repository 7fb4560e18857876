// The History view's cloud lists against the stand-in backend: the rows as
// the local history writes them, the page's total and hasMore, the
// upload-complete fill from local laps, the laps listed or dropped, and the
// errors as command errors.

#include "commands/sync/cloud_history.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::commands::cloud_history_testing {
namespace {

using sync::testing::kUserId;
using sync::testing::ServiceHarness;
using test::FakeBackend;
using test::FakeReply;
using ::testing::HasSubstr;

const std::string kUsableToken = sync::testing::kLongLivedToken;
constexpr const char* kSessionId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kHistoryPath(sync::kSessionHistoryRpcPath);
const std::string kLapsPath(sync::kCloudLapsPath);

// Builds a page of `count` history rows with few fields set. total_count stays 20 whatever `count`
// is, so cloud_rows(19) is one row short of the total it reports.
std::string cloud_rows(int count) {
    core::Json rows = core::Json::array();
    for (int i = 0; i < count; ++i) {
        rows.push_back({{"id", fmt::format("s{}", i)}, {"track_name", "T"}, {"car_name", "C"}, {"total_count", 20}});
    }
    return rows.dump();
}

// backend_ and folder_ have to be declared before harness_, whose initializer takes both.
// Destruction runs the other way round, so the harness goes while the backend and the database
// folder still exist.
class CloudHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kUsableToken, kUserId); }

    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(db->execute_batch(sql)) << sql;
    }
    CommandReply history(std::int32_t limit) {
        return harness_.run(get_cloud_session_history(*harness_.service, limit, 0, harness_.confirmed_revision()));
    }
    CommandReply laps() {
        return harness_.run(get_cloud_laps_for_session(*harness_.service, kSessionId, harness_.confirmed_revision()));
    }

    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, sync::testing::migrated_database(folder_.path())};
};

TEST_F(CloudHistoryTest, CloudSessionsReadAsLocalHistoryRows) {
    // The session is marked as synced but its one lap is not. That lap makes uploadComplete false
    // for `waiting` below, while `elsewhere`, which has no local row, comes back as true.
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced) VALUES "
         "('waiting', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', 1); "
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, is_synced) "
         "VALUES ('l1', 'waiting', 1, 90000, '{}', '[]', '2025-01-01T10:00:00Z', 0);");
    backend_.route("POST", kHistoryPath,
                   FakeReply(200, R"([{"id":"waiting","track_name":"Spa","car_name":"GT3","best_lap_time_ms":0,)"
                                  R"("total_count":41},)"
                                  R"({"id":"elsewhere","track_name":"Monza","car_name":"LMP2","track_config":"GP",)"
                                  R"("session_type":"Race","started_at":"2025-01-01 10:00:00+01","total_laps":7,)"
                                  R"("best_lap_time_ms":65004,"sim":"lmu","total_count":40}])"));
    // Names come from the cloud row, Spa and GT3, not from the local T and C. A best time of 0
    // reads as null, and 65004 ms is one minute plus 5004 ms, so 1:05.004. Where the first row
    // lacks a field, track_config becomes null, session_type and started_at become empty, and sim
    // becomes iracing. The total is the first row's 41, although the second says 40.
    EXPECT_EQ(history(2),
              CommandReply(
                  R"({"sessions":[{"id":"waiting","trackName":"Spa","trackConfig":null,"carName":"GT3","sessionType":"",)"
                  R"("startedAt":"","totalLaps":0,"bestLapTime":null,"isSynced":true,"uploadComplete":false,)"
                  R"("cloudDeleted":false,"sim":"iracing"},)"
                  R"({"id":"elsewhere","trackName":"Monza","trackConfig":"GP","carName":"LMP2","sessionType":"Race",)"
                  R"("startedAt":"2025-01-01 10:00:00+01","totalLaps":7,"bestLapTime":"1:05.004","isSynced":true,)"
                  R"("uploadComplete":true,"cloudDeleted":false,"sim":"lmu"}],"total":41,"hasMore":true})"));
}

// hasMore follows the number of rows received, not the total: 20 rows for a limit of 20 give true
// although the total is 20 as well, and 19 rows give false. An empty page has no row to carry
// total_count, so its total is 0.
TEST_F(CloudHistoryTest, HasMoreOnlyForAFullPage) {
    backend_.route("POST", kHistoryPath, FakeReply(200, "[]"));
    EXPECT_EQ(history(20), CommandReply(R"({"sessions":[],"total":0,"hasMore":false})"));
    backend_.route("POST", kHistoryPath, FakeReply(200, cloud_rows(20)));
    EXPECT_THAT(*history(20), HasSubstr(R"("total":20,"hasMore":true})"));
    backend_.route("POST", kHistoryPath, FakeReply(200, cloud_rows(19)));
    EXPECT_THAT(*history(20), HasSubstr(R"("total":20,"hasMore":false})"));
}

TEST_F(CloudHistoryTest, FailuresAreCommandErrors) {
    backend_.route("POST", kHistoryPath, FakeReply(200, R"([{"id":"s","car_name":"C"}])"));
    const auto parse = history(20);
    ASSERT_FALSE(parse);
    EXPECT_THAT(parse.error(), HasSubstr(R"("code":"SYNC_FAILED")"));
    EXPECT_THAT(parse.error(), HasSubstr("Failed to parse session history response: missing field `track_name`"));

    backend_.route("POST", kHistoryPath, FakeReply(401, R"({"error":"unauthorized"})"));
    EXPECT_THAT(history(20).error(), HasSubstr(R"("code":"SESSION_EXPIRED")"));

    // One epoch behind the current account. Both commands answer with plain text here, not with a
    // JSON command error, so the whole value is compared.
    const std::string stale = sync::auth_scope_revision_text(harness_.service->backend.account_epoch.load() - 1);
    EXPECT_EQ(harness_.run(get_cloud_session_history(*harness_.service, 20, 0, stale)),
              std::unexpected(std::string(sync::kAccountChangedBeforeConfirmation)));
    EXPECT_EQ(harness_.run(get_cloud_laps_for_session(*harness_.service, kSessionId, stale)),
              std::unexpected(std::string(sync::kAccountChangedBeforeConfirmation)));
}

// Lap a is listed with its lap_time_ms of 95000, not the official 3600000; its lap number 0 is
// kept and the absent is_in_lap reads as false. Lap b has a time of 0 and no official one, so it
// is left out while the command still succeeds.
TEST_F(CloudHistoryTest, LapsWithoutAUsableTimeAreDroppedWithAWarning) {
    backend_.route("GET", kLapsPath,
                   FakeReply(200, R"([{"id":"a","lap_number":0,"lap_time_ms":95000,"official_lap_time_ms":3600000,)"
                                  R"("is_valid":true,"is_out_lap":true},)"
                                  R"({"id":"b","lap_number":2,"lap_time_ms":0,"official_lap_time_ms":null,)"
                                  R"("is_valid":false,"is_in_lap":null}])"));
    // Has to exist before the command runs, or the warning about lap b would be missed.
    test::LogCapture log;
    EXPECT_EQ(laps(), CommandReply(R"([{"id":"a","lapNumber":0,"lapTimeMs":95000,"isValid":true,"isOutLap":true,)"
                                   R"("isInLap":false,"isSynced":true,"uploadState":null}])"));
    EXPECT_EQ(log.count("[history] cloud lap b has no usable lap time; not listed"), 1u);
}

}  // namespace
}  // namespace zv::commands::cloud_history_testing
