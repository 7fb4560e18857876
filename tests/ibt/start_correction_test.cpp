// The one-time correction of stored iRacing session starts: which stored
// starts count as file-derived (also for a driver outside UTC), the pages of
// (session, file) pairs it walks, the batches with their pauses, sessions
// edited meanwhile, the sync exclusion it waits for, the runs that stop early,
// a stopped run resumed at the next start, and a session stored by the
// processing job from a file name in New York's time being corrected from the
// header.

#include "ibt/start_correction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "stored_rows.hpp"
#include "support/ibt_writer.hpp"
#include "support/temp_dir.hpp"
#include "files/file_timestamps.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FileRow;
using testing::SessionRow;

// 2024-03-09 21:15:42 in New York (UTC-5 that day) is 02:15:42 UTC the next day.
constexpr std::string_view kNamedAt = "okayama 2024-03-09 21-15-42.ibt";
constexpr std::string_view kNamedStart = "2024-03-10T02:15:42+00:00";
// Two seconds before the start in the file name, so a corrected session can be told from an
// untouched one. The value 1'710'036'942 used in the table below is the named start itself.
constexpr std::int64_t kHeaderSeconds = 1'710'036'940;  // 2024-03-10T02:15:40Z
constexpr std::string_view kHeaderStart = "2024-03-10T02:15:40+00:00";

files::WallClockZone new_york() {
    // A missing time zone database is reported as a failure here, and UTC is returned so that the
    // caller still has a zone to go on with.
    auto zone = files::WallClockZone::named("America/New_York");
    EXPECT_TRUE(zone);
    return zone ? *zone : files::WallClockZone::utc();
}

// The two fixed headers of an .ibt file, with the session start date at 112.
void write_headers(const fs::path& path, std::int64_t start_date, std::size_t size = 144) {
    std::vector<std::byte> bytes(size);
    // The date takes the 8 bytes from 112 to 119, so it is written only into a file of at least
    // 120 bytes. The rest stays zero. A file of 143 bytes therefore holds the date and is still
    // one byte short of both headers.
    if (size >= 120) std::memcpy(bytes.data() + 112, &start_date, sizeof start_date);
    ASSERT_TRUE(test::write_bytes(path, bytes));
}

void set_file_modified(const fs::path& path, std::chrono::sys_seconds at) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

TEST(CollectStartCorrections, OnlyFileDerivedStartsWithAValidDifferentHeader) {
    test::TempDir dir;
    const files::WallClockZone zone = new_york();
    // Noon UTC, a date far from the one in the file name, so that a start taken from the
    // modification time cannot be confused with one taken from the name.
    const std::chrono::sys_seconds modified = std::chrono::sys_days{std::chrono::year{2023} / 5 / 1} + 12h;

    struct Case {
        std::string what;
        std::string name;
        std::int64_t header;
        std::size_t size;
        std::string stored;
        std::optional<std::string> corrected;
    };
    // A start is corrected if it equals what processing would have derived from the file, that is
    // the name read in the given zone or, without a date in the name, the modification time. One
    // second of difference means that it came from elsewhere. The header must also hold a
    // plausible date other than the stored one: 0 and 4'133'980'800, the first day of 2101, are
    // both refused.
    const std::vector<Case> cases{
        {"name read as local time", std::string(kNamedAt), kHeaderSeconds, 144, std::string(kNamedStart),
         std::string(kHeaderStart)},
        {"name read as UTC is not what processing stored", std::string(kNamedAt), kHeaderSeconds, 144,
         "2024-03-09T21:15:42+00:00", std::nullopt},
        {"header equals the stored start", std::string(kNamedAt), 1'710'036'942, 144, std::string(kNamedStart),
         std::nullopt},
        {"header start 0", std::string(kNamedAt), 0, 144, std::string(kNamedStart), std::nullopt},
        {"header start in 2101", std::string(kNamedAt), 4'133'980'800, 144, std::string(kNamedStart), std::nullopt},
        {"file shorter than the headers", std::string(kNamedAt), kHeaderSeconds, 143, std::string(kNamedStart),
         std::nullopt},
        {"no date in the name: modification time", "practice.ibt", kHeaderSeconds, 4096,
         "2023-05-01T12:00:00+00:00", std::string(kHeaderStart)},
        {"stored start other than the modification time", "practice.ibt", kHeaderSeconds, 4096,
         "2023-05-01T12:00:01+00:00", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Most cases share one file name, so each gets its own folder.
        const fs::path folder = dir / std::to_string(n++);
        fs::create_directories(folder);
        const fs::path path = folder / c.name;
        write_headers(path, c.header, c.size);
        // Has to come after the writing, which sets the modification time to the present.
        set_file_modified(path, modified);
        const storage::IbtSessionSource row{"s1", path.string(), c.stored};
        const auto found = collect_start_corrections({&row, 1}, zone);
        if (c.corrected) {
            EXPECT_EQ(found, (std::vector<StartCorrection>{{"s1", c.stored, *c.corrected}}));
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
    // A file that is gone is skipped although its name still gives a start.
    const storage::IbtSessionSource gone{"s1", (dir / "gone" / kNamedAt).string(), std::string(kNamedStart)};
    // Without the file there is no header to read, and the name alone is no ground for a
    // correction.
    EXPECT_TRUE(collect_start_corrections({&gone, 1}, zone).empty());
}

// Runs the correction against a real database and real files, with pauses that are recorded
// instead of waited for. A test seeds sessions with candidate(), may act between batches through
// on_pause_, and then checks pauses_ and the stored rows.
class StartCorrectionTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        fresh();
    }
    void TearDown() override {
        // The database lies in the scratch folder, so it is closed before the base class cleans
        // up. fresh() keeps the same order when it empties the folder.
        db_.reset();
        ScratchDirTest::TearDown();
    }
    // An empty folder and database, for each case of a table.
    void fresh() {
        db_.reset();
        fs::remove_all(dir_);
        db_.emplace(testing::fresh_database(dir_ / "db"));
        // The settings row with id 1 holds the marker and the cursor of the correction, so it must
        // exist before a run. OR IGNORE keeps a row that is already there.
        testing::exec(*db_, "INSERT OR IGNORE INTO ibt_settings (id, created_at, updated_at) VALUES (1, 'x', 'x')");
        // on_pause_ is not reset here: a test that sets it and runs again has to clear it by
        // itself.
        pauses_.clear();
    }

    StartCorrectionContext context(files::WallClockZone zone) {
        // The tests below show the 600 s between two batches and the 5 s between two attempts to
        // get the sync exclusion. The two differ so that pauses_ tells which wait took place.
        StartCorrectionTiming timing{600s, 5s, 0ms};
        // The pause is recorded before the hook runs, so the hook's number starts at 1. An
        // exception from the hook leaves through the coroutine and ends the run. The lambda holds
        // `this`, which is valid because run() does not return before the correction has ended.
        files::LockedFileWait pause = [this](std::chrono::milliseconds d) -> core::async::Task<void> {
            pauses_.push_back(d);
            if (on_pause_) on_pause_(pauses_.size());
            co_return;
        };
        return StartCorrectionContext{*db_, sync_, runtime_.blocking_executor(), &clock_, zone, timing, pause};
    }

    void run(StartCorrectionContext ctx) {
        // get() blocks until the coroutine is done and throws again what it threw, which the test
        // of the stopped run relies on.
        asio::co_spawn(runtime_.executor(), run_start_correction(std::move(ctx)), asio::use_future).get();
    }

    // A session stored from a file named at kNamedAt in New York, whose header holds kHeaderStart.
    void candidate(const std::string& id, std::int64_t is_synced, bool linked_by_file_row) {
        const fs::path folder = dir_ / id;
        fs::create_directories(folder);
        const fs::path path = folder / kNamedAt;
        write_headers(path, kHeaderSeconds);
        // Stored start and file name agree in New York's time while the header is two seconds
        // earlier, so the session qualifies for a correction. Its file is linked either by the
        // session id in the file's own row or by a separate link row, since both kinds must be
        // found.
        testing::insert_session(*db_, SessionRow{.id = id, .started_at = std::string(kNamedStart), .is_synced = is_synced});
        const std::string file_id = "file-" + id;
        testing::insert_ibt_file(*db_, FileRow{.id = file_id,
                                               .path = path.string(),
                                               .session_id = linked_by_file_row ? std::optional(id) : std::nullopt});
        if (!linked_by_file_row) testing::link_file(*db_, file_id, id);
    }

    std::int64_t corrected() {
        return testing::value<std::int64_t>(*db_, "SELECT count(*) FROM sessions WHERE started_at = ?1",
                                            std::string(kHeaderStart));
    }
    std::string started_at(const std::string& id) {
        return testing::value<std::string>(*db_, "SELECT started_at FROM sessions WHERE id = ?1", id);
    }
    bool marker_set() {
        return testing::value<bool>(*db_, "SELECT start_backfill_done_at IS NOT NULL FROM ibt_settings WHERE id = 1");
    }

    core::FakeClock clock_;
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    // Declared after runtime_ because it is built with the runtime's executor, and so it is also
    // destroyed before it.
    std::shared_ptr<core::SyncState> sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    std::optional<storage::LocalDatabase> db_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::function<void(std::size_t)> on_pause_;
};

TEST_F(StartCorrectionTest, BatchesOfTwentyWithPausesSkipEditedSessionsAndKeepCloudRemovals) {
    char id[16];
    // i % 3 spreads the sync states 0, 1 and 2, and i % 2 the two kinds of link, so both are mixed
    // within each batch. The two-digit ids sort in the order in which they are made.
    for (int i = 0; i < 45; ++i) {
        std::snprintf(id, sizeof id, "s%02d", i);
        candidate(id, i % 3, i % 2 == 0);
    }
    testing::insert_session(*db_, SessionRow{.id = "lmu", .started_at = std::string(kNamedStart), .sim = "lmu"});
    std::vector<std::int64_t> changed_at_pause;
    on_pause_ = [&](std::size_t n) {
        // Counted in the pause, so the list shows how much each batch had already stored: 20, then
        // 40.
        changed_at_pause.push_back(corrected());
        // Edited after it was collected: the correction no longer applies.
        if (n == 1) testing::exec(*db_, "UPDATE sessions SET started_at = 'edited' WHERE id = 's44'");
    };
    test::LogCapture logs;
    run(context(new_york()));

    // Three batches of 20, 20 and 5 have two pauses between them; none follows the last.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{600s, 600s}));
    EXPECT_EQ(changed_at_pause, (std::vector<std::int64_t>{20, 40}));
    // 45 candidates less the edited one. The log line further down gives the same number, so it
    // counts stored corrections and not collected ones.
    EXPECT_EQ(corrected(), 44);
    EXPECT_EQ(started_at("s44"), "edited");
    EXPECT_EQ(started_at("lmu"), kNamedStart);
    // 0 and 1 are queued for upload (0); a session removed in the cloud stays removed.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT group_concat(DISTINCT is_synced) FROM sessions WHERE "
                                                "id IN ('s00', 's01', 's03', 's04')"),
              "0");
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT is_synced FROM sessions WHERE id = 's02'"), 2);
    EXPECT_TRUE(logs.contains("Corrected the start time of 44 iRacing sessions from their .ibt headers"));
    EXPECT_TRUE(marker_set());
}

TEST_F(StartCorrectionTest, WaitsInStepsUntilTheSyncExclusionIsFree) {
    candidate("s1", 1, true);
    // Holds the exclusion as a running sync would, in an optional so that the hook can release it
    // in the middle of the run.
    auto held = std::make_optional<core::SyncExclusionGuard>(sync_->sync_in_progress_flag());
    sync_->sync_in_progress_flag()->store(true);
    std::vector<std::int64_t> changed_while_held;
    on_pause_ = [&](std::size_t n) {
        changed_while_held.push_back(corrected());
        // Released in the second pause, so the third attempt succeeds.
        if (n == 2) held.reset();
    };
    run(context(new_york()));

    // Two waiting steps and no pause of 600 s, as the single session fits in one batch.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{5s, 5s}));
    EXPECT_EQ(changed_while_held, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(corrected(), 1);
    // The run has to give the exclusion back when it ends, or later syncs would be blocked.
    EXPECT_FALSE(sync_->sync_in_progress());
}

TEST_F(StartCorrectionTest, RunsThatEndBeforeCorrectingAnything) {
    struct Case {
        std::string what;
        std::string setup;
        std::string log;
    };
    const std::vector<Case> cases{
        {"marker already set", "UPDATE ibt_settings SET start_backfill_done_at = 'x'", ""},
        {"marker unreadable", "DROP TABLE ibt_settings", "Session start correction skipped: "},
        {"page unreadable", "DROP TABLE source_file_sessions", "Session start correction stopped: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two of the cases drop a table, so each starts from a new database. The candidate is
        // added before the setup statement because its rows need those tables.
        fresh();
        candidate("s1", 0, true);
        {
            // The inner block releases the lock before the run, which needs the database from its
            // own threads.
            auto lock = db_->lock();
            ASSERT_TRUE(lock->execute_batch(c.setup));
        }
        test::LogCapture logs;
        run(context(new_york()));
        EXPECT_EQ(started_at("s1"), kNamedStart);
        EXPECT_TRUE(pauses_.empty());
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        }
        // The marker can be checked in this case alone: in the first it was set beforehand, and in
        // the second its table is gone. Leaving it unset lets the next start try again.
        if (c.what == "page unreadable") {
            EXPECT_FALSE(marker_set());
        }
    }
}

TEST_F(StartCorrectionTest, StoppedRunResumesAfterItsLastBatchAndEndsAsARunStraightThrough) {
    const auto seed = [this] {
        char id[16];
        for (int i = 0; i < 45; ++i) {
            std::snprintf(id, sizeof id, "s%02d", i);
            candidate(id, i % 3, i % 2 == 0);
        }
    };
    const auto sessions = [this] {
        // Puts id, start and sync state of all sessions into one text in id order, so two
        // databases can be compared as a whole.
        return testing::value<std::string>(*db_, "SELECT group_concat(id || '=' || started_at || '/' || is_synced, ' ') "
                                                 "FROM (SELECT * FROM sessions ORDER BY id)");
    };
    seed();
    run(context(new_york()));
    const std::string straight_through = sessions();

    fresh();
    seed();
    // Stopped in the pause after its first batch, as a kill would stop it there.
    on_pause_ = [](std::size_t) { throw std::runtime_error("stopped"); };
    EXPECT_THROW(run(context(new_york())), std::runtime_error);
    EXPECT_EQ(corrected(), 20);
    EXPECT_FALSE(marker_set());
    // The cursor names the last session of the finished batch, s00 to s19, and is already stored
    // when the pause begins.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT start_backfill_cursor_id FROM ibt_settings"), "s19");

    // Put back to its file-derived start: a run from the top would correct it again.
    testing::exec(*db_, "UPDATE sessions SET started_at = ?1 WHERE id = 's05'", std::string(kNamedStart));
    on_pause_ = nullptr;
    pauses_.clear();
    test::LogCapture logs;
    run(context(new_york()));
    // 45 less the 20 of the first run. With s05 corrected again it would be 26.
    EXPECT_TRUE(logs.contains("Corrected the start time of 25 iRacing sessions from their .ibt headers")) << logs.text();
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{600s}));
    EXPECT_EQ(started_at("s05"), kNamedStart);
    EXPECT_TRUE(marker_set());
    // A finished run clears its cursor and sets the marker, so a cursor that is set stands for an
    // unfinished run.
    EXPECT_EQ(testing::value<bool>(*db_, "SELECT start_backfill_cursor_id IS NULL FROM ibt_settings"), true);
    // Undoes the change made to s05 above, so that the comparison covers only what the two runs
    // did.
    testing::exec(*db_, "UPDATE sessions SET started_at = ?1 WHERE id = 's05'", std::string(kHeaderStart));
    EXPECT_EQ(sessions(), straight_through);
}

// Records the virtual machine steps of every page read made on the connection.
int count_page_steps(unsigned kind, void* sink, void* statement, void*) {
    if (kind != SQLITE_TRACE_PROFILE) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    // The page query is recognised by its first words, which keeps other statements on the
    // connection out of the count. If that query is reworded, nothing is recorded and the check
    // for more than 0 steps fails.
    if (std::string_view(sqlite3_sql(stmt)).starts_with("SELECT id, file_path, started_at")) {
        // The last argument 0 reads the counter without resetting it.
        static_cast<std::vector<int>*>(sink)->push_back(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0));
    }
    return 0;
}

TEST_F(StartCorrectionTest, SourcePagesWalkBothLinksInOrderAndCostOnlyTheirOwnRows) {
    using storage::IbtSessionSource;
    const auto session = [this](const std::string& id, const std::string& sim = "iracing") {
        testing::insert_session(*db_, SessionRow{.id = id, .started_at = "t-" + id, .sim = sim});
    };
    const auto file = [this](const std::string& id, std::optional<std::string> own_link) {
        testing::insert_ibt_file(*db_, FileRow{.id = id, .path = "/p/" + id, .session_id = std::move(own_link)});
    };
    session("a");  // two files, one linked each way
    file("a1", std::nullopt);
    testing::link_file(*db_, "a1", "a");
    file("a2", "a");
    session("b");  // one file linked both ways: one pair
    file("b", "b");
    testing::link_file(*db_, "b", "b");
    session("c", "lmu");  // not an iRacing session
    file("c", "c");
    session("d");  // no file
    session("e");
    file("e", std::nullopt);
    testing::link_file(*db_, "e", "e");
    // Ordered by session id and then by path. b appears once although it is linked both ways, c is
    // left out for its sim and d because it has no file.
    const std::vector<IbtSessionSource> all{
        {"a", "/p/a1", "t-a"}, {"a", "/p/a2", "t-a"}, {"b", "/p/b", "t-b"}, {"e", "/p/e", "t-e"}};

    // With a limit of 1 the two files of session a fall on different pages, so the position needs
    // the path as well as the id; with the id alone, /p/a2 would be skipped or a repeated.
    for (const std::uint32_t limit : {1u, 2u, 3u, 10u}) {
        SCOPED_TRACE(limit);
        std::vector<IbtSessionSource> walked;
        std::string id, path;
        // The longest walk takes four pages and an empty one. The bound of 10 turns a position
        // that does not advance into a failure instead of an endless loop.
        for (int pages = 0; pages < 10; ++pages) {
            auto lock = db_->lock();
            auto page = storage::list_ibt_session_sources_page(*lock, id, path, limit);
            ASSERT_TRUE(page) << page.error().text();
            if (page->empty()) break;
            EXPECT_LE(page->size(), limit);
            id = page->back().session_id;
            path = page->back().file_path;
            walked.insert(walked.end(), page->begin(), page->end());
        }
        EXPECT_EQ(walked, all);
    }

    // A first page costs the same whatever the history holds after it.
    const auto first_page_steps = [this] {
        std::vector<int> steps;
        auto lock = db_->lock();
        sqlite3_trace_v2(lock->handle(), SQLITE_TRACE_PROFILE, count_page_steps, &steps);
        EXPECT_TRUE(storage::list_ibt_session_sources_page(*lock, "", "", 10));
        // The callback writes into the local vector, so it is removed before that vector goes
        // away.
        sqlite3_trace_v2(lock->handle(), 0, nullptr, nullptr);
        return steps.empty() ? 0 : steps.back();
    };
    const auto add_history = [&](int from, int to) {
        // One transaction for all rows, so that the many inserts do not each commit on their own.
        testing::exec(*db_, "BEGIN");
        for (int n = from; n < to; ++n) {
            // The prefix z sorts behind the sessions above, so the first page returns the same
            // rows before and after.
            const std::string id = "z" + std::to_string(n);
            session(id);
            file(id, id);
            testing::link_file(*db_, id, id);
        }
        testing::exec(*db_, "COMMIT");
    };
    add_history(0, 50);
    const int small = first_page_steps();
    add_history(50, 1000);
    const int large = first_page_steps();
    EXPECT_GT(small, 0);
    // The history grows twentyfold between the two measurements. A query that read all of it
    // before applying the limit would grow with it and go well beyond twice the steps.
    EXPECT_LT(large, 2 * small) << small << " steps with 50 sessions, " << large << " with 1,000";
}

// Sets TZ for the life of the object, as a driver's machine has it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied because the pointer from getenv may become invalid with the next
        // setenv. An empty optional means that TZ was not set, in which case the destructor
        // removes it again instead of setting an empty one.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST_F(StartCorrectionTest, SessionStoredFromALocalFileNameIsCorrectedInTheMachineZone) {
    // Has to stand before the first use of the machine's zone, and it stays in force until the end
    // of the test, so that storing and correcting read the file name in the same zone.
    ScopedTimeZone tz("America/New_York");
    const fs::path path = dir_ / kNamedAt;
    constexpr std::string_view kInfo = test::kPracticeSessionInfo;
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(kInfo)), path,
                                          test::driven_laps(test::DrivePlan{.laps = 3, .lap_seconds = 60.0})));
    // The recording's header has no start: processing takes the file name in the machine's zone.
    const IbtProcessingResult stored =
        testing::store_recording(*db_, runtime_, clock_, path, "file-1", files::WallClockZone::machine());
    // Makes sure that processing took 21:15:42 from the file name as New York time, 02:15:42 UTC
    // the next day. Otherwise the correction would have no file-derived start to recognise.
    ASSERT_EQ(started_at(stored.session_id), kNamedStart);

    // The header is found to hold the start after all.
    {
        // Opened for reading and writing, which keeps the recording; opened for writing alone, the
        // file would be emptied. Leaving the block closes it, so the new bytes are in the file
        // before the run reads it.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        // The same position that write_headers uses for the start date; just the 8 bytes from
        // there on are overwritten.
        file.seekp(112);
        file.write(reinterpret_cast<const char*>(&kHeaderSeconds), sizeof kHeaderSeconds);
    }
    run(context(files::WallClockZone::machine()));
    EXPECT_EQ(started_at(stored.session_id), kHeaderStart);
    EXPECT_TRUE(marker_set());
}

}  // namespace
}  // namespace zv::ibt
