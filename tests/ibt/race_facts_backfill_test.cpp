// The race-facts backfill: the marker and facts comparisons, a pass over a
// stored three-race file (facts restored, uploaded sessions queued again, the
// pause per updated race, the marker, a second run doing nothing), a file
// whose races are partly unchanged or unmatched, files missing, refused for
// good or not read, the waits for processing, paused sync, the driver and the
// start correction, and the account changing during the pass.

#include "ibt/race_facts_backfill.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "stored_rows.hpp"
#include "support/ibt_writer.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_activity.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The fixture signs this owner in and stamps both values on the rows it stores, so the account's
// marker key ends in "owner-1:production".
constexpr std::string_view kBackfillOwner = "owner-1";
constexpr std::string_view kEnv = "production";

TEST(RaceFactsBackfillMarker, CountsOnlyAWholeNumberAboveZero) {
    // The text is trimmed and may carry one plus sign, so " +7\n" counts. The largest accepted
    // value is 4294967295, the top of an unsigned 32-bit number; one more overflows and does not
    // count.
    const std::vector<std::pair<std::string, bool>> cases{
        {"1", true},   {" +7\n", true}, {"4294967295", true}, {"0", false},  {"", false},   {"4294967296", false},
        {"-1", false}, {"1x", false},   {"++1", false},       {"+", false}, {"1 2", false},
    };
    for (const auto& [text, counts] : cases) {
        EXPECT_EQ(race_facts_backfill_marker_counts(text), counts) << '"' << text << '"';
    }
    EXPECT_EQ(race_facts_backfill_marker_key(core::AccountKey{"u", "production"}),
              "race_facts_backfill:v1:u:production");
}

TEST(RaceFactsBackfillMarker, FactsCompareAsJsonValues) {
    // Key order and whitespace do not matter at any depth, while the order of array elements does.
    EXPECT_TRUE(same_race_facts(R"({"a":1,"b":{"c":[1,2]}})", "{ \"b\" : {\"c\":[1, 2]},\n \"a\":1 }"));
    EXPECT_FALSE(same_race_facts(R"({"a":1})", R"({"a":2})"));
    EXPECT_FALSE(same_race_facts(R"({"a":[1,2]})", R"({"a":[2,1]})"));
    // Text that does not parse is never equal, not even to an identical copy of itself.
    EXPECT_FALSE(same_race_facts("not json", "not json"));
}

// Three races of one file, each a few laps long.
constexpr std::string_view kThreeRaces =
    "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Test GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n - SessionNum: 1\n   SessionType: "
    "Race\n - SessionNum: 2\n   SessionType: Race\n...\n";

// Runs the backfill against a real database in the scratch directory, with the settings store, the
// driver question and the pauses replaced by members that a test can script. State stays in the
// members between runs, so a test can run the pass twice and see the effect of the first marker.
class RaceFactsBackfillTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        db_.emplace(testing::fresh_database(dir_ / "db"));
        // The pass waits while start_backfill_done_at is null, so it is set here; a test that
        // wants that wait clears it again.
        testing::exec(*db_, "INSERT INTO ibt_settings (id, created_at, updated_at, start_backfill_done_at) "
                            "VALUES (1, 'x', 'x', 'done')");
        sync_->set_user_id(std::string(kBackfillOwner));
    }
    void TearDown() override {
        // The database lives inside the scratch directory, so it is closed before the base class
        // tears down.
        db_.reset();
        ScratchDirTest::TearDown();
    }

    // The recording's races stored for the account, as processing stores them; their session ids in order.
    std::vector<std::string> stored_races(const std::string& file_id, const std::string& name) {
        const fs::path path = dir_ / name;
        std::vector<test::LapRecord> records;
        for (std::int32_t session = 0; session < 3; ++session) {
            // The three races get start times 100, 500 and 900 s. Four laps of 60 s take 240 s,
            // which leaves a gap before the next race begins.
            auto laps = test::driven_laps(test::DrivePlan{
                .laps = 4, .lap_seconds = 60.0, .start_time = 100.0 + 400.0 * session, .session_num = session});
            records.insert(records.end(), laps.begin(), laps.end());
        }
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(kThreeRaces)), path, records));
        testing::store_recording(*db_, runtime_, clock_, path, file_id, files::WallClockZone::utc());
        // There is no WHERE clause: every session in the table is given to the account and marked
        // as uploaded (is_synced = 1), the state from which a restored race must be queued again.
        testing::exec(*db_, "UPDATE sessions SET owner_user_id = ?1, owner_environment = ?2, is_synced = 1",
                      std::string(kBackfillOwner), std::string(kEnv));
        std::vector<std::string> ids;
        auto lock = db_->lock();
        // Start times rise with the session number, so index 0 of the result is session 0 of the
        // recording.
        auto stmt = lock->prepare("SELECT id FROM sessions ORDER BY started_at");
        while (stmt && *stmt->step()) ids.push_back(*stmt->get<std::string>(0));
        EXPECT_EQ(ids.size(), 3U);
        return ids;
    }

    RaceFactsBackfillContext context() {
        // The timing stays at its defaults, so the durations the tests expect are the real ones.
        // The driver question goes through a lambda that looks up driver_ on each call, which lets
        // a test replace it at any time before the answer is needed.
        RaceFactsBackfillContext c{*db_,
                                   sync_,
                                   processing_,
                                   sync_paused_,
                                   [this] { return driver_(); },
                                   SealedSettingsAccess{},
                                   runtime_.blocking_executor(),
                                   &clock_,
                                   files::WallClockZone::utc(),
                                   RaceFactsBackfillTiming{},
                                   nullptr};
        // A key that is not there gives an empty optional, which is a successful read; only
        // settings_unreadable_ produces an error. Writes go on working in that case.
        c.settings.read = [this](storage::Connection&, std::string_view key)
            -> std::expected<std::optional<std::string>, std::string> {
            if (settings_unreadable_) return std::unexpected(std::string("Failed to decrypt setting"));
            const auto found = settings_.find(std::string(key));
            if (found == settings_.end()) return std::optional<std::string>{};
            return std::optional<std::string>(found->second);
        };
        c.settings.write = [this](storage::Connection&, std::string_view key,
                                  std::string_view value) -> std::expected<void, std::string> {
            settings_[std::string(key)] = std::string(value);
            return {};
        };
        // Records the requested duration and returns at once, so no test waits in real time. The
        // duration is added before the hook is called, so the hook sees a count starting at 1,
        // where 1 is the 120 s pause at the start of a run.
        c.pause = [this](Ms d) -> core::async::Task<void> {
            pauses_.push_back(d);
            if (on_pause_) on_pause_(pauses_.size());
            co_return;
        };
        return c;
    }

    // Blocks until the pass has ended, and get() rethrows whatever escaped from it. The context
    // captures this, so the fixture has to outlive the pass. While the test thread waits here,
    // hooks can change the members without a lock.
    RaceFactsBackfillOutcome run() {
        return asio::co_spawn(runtime_.executor(), run_race_facts_backfill(context()), asio::use_future).get();
    }

    std::string marker_key() const { return "race_facts_backfill:v1:owner-1:production"; }
    std::int64_t facts_rows() { return testing::value<std::int64_t>(*db_, "SELECT count(*) FROM session_race_facts"); }

    core::FakeClock clock_;
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    // Built on the runtime's executor, so runtime_ has to be declared before it.
    std::shared_ptr<core::SyncState> sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    std::shared_ptr<files::ProcessingActivity> processing_ = std::make_shared<files::ProcessingActivity>();
    // Holding a guard makes processing look active to the pass; resetting it ends that activity.
    std::optional<files::ProcessingActivityGuard> processing_guard_;
    std::shared_ptr<std::atomic<bool>> sync_paused_ = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> driver_ = [] { return false; };
    std::map<std::string, std::string> settings_;
    bool settings_unreadable_ = false;
    std::optional<storage::LocalDatabase> db_;
    std::vector<Ms> pauses_;
    // Called with the number of pauses recorded so far. Clearing pauses_ restarts that count.
    std::function<void(std::size_t)> on_pause_;
};

TEST_F(RaceFactsBackfillTest, ThreeUpdatedRacesAreQueuedAgainAndPaceTheNextFile) {
    stored_races("file-1", "race.ibt");
    testing::exec(*db_, "DELETE FROM session_race_facts");
    // A sync cycle is running when the results are ready: the pass waits and never asks it to stop.
    auto cycle = std::make_optional<core::SyncExclusionGuard>(sync_->sync_in_progress_flag());
    sync_->sync_in_progress_flag()->store(true);
    // The second pause is the 5 s wait for the sync cycle, so the cycle ends during the first such
    // wait.
    on_pause_ = [&](std::size_t n) {
        if (n == 2) cycle.reset();
    };
    test::LogCapture logs;
    const auto outcome = run();

    EXPECT_EQ(outcome, (RaceFactsBackfillOutcome{.updated = 3}));
    // 120 s at the start, 5 s for the running sync cycle, then 120 s for each of the three updated
    // races, 360 s in all.
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s, 5s, 360s}));
    EXPECT_FALSE(sync_->control().cancelled());
    EXPECT_EQ(facts_rows(), 3);
    // json_type gives the text 'null' for a JSON null and SQL NULL only when the path is absent,
    // so this checks that the key is there, whatever its value.
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT count(*) FROM session_race_facts WHERE "
                                                 "json_type(facts_json, '$.positions.gridSource') IS NOT NULL"),
              3);
    // The distinct values collapse to "0" only when all sessions are queued; one race left as
    // uploaded would add a second value to the text.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT group_concat(DISTINCT is_synced) FROM sessions"), "0");
    EXPECT_EQ(settings_[marker_key()], "1");
    EXPECT_TRUE(logs.contains("Reading race facts from IBT file: "));
    EXPECT_TRUE(logs.contains("[race-facts-backfill] 3 race(s) updated, 0 unchanged, 0 unmatched, 0 file(s) "
                              "missing, 0 unreadable, 0 failed"));

    // Done for this account: the next run reads nothing, even with facts missing again.
    testing::exec(*db_, "DELETE FROM session_race_facts");
    pauses_.clear();
    EXPECT_EQ(run(), RaceFactsBackfillOutcome{});
    // The starting pause comes before the marker is looked at, so even a finished account records
    // it.
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s}));
    EXPECT_EQ(facts_rows(), 0);

    // Another account's marker does not count for this one.
    settings_.clear();
    settings_["race_facts_backfill:v1:owner-1:staging"] = "1";
    // The first run left the sessions at 0; this puts them back to uploaded, as they were before
    // it.
    testing::exec(*db_, "UPDATE sessions SET is_synced = 1");
    EXPECT_EQ(run().updated, 3U);
}

TEST_F(RaceFactsBackfillTest, UnchangedAndUnmatchedRacesOfAFile) {
    const auto sessions = stored_races("file-1", "race.ibt");
    // Race 1 lost its facts; race 2 keeps them, stored with other spacing and key order;
    // race 3 was removed in the cloud and lost its facts.
    testing::exec(*db_, "DELETE FROM session_race_facts WHERE session_id IN (?1, ?2)", sessions[0], sessions[2]);
    const std::string kept =
        testing::value<std::string>(*db_, "SELECT facts_json FROM session_race_facts WHERE session_id = ?1", sessions[1]);
    // Taking coverage out and setting it again moves it to the end, and the added space changes
    // the text in any case, while the JSON value stays the same. Only one facts row is left, so no
    // WHERE clause is needed.
    testing::exec(*db_, "UPDATE session_race_facts SET facts_json = json_set(json_remove(?1, '$.coverage'), "
                        "'$.coverage', json(?1 -> '$.coverage')) || ' '",
                  kept);
    // Without a real difference in the text, the unchanged count below would not show that values
    // are compared instead of strings.
    ASSERT_NE(testing::value<std::string>(*db_, "SELECT facts_json FROM session_race_facts"), kept);
    testing::exec(*db_, "UPDATE sessions SET is_synced = 2 WHERE id = ?1", sessions[2]);
    test::LogCapture logs;
    const auto outcome = run();

    EXPECT_EQ(outcome, (RaceFactsBackfillOutcome{.updated = 1, .unchanged = 1, .unmatched = 1}));
    // Only updated races add to the pause after a file: one here gives 120 s, and the unchanged
    // and unmatched races add nothing.
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s, 120s}));
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT is_synced FROM sessions WHERE id = ?1", sessions[0]), 0);
    // An unchanged race stays uploaded and is not sent again.
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT is_synced FROM sessions WHERE id = ?1", sessions[1]), 1);
    // The removed race keeps its state 2 and gets no new facts row, so the backfill does not bring
    // it back.
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT is_synced FROM sessions WHERE id = ?1", sessions[2]), 2);
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT count(*) FROM session_race_facts WHERE session_id = ?1",
                                           sessions[2]),
              0);
    EXPECT_TRUE(logs.contains("[race-facts-backfill] 1 race(s) of "));
}

TEST_F(RaceFactsBackfillTest, FilesMissingRefusedOrNotRead) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        RaceFactsBackfillOutcome outcome;
        // Whether the account's marker is expected after the run. A missing or refused file is
        // settled, but a failed read leaves the marker unwritten so that a later run can try
        // again.
        bool marker;
    };
    // The three paths are one that does not exist, one holding 300 equal bytes that are no
    // recording, and a directory, which exists but cannot be read as a file.
    const std::vector<Case> cases{
        {"no longer on disk", [](const fs::path&) {}, {.missing = 1}, true},
        {"refused by the parser for good",
         [](const fs::path& p) { ASSERT_TRUE(test::write_bytes(p, std::vector<std::byte>(300, std::byte{7}))); },
         {.unreadable = 1},
         true},
        {"not readable now", [](const fs::path& p) { fs::create_directories(p); }, {.failed = 1}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "s" + std::to_string(n);
        const fs::path path = dir_ / ("file" + std::to_string(n++) + ".ibt");
        c.make(path);
        testing::insert_session(*db_, testing::SessionRow{.id = id, .owner = std::string(kBackfillOwner),
                                                          .environment = std::string(kEnv)});
        testing::insert_ibt_file(*db_, testing::FileRow{.id = "f-" + id, .path = path.string(), .session_id = id});
        // A marker left by the case before would end this run before it reached the file.
        settings_.clear();
        pauses_.clear();
        EXPECT_EQ(run(), c.outcome);
        EXPECT_EQ(settings_.contains(marker_key()), c.marker);
        // The file still qualifies, but the pass took it up once only.
        EXPECT_EQ(pauses_, (std::vector<Ms>{120s}));
        // Removes this case's file row, so that the next outcome counts only its own file.
        testing::exec(*db_, "DELETE FROM ibt_files");
    }
}

TEST_F(RaceFactsBackfillTest, HeldBackByProcessingPausedSyncAndTheDriver) {
    processing_guard_ = files::enter_processing_activity(processing_, files::ProcessingSource::lmu_watcher);
    sync_paused_->store(true);
    int asked = 0;
    // The first question throws, the second says the driver is on track, and the third lets the
    // pass go on.
    driver_ = [&asked] {
        ++asked;
        if (asked == 1) throw std::runtime_error("live host gone");
        return asked == 2;
    };
    // Processing ends in the second pause but paused sync still holds the pass, so a third is
    // needed before both are clear.
    on_pause_ = [&](std::size_t n) {
        if (n == 2) processing_guard_.reset();
        if (n == 3) sync_paused_->store(false);
    };
    test::LogCapture logs;
    EXPECT_EQ(run(), RaceFactsBackfillOutcome{});

    // Two held-back steps, then two for the driver (a failed question counts as on track).
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s, 30s, 30s, 30s, 30s}));
    // Three questions match the two driver waits and the final go-ahead, so the driver was not
    // asked while processing or paused sync held the pass.
    EXPECT_EQ(asked, 3);
    const std::string text = logs.text();
    const std::string waiting = "[race-facts-backfill] waiting: the driver may be on track";
    // Equal first and last positions mean the message appears at most once, although the pass
    // waited twice. They are also equal when it is absent, so the next check is needed too.
    EXPECT_EQ(text.find(waiting), text.rfind(waiting));
    EXPECT_NE(text.find(waiting), std::string::npos);
    EXPECT_TRUE(logs.contains("[race-facts-backfill] the driver is out of the car; resuming"));
    // With no file to read the pass still counts as complete and writes the marker.
    EXPECT_EQ(settings_[marker_key()], "1");
}

TEST_F(RaceFactsBackfillTest, WaitsForTheStartCorrectionAndStopsWhenTheAccountChanges) {
    stored_races("file-1", "race.ibt");
    testing::exec(*db_, "DELETE FROM session_race_facts");
    testing::exec(*db_, "UPDATE ibt_settings SET start_backfill_done_at = NULL");

    // The correction finishes after two steps; the driver signs out after the file.
    on_pause_ = [&](std::size_t n) {
        if (n == 3) testing::exec(*db_, "UPDATE ibt_settings SET start_backfill_done_at = 'done'");
        // The fourth pause is the 360 s one after the file, so the account goes away once the
        // three races are already stored.
        if (n == 4) sync_->set_user_id(std::nullopt);
    };
    test::LogCapture logs;
    const auto outcome = run();
    // The races updated before the stop stay in the count; the missing marker, checked below,
    // leaves the account open for another run.
    EXPECT_EQ(outcome, (RaceFactsBackfillOutcome{.updated = 3, .stopped = true}));
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s, 30s, 30s, 360s}));
    EXPECT_TRUE(logs.contains("[race-facts-backfill] the account changed; stopping"));
    EXPECT_FALSE(settings_.contains(marker_key()));

    // Nobody signed in at the start: the pass ends without a word; an unreadable marker counts as none.
    pauses_.clear();
    on_pause_ = nullptr;
    EXPECT_EQ(run(), RaceFactsBackfillOutcome{});
    EXPECT_EQ(pauses_, (std::vector<Ms>{120s}));
    sync_->set_user_id(std::string(kBackfillOwner));
    // The marker is present but reading it fails. Three updated races show that the pass goes
    // ahead instead of treating the account as done.
    settings_unreadable_ = true;
    settings_[marker_key()] = "1";
    testing::exec(*db_, "DELETE FROM session_race_facts");
    EXPECT_EQ(run().updated, 3U);
}

}  // namespace
}  // namespace zv::ibt
