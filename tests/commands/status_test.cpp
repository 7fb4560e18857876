// The status bar's reading: one computation shared by calls made together,
// the newest uploaded session, the iRacing record and the counts.

#include "commands/sync/status.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using sync::testing::ServiceHarness;

// Checks the text form of lap times, the step that wakes the watcher when iRacing stops, and the
// status reading put together from stored rows, sign-in and a probe. The StatusTest cases fill a
// migrated temporary database through exec, run get_status on the harness and compare its JSON.
// The flights object and the probe counter belong to the fixture, so separate state() calls still
// share them. That lets one case count how many readings were really made.
TEST(LapTimeText, MinutesSecondsAndMilliseconds) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {83456, "1:23.456"}, {5000, "0:05.000"}, {59999, "0:59.999"}, {3600000, "60:00.000"}, {0, "0:00.000"},
        {3599999, "59:59.999"}, {65004, "1:05.004"}, {7200000, "120:00.000"}};
    // 65004 ms is 1 min, 5 s and 4 ms, so seconds are padded to two digits and milliseconds to
    // three. Minutes run on past the hour: 3600000 gives 60:00.000.
    for (const auto& [ms, text] : cases) EXPECT_EQ(lap_time_text(ms), text) << ms;
}

// record returns the value in force after the reading, and nullopt repeats the last known one. The
// callback belongs to the step from true to false, so of these six readings the fourth alone wakes
// the watcher; the first false had no running state before it.
TEST(IracingRunning, OnlyTheStopWakesTheWatcherAndUnknownKeepsTheValue) {
    test::LogCapture log;
    int wakes = 0;
    IracingRunning running([&wakes] { ++wakes; });
    EXPECT_FALSE(running.record(false));
    EXPECT_TRUE(running.record(true));
    EXPECT_TRUE(running.record(std::nullopt));
    EXPECT_FALSE(running.record(false));
    EXPECT_FALSE(running.record(false));
    EXPECT_FALSE(running.record(std::nullopt));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(log.count("iRacing stopped — signaling IBT watcher to retry deferred files"), 1u);
}

class StatusTest : public ::testing::Test {
protected:
    // The pause and running flags are new on each call, but flights_ is the same object, which is
    // how two calls can join one reading although their states differ.
    StatusState state() {
        return StatusState{.service = harness_.service,
                           .auto_sync_paused = std::make_shared<std::atomic<bool>>(false),
                           .iracing_running = std::make_shared<IracingRunning>(nullptr),
                           .probe_iracing = [this] { ++probes_; return std::optional<bool>(true); },
                           .flights = flights_};
    }

    core::Json status() {
        const CommandReply reply = harness_.run(get_status(state()));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? core::Json::parse(*reply) : core::Json();
    }

    // The lock ends with this helper, so a following get_status can take the database. ASSERT_TRUE
    // needs a void function and leaves this helper alone, not the calling test.
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto done = db->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().text();
    }

    // Declared before harness_, whose database is created in this folder.
    test::TempDir dir_;
    ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", nullptr, {},
                            sync::testing::migrated_database(dir_.path())};
    std::shared_ptr<StatusFlights> flights_ = std::make_shared<StatusFlights>();
    std::atomic<int> probes_{0};
};

TEST_F(StatusTest, TheNewestFullyUploadedSessionWithAStartTimeThatReads) {
    // 'waiting' is newer and marked synced, but its lap l1 is not, so it is not fully uploaded and
    // 'old' wins. The 1970 start time of 'old' is passed over and created_at takes its place in
    // startedAt.
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, total_laps, "
         "best_lap_time_ms, is_synced) VALUES "
         "('old', 'Spa', 'GT3', 'Practice', '1970-01-01T00:00:00+00:00', '2024-05-01T10:00:00+00:00', 7, 83456, 1), "
         "('waiting', 'Monza', 'GT3', 'Practice', '2024-06-01T10:00:00+00:00', '2024-06-01T10:00:00+00:00', 1, "
         "NULL, 1);"
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, telemetry_blob, "
         "summary, braking_zones, created_at, is_synced) VALUES ('l1', 'waiting', 1, 90000, 1, 0, 0, X'1f8b', '{}', "
         "'[]', '2024-06-01T10:05:00+00:00', 0);");
    const core::Json reply = status();
    EXPECT_EQ(reply["latestSession"], core::Json::parse(R"({"trackName":"Spa","carName":"GT3","totalLaps":7,)"
                                                        R"("bestLapTime":"1:23.456",)"
                                                        R"("startedAt":"2024-05-01T10:00:00+00:00"})"));
    EXPECT_EQ(reply["pendingLaps"], 1);
    EXPECT_EQ(reply["isIracingRunning"], true);
    EXPECT_EQ(reply["isLoggedIn"], false);
    EXPECT_TRUE(reply["navigationAccountKey"].is_null());
    EXPECT_EQ(reply["uploadState"]["blockReason"]["kind"], "signedOut") << reply;
    // The keys are compared in reply order, which is not alphabetical, so the Json type has to
    // keep insertion order, and a moved or added key fails here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"isIracingRunning", "isLoggedIn", "authGeneration",
                                              "navigationAccountKey", "isOnline", "latestSession", "pendingUploads",
                                              "pendingSessions", "pendingLaps", "uploadState"}));
}

TEST_F(StatusTest, CallsMadeWhileTheDatabaseIsHeldShareOneReading) {
    std::future<CommandReply> first;
    std::future<CommandReply> second;
    {
        // While this lock is held the first reading cannot finish, so the second call finds it
        // still in flight and joins it.
        auto held = harness_.service->db.lock();
        first = harness_.start(get_status(state()));
        second = harness_.start(get_status(state()));
        // Gives both calls time to start before the lock is released.
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(first.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    ASSERT_EQ(second.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(probes_.load(), 1) << "one computation";
    // The shared reading ended with its calls, so this one runs the probe again and the count goes
    // from 1 to 2.
    status();
    EXPECT_EQ(probes_.load(), 2) << "a later call reads again";
}

TEST_F(StatusTest, SignedInTheAccountNamesItsNavigationKey) {
    harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
    const core::Json reply = status();
    EXPECT_EQ(reply["navigationAccountKey"],
              navigation_account_key(core::AccountKey{sync::testing::kUserId, "production"}));
    // The reply gives the epoch counter less one: an epoch of 2 reads as generation 1.
    EXPECT_EQ(reply["authGeneration"], harness_.service->backend.account_epoch.load() - 1);
}

TEST_F(StatusTest, TheDatabaseCountsLeaveOutWhatWasDeleted) {
    // is_synced 2 marks a deleted session, so 'gone' appears in neither count, while 'kept' with 0
    // counts once as a session and once as pending.
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced) VALUES "
         "('kept', 'Spa', 'GT3', 'Practice', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', 0), "
         "('gone', 'Spa', 'GT3', 'Practice', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', 2);");
    const CommandReply reply = harness_.run(get_db_stats(harness_.service->db));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core::Json::parse(*reply), core::Json::parse(R"({"sessions":1,"laps":0,"pendingSync":1})"));
}

}  // namespace
}  // namespace zv::commands
