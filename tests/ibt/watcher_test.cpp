// The folder watcher on a real folder, a real database and generated
// recordings, with its periods shortened: start-up registration and the
// conditions of automatic processing (smallest first, in growing batches,
// never files from before the installation); files that appear or vanish
// while it runs; the debounce; the bounded event queue; the 30 s tick after
// dropped events; the folder listing and its missed-files rule; the deferred
// retry's rotation and the retry signal; and how a run ends.

#include "ibt/watcher.hpp"

#include "support/emitted_events.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "ibt/found_file.hpp"
#include "files/watcher_health.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/ibt_writer.hpp"
#include "support/temp_dir.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/watch_loop.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


using test::eventually;

using test::Emitted;

// Gives every test its own temporary folder, database and watcher state. Tests change config_ or
// state_ before start(), launch the watcher as a coroutine on runtime_, and then look at rows,
// emitted events and log lines from the test thread.
class WatcherTest : public ::testing::Test {
protected:
    using RunResult = std::expected<void, std::string>;

    // Also called by fresh(), so it has to work when staging_ is already there; create_directories
    // accepts existing folders.
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(staging_);
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db) << db.error().text();
        state_ = std::make_unique<IbtWatcherState>(std::move(*db));
        state_->app = events_.emitter();
        state_->analysis = IbtAnalysisContext{nullptr, runtime_.blocking_executor(), nullptr, files::WallClockZone::utc()};
        state_->registry = &registry_;
        state_->sync = std::make_shared<core::SyncState>(runtime_.executor());
        // Automatic processing needs a signed-in user. Tests that want files registered and
        // nothing more clear this id.
        state_->sync->set_user_id("driver-1");
        state_->retry_signal = std::make_shared<core::async::Notify>(runtime_.executor());
        state_->watchdog = std::make_shared<files::WatchdogHandle>(storage::system_clock());
        // The wait for a locked file returns at once, so such retries cost no real time.
        state_->locked_file_wait = [](std::chrono::milliseconds) -> core::async::Task<void> { co_return; };
        // With the installation 24 h ago, a file from drive() with its default age of 1 h counts
        // as new, while one aged 48 h is older than the installation.
        set_settings(true, true, text_ago(24h));

        // Nothing periodic happens unless a test asks for it.
        config_.retry_period = 1h;
        // One hour outlasts any test, so the retry tick and the periodic listing happen only where
        // a test shortens these periods or raises the retry signal.
        config_.reconcile_period = 1h;
        // The start-up test expects this value in its log line "cooling down 1ms", so the two must
        // change together.
        config_.batch_pause = 1ms;
        config_.retry_signal_delay = 1ms;
    }

    // A new database, folder and state for the next case of a table.
    void fresh() {
        // The state owns the database, so it goes first: the database files must be closed before
        // their folder is removed, which some platforms insist on.
        state_.reset();
        fs::remove_all(folder_);
        fs::remove_all(dir_ / "db");
        events_.clear();
        // Back to the defaults before SetUp() shortens the periods again. A case must therefore
        // change config_ and state_ after fresh(), or its changes are lost.
        config_ = IbtWatcherConfig{};
        SetUp();
    }

    static std::string text_ago(std::chrono::seconds age) {
        // Rounded down to whole seconds, so the text carries no fraction of a second.
        return storage::rfc3339_text(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - age));
    }

    // The settings are loaded before the UPDATE, and the same lock is held over both, so nobody
    // else uses the database between the two steps. Passing nullopt leaves the installation time
    // unset.
    void set_settings(bool auto_process, bool seen_list, std::optional<std::string> installed_at) {
        auto lock = state_->database.lock();
        ASSERT_TRUE(storage::load_ibt_settings(*lock));
        ASSERT_TRUE(lock->execute(
            "UPDATE ibt_settings SET auto_process_new_files = ?1, has_seen_file_list = ?2, installed_at = ?3 "
            "WHERE id = 1",
            auto_process, seen_list, installed_at));
    }

    // A recording of `laps` laps modified `age` ago, written elsewhere and
    // moved in, so that the folder sees it appear whole.
    fs::path drive(std::string_view name, std::size_t laps, std::chrono::seconds age = 1h) {
        // The file is written in staging_, which lies under the same temporary folder as folder_,
        // so the rename below is a move and not a copy that the watcher could catch half done.
        const fs::path staged = staging_ / name;
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), staged,
                                              test::driven_laps({.laps = laps, .lap_seconds = 60.0})));
        // The age is set before the move, because a rename keeps the modification time. Set
        // afterwards, the watcher could first see a file modified just now and leave it for later
        // as too fresh.
        fs::last_write_time(staged, fs::file_time_type::clock::now() - age);
        const fs::path path = folder_ / name;
        fs::rename(staged, path);
        return path;
    }

    std::future<RunResult> start() {
        // The generation is read here, before the coroutine is spawned. A restart requested at any
        // moment after start() returns is thus newer than the one the run was given, and cannot be
        // missed even if the run has not begun yet.
        const std::uint64_t generation = state_->watchdog->restart.generation();
        return asio::co_spawn(runtime_.executor(), start_ibt_watcher(*state_, folder_, generation, config_),
                              asio::use_future);
    }

    // Runs until the start-up pass is over: the restart is already asked for.
    RunResult run_start_up_only() {
        auto run = start();
        // The run still goes through its whole start-up pass with this request pending, then ends
        // instead of waiting for folder events. That makes the results final once get() returns.
        state_->watchdog->restart.request();
        return run.get();
    }

    static bool started(test::LogCapture& log) {
        // The capture must exist before start(), or the line may be missed. Tests read or delete
        // rows right after this, so the start-up registration has to be over when the line is
        // logged.
        return eventually([&] { return log.contains("IBT watcher started, monitoring for new files"); });
    }

    // Usable once per run, because get() empties the future. A run that does not end within 30 s
    // becomes an error result instead of blocking the test for good.
    RunResult stop(std::future<RunResult>& run) {
        state_->watchdog->restart.request();
        if (run.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("did not stop"));
        return run.get();
    }

    std::string status_of(std::string_view name) {
        auto lock = state_->database.lock();
        // The outer value tells whether the query worked and the inner one whether a row was
        // found. Both failures read as "no row", so a test expecting that text cannot tell them
        // apart.
        auto value = lock->query_optional<std::string>("SELECT status FROM ibt_files WHERE file_name = ?1", name);
        return value && *value ? **value : "no row";
    }

    // Gives -1 when the query fails, a number that count(*) cannot return, so a broken query does
    // not pass for an empty table.
    std::int64_t count(std::string_view sql) {
        auto lock = state_->database.lock();
        auto value = lock->query_value<std::int64_t>(sql);
        return value ? *value : -1;
    }

    std::vector<Emitted> events() { return events_.all(); }
    std::vector<core::Json> activities(std::string_view type) {
        std::vector<core::Json> found;
        for (const Emitted& e : events()) {
            // The event name is tested first, so that payloads of other events are not asked for a
            // "type" they may not have.
            if (e.event == files::kFileActivityEvent && e.payload.at("type") == type) found.push_back(e.payload);
        }
        return found;
    }

    // Declaration order matters here: folder_ and staging_ are built from dir_, registry_ refers
    // to in_flight_, and state_ points to registry_ and sometimes still_clock_. Being declared
    // later, state_ is destroyed before the things it points to.
    test::TempDir dir_;
    fs::path folder_ = dir_ / "telemetry";
    fs::path staging_ = dir_ / "staging";
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry registry_{in_flight_, storage::system_clock()};
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    core::FakeClock still_clock_;  // for tests whose windows must not run out in real time
    std::unique_ptr<IbtWatcherState> state_;
    IbtWatcherConfig config_;
    test::EmittedEvents events_;
};

TEST_F(WatcherTest, StartUpProcessesNewFilesSmallestFirstInGrowingBatchesButNotPreInstallOnes) {
    // With three files to process, a first batch of two takes a and b and leaves c for the second
    // batch.
    config_.first_batch = 2;
    // Creation order and the dates in the names both give c, a, b. By size the order is a (3
    // laps), b (4), c (5), so the order found below shows that size decides.
    drive("c 2025-03-01 10-00-00.ibt", 5);
    drive("a 2025-03-02 10-00-00.ibt", 3);
    drive("b 2025-03-03 10-00-00.ibt", 4);
    drive("old 2025-01-01 10-00-00.ibt", 3, 48h);  // modified before the installation

    test::LogCapture log;
    ASSERT_TRUE(run_start_up_only());

    std::vector<std::string> order;
    std::vector<std::int64_t> batches;
    for (const core::Json& e : activities("auto_process_progress")) {
        order.push_back(e.at("filename").get<std::string>());
        batches.push_back(e.at("batch").get<std::int64_t>());
        EXPECT_EQ(e.at("fileId"), "");
        // The total counts the files that will be processed, not the four that were registered.
        EXPECT_EQ(e.at("total"), 3);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a 2025-03-02 10-00-00.ibt", "b 2025-03-03 10-00-00.ibt",
                                               "c 2025-03-01 10-00-00.ibt"}));
    EXPECT_EQ(batches, (std::vector<std::int64_t>{1, 1, 2}));

    const auto scans = activities("bulk_scan_complete");
    ASSERT_EQ(scans.size(), 1U);
    // The pre-install file is part of the total and of the new files, since it is registered like
    // the others; it drops out only at toProcess.
    EXPECT_EQ(scans[0].at("totalFiles"), 4);
    EXPECT_EQ(scans[0].at("newFiles"), 4);
    EXPECT_EQ(scans[0].at("toProcess"), 3);
    // The estimate itself is left open; the test asks only for a whole number that is not
    // negative.
    EXPECT_TRUE(scans[0].at("estimatedTotalLaps").is_number_unsigned());

    EXPECT_EQ(status_of("a 2025-03-02 10-00-00.ibt"), "ready");
    EXPECT_EQ(status_of("c 2025-03-01 10-00-00.ibt"), "ready");
    EXPECT_EQ(status_of("old 2025-01-01 10-00-00.ibt"), "discovered");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 3);

    // The run has ended, so the list is complete and its last entry really is the last event of
    // the pass.
    const auto all = events();
    ASSERT_FALSE(all.empty());
    const Emitted& done = all.back();
    EXPECT_EQ(done.event, "ibt:batch-complete");
    // The whole text is compared, which also fixes the key names and their order. The lap total is
    // read back from the database, so the test does not assume that the analysis counts exactly
    // the 3 + 4 + 5 laps driven.
    EXPECT_EQ(core::write_json(done.payload),
              "{\"laps\":" + std::to_string(count("SELECT sum(laps_count) FROM ibt_files WHERE status = 'ready'")) +
                  ",\"processed\":3,\"sessions\":3,\"total\":3}");
    EXPECT_TRUE(log.contains("Registered 4 new IBT files"));
    EXPECT_TRUE(log.contains("Skipped 1 pre-install files (modified before installed_at cutoff)"));
    // The pause is logged after the first batch, when 2 of 3 files are done and one more batch
    // follows.
    EXPECT_TRUE(log.contains("Batch 1 complete (2/3), cooling down 1ms"));
    EXPECT_TRUE(log.contains("Auto-processing complete: 3/3 files processed in 2 batches"));
    EXPECT_TRUE(log.contains("IBT watcher restart requested (telemetry folder changed)"));
}

// Each case takes away one condition from a setup that would otherwise process the file.
// Registration has to go on regardless, so the file is not lost once the condition holds again.
TEST_F(WatcherTest, StartUpOnlyRegistersWhenAutomaticProcessingIsNotAllowed) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Empty where the case has no log line of its own to check.
        std::string_view line;
    };
    const Case cases[] = {
        {"nobody signed in", [this] { state_->sync->set_user_id(std::nullopt); }, ""},
        {"processing of new files off", [this] { set_settings(false, true, text_ago(24h)); }, ""},
        {"file list never opened", [this] { set_settings(true, false, text_ago(24h)); },
         "First run detected - registering files but not auto-processing. User should open File Manager to review."},
        {"processing paused", [this] { state_->processing_paused->store(true); },
         "Processing paused; 1 new files stay queued until it resumes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        drive("only.ibt", 3);
        // Has to come after fresh(), which builds a new state and writes the default settings
        // again.
        c.arrange();
        // Created anew for each case, so that a line logged by an earlier case cannot satisfy this
        // one.
        test::LogCapture log;
        ASSERT_TRUE(run_start_up_only());
        EXPECT_EQ(status_of("only.ibt"), "discovered");
        // The scan summary belongs to automatic processing, so it must be missing even though a
        // file was registered.
        EXPECT_TRUE(activities("bulk_scan_complete").empty());
        EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
        EXPECT_TRUE(log.contains("Registered 1 new IBT files"));
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
}

TEST_F(WatcherTest, FollowsFilesThatAppearAndVanishWhileRunning) {
    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));

    // The file appears now but carries a modification time one hour back, so it passes as finished
    // and is processed straight away.
    drive("new.ibt", 3);
    ASSERT_TRUE(eventually([&] { return status_of("new.ibt") == "ready"; })) << log.text();
    EXPECT_TRUE(log.contains("Registered new IBT file: new.ibt"));
    // Too fresh to be finished: registered, left for later.
    drive("fresh.ibt", 3, 0s);
    // Modified this very moment, the file might still be written to, so "discovered" is as far as
    // it gets here.
    ASSERT_TRUE(eventually([&] { return status_of("fresh.ibt") == "discovered"; }));
    // Not a telemetry file.
    std::ofstream(folder_ / "notes.txt") << "x";

    fs::remove(folder_ / "fresh.ibt");
    fs::remove(folder_ / "new.ibt");
    // A row that was merely discovered goes away with its file, because nothing would be lost with
    // it. The processed row holds results and is checked to stay.
    ASSERT_TRUE(eventually([&] { return status_of("fresh.ibt") == "no row"; }));
    EXPECT_TRUE(log.contains("Forgot deleted IBT file fresh.ibt"));
    EXPECT_EQ(status_of("new.ibt"), "ready") << "a processed file keeps its row";
    // The one row left is new.ibt; this also shows that notes.txt was not registered.
    EXPECT_EQ(count("SELECT count(*) FROM ibt_files"), 1);
    EXPECT_TRUE(state_->watchdog->health.snapshot().last_event_at.has_value());

    EXPECT_TRUE(stop(run));
}

// A link is not a recording of its own: neither the start-up listing nor an
// event while running registers one, whether it points into the folder or out.
TEST_F(WatcherTest, LinksInTheFolderAreNeverRegistered) {
    const fs::path elsewhere = dir_ / "elsewhere.ibt";
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), elsewhere,
                                          test::driven_laps({.laps = 3, .lap_seconds = 60.0})));
    // Old enough to be processed at once if it were a plain file in the folder, so being a link is
    // what keeps it out.
    fs::last_write_time(elsewhere, fs::file_time_type::clock::now() - 1h);
    const fs::path real = drive("real.ibt", 3);
    fs::create_symlink(real, folder_ / "same.ibt");
    fs::create_symlink(elsewhere, folder_ / "outside.ibt");

    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));
    ASSERT_TRUE(eventually([&] { return status_of("real.ibt") == "ready"; })) << log.text();

    fs::create_symlink(elsewhere, folder_ / "late link.ibt");
    // That something did not happen cannot be waited for. This real file serves as a marker:
    // events are handled in order, so when it is ready the watcher has already passed over the
    // link.
    drive("late.ibt", 3);  // handled after the link's events
    ASSERT_TRUE(eventually([&] { return status_of("late.ibt") == "ready"; })) << log.text();

    for (const char* link : {"same.ibt", "outside.ibt", "late link.ibt"}) EXPECT_EQ(status_of(link), "no row") << link;
    // The two rows are real.ibt and late.ibt.
    EXPECT_EQ(count("SELECT count(*) FROM ibt_files"), 2);
    EXPECT_TRUE(stop(run));
}

// Runs the same steps with a debounce window that cannot end and with none at all, so the second
// round proves that the first result comes from the debounce and not from a lost event.
TEST_F(WatcherTest, APathHandledRecentlyIsNotHandledAgain) {
    for (const auto debounce : {5000ms, 0ms}) {
        SCOPED_TRACE(debounce.count());
        fresh();
        config_.debounce = debounce;
        // Time stands still: the debounce window cannot run out while a loaded
        // machine works through the markers.
        state_->clock = &still_clock_;
        state_->sync->set_user_id(std::nullopt);  // register only
        test::LogCapture log;
        auto run = start();
        ASSERT_TRUE(started(log));

        drive("touched.ibt", 3);
        ASSERT_TRUE(eventually([&] { return status_of("touched.ibt") == "discovered"; }));
        // Let every event of the first write be handled, then forget the row.
        drive("first-marker.ibt", 3);
        // The marker was moved in after touched.ibt, so its row shows that the earlier events of
        // touched.ibt have been dealt with.
        ASSERT_TRUE(eventually([&] { return status_of("first-marker.ibt") == "discovered"; }));
        {
            auto lock = state_->database.lock();
            // With the row gone, a second handling of the path would show by bringing it back.
            ASSERT_TRUE(lock->execute("DELETE FROM ibt_files WHERE file_name = 'touched.ibt'"));
        }
        // The temporary stream is closed at the end of the statement, so the change is on disk
        // before the next marker is moved in.
        std::ofstream(folder_ / "touched.ibt", std::ios::app) << "more";
        drive("second-marker.ibt", 3);
        ASSERT_TRUE(eventually([&] { return status_of("second-marker.ibt") == "discovered"; }));

        // At 5000 ms the standing clock keeps the path inside its window and the change is passed
        // over. At 0 ms there is no window, and the file is registered again.
        EXPECT_EQ(status_of("touched.ibt"), debounce > 0ms ? "no row" : "discovered");
        EXPECT_TRUE(stop(run));
    }
}

TEST_F(WatcherTest, EventQueueDropsAndFlagsWhenFullButKeepsTheEndOfTheStream) {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    int wakes = 0;
    // Room for two events; the flag is shared with the watcher side, and the callback runs on each
    // offer.
    files::FolderEventQueue queue(2, dropped, [&] { ++wakes; });
    using platform::FolderEventKind;
    queue.offer({FolderEventKind::created, "/t/a.ibt", {}});
    queue.offer({FolderEventKind::modified, "/t/b.ibt", {}});
    EXPECT_FALSE(dropped->load());
    // The queue is full with a and b, so c is lost. The flag is what later makes the watcher list
    // the folder to catch up.
    queue.offer({FolderEventKind::removed, "/t/c.ibt", {}});
    EXPECT_TRUE(dropped->load()) << "a full queue drops the event and raises the flag";
    // The error and the end of the stream get in although both places are taken. If they could be
    // dropped, the reader would wait for a stream that has already stopped.
    queue.offer({FolderEventKind::error, {}, "gone"});
    queue.offer({FolderEventKind::closed, {}, {}});
    // Five offers, five wakes: the dropped event wakes the reader too, which lets it notice the
    // flag.
    EXPECT_EQ(wakes, 5);

    std::vector<std::string> taken;
    while (auto item = queue.take()) {
        if (std::holds_alternative<files::FolderEventQueue::Closed>(*item)) {
            taken.push_back("closed");
            // Taking the end of the stream does not use it up, so without this break the loop
            // would go on for ever.
            break;
        }
        const auto& event = std::get<platform::FolderEvent>(*item);
        taken.push_back(event.kind == FolderEventKind::error ? "error " + event.error : event.path.string());
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"/t/a.ibt", "/t/b.ibt", "error gone", "closed"}));
    EXPECT_TRUE(queue.ready()) << "the end of the stream stays";

    files::FolderEventQueue overflowing(2, dropped, nullptr);
    // Both queues share the flag, so it is lowered to show that the next offer raises it by
    // itself.
    dropped->store(false);
    overflowing.offer({FolderEventKind::overflow, {}, {}});
    EXPECT_TRUE(dropped->load()) << "events the system dropped count as dropped here too";
    // The overflow sets the flag and is not queued, since it names no path to handle. The queue
    // also accepts having no wake callback.
    EXPECT_FALSE(overflowing.ready());
}

TEST_F(WatcherTest, TickAfterDroppedEventsListsTheFolderAndPutsBackStrandedRows) {
    // The tick that looks at the dropped flag runs with this period. The regular listing stays at
    // one hour, so the listing seen here comes from the flag.
    config_.retry_period = 50ms;
    state_->sync->set_user_id(std::nullopt);  // the deferred retry stays out of the way
    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));
    {
        auto lock = state_->database.lock();
        // A row left in "processing" that no run is working on, last updated long ago. It is
        // inserted after the start, so the tick and not the start-up pass has to put it back to
        // "discovered".
        ASSERT_TRUE(lock->execute(
            "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
            "discovered_at, created_at, updated_at) VALUES ('stranded', '/nowhere/s.ibt', 's.ibt', 1, "
            "'2025-01-01T00:00:00+00:00', 'processing', 'x', 'x', '2025-01-01T00:00:00+00:00')"));
    }
    // The flag the handler raises when it drops events.
    state_->events_dropped->store(true);

    ASSERT_TRUE(eventually([&] { return log.contains("IBT watcher dropped events under load; listing the folder"); }));
    EXPECT_TRUE(eventually([&] { return state_->watchdog->health.snapshot().last_reconcile_at.has_value(); }));
    EXPECT_TRUE(eventually([&] { return status_of("s.ibt") == "discovered"; }));
    // Lowered again, so that one loss of events leads to one listing and a later loss can be
    // noticed anew.
    EXPECT_FALSE(state_->events_dropped->load());
    EXPECT_TRUE(stop(run));
}

TEST_F(WatcherTest, ListingRegistersNewFilesPrunesVanishedOnesAndCountsWhatWasMissed) {
    state_->sync->set_user_id(std::nullopt);
    drive("long ago.ibt", 3, 1h);
    // An event for so fresh a file may still be on its way, so finding it in the listing does not
    // prove that the watcher missed it.
    drive("just now.ibt", 3, 0s);
    {
        auto lock = state_->database.lock();
        // Neither file exists on disk. They differ in status: the discovered row is to be pruned,
        // the ready one kept.
        ASSERT_TRUE(lock->execute(
            "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
            "discovered_at, created_at, updated_at) VALUES ('gone', ?1, 'gone.ibt', 1, 'x', 'discovered', 'x', 'x', "
            "'x'), ('kept', ?2, 'kept.ibt', 1, 'x', 'ready', 'x', 'x', 'x')",
            (folder_ / "gone.ibt").string(), (folder_ / "kept.ibt").string()));
    }
    test::LogCapture log;
    // The listing is called directly with no watcher running, so every registration seen below is
    // its own work.
    const auto missed =
        asio::co_spawn(runtime_.executor(), reconcile_ibt_folder(*state_, folder_, config_), asio::use_future).get();
    EXPECT_EQ(missed, 1U) << "only the file modified long enough ago counts as missed";
    EXPECT_EQ(status_of("long ago.ibt"), "discovered");
    EXPECT_EQ(status_of("just now.ibt"), "discovered");
    EXPECT_EQ(status_of("gone.ibt"), "no row");
    EXPECT_EQ(status_of("kept.ibt"), "ready");
    EXPECT_TRUE(log.contains("IBT reconcile pruned 1 missing files"));
    EXPECT_TRUE(log.contains("IBT reconcile registered long ago.ibt"));
    EXPECT_TRUE(state_->watchdog->health.snapshot().last_reconcile_at.has_value());

    const auto again =
        asio::co_spawn(runtime_.executor(), reconcile_ibt_folder(*state_, folder_, config_), asio::use_future).get();
    // Both files have rows since the first listing, so there is nothing left to miss.
    EXPECT_EQ(again, 0U);

    fs::remove_all(folder_);
    const auto unlisted =
        asio::co_spawn(runtime_.executor(), reconcile_ibt_folder(*state_, folder_, config_), asio::use_future).get();
    // A failed listing must not read as missed files, because misses can restart the watcher.
    EXPECT_EQ(unlisted, 0U);
    EXPECT_TRUE(log.contains("IBT reconcile could not list"));
}

// The count of misses lives in the watchdog and so outlasts a single run. Counts of 0 and 2 before
// the run still lead to a restart, the first and the third; with 3 the watcher goes on as it is,
// which keeps a folder that loses events from causing endless restarts.
TEST_F(WatcherTest, MissedFilesRestartTheWatcherThreeTimesThenNoMore) {
    struct Case {
        // Misses already counted before this run begins.
        std::uint32_t earlier;
        bool restarts;
        std::string_view line;
    };
    const Case cases[] = {
        {0, true, "error zarnel_divuved::ibt::watcher: IBT file watcher missed 1 file(s); restarting it (further misses"},
        {2, true, "warning zarnel_divuved::ibt::watcher: IBT file watcher missed 1 file(s) again; restarting it"},
        {3, false, "warning zarnel_divuved::ibt::watcher: IBT file watcher missed 1 file(s) again; not restarting it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.earlier);
        fresh();
        // Listings repeat at this pace, so if the first one comes before the row is deleted, the
        // next one still finds the file missing.
        config_.reconcile_period = 300ms;
        // With nobody signed in the file is registered and not processed, so the run does nothing
        // but list.
        state_->sync->set_user_id(std::nullopt);
        state_->watchdog->missed_files.store(c.earlier);
        drive("lost.ibt", 3);
        test::LogCapture log;
        auto run = start();
        ASSERT_TRUE(started(log));
        {
            // As if the notification of this file had been lost.
            auto lock = state_->database.lock();
            // The file is an hour old and now has no row, which is just what a lost notification
            // looks like to the listing.
            ASSERT_TRUE(lock->execute("DELETE FROM ibt_files"));
        }
        ASSERT_TRUE(eventually([&] { return log.contains(c.line); })) << log.text();
        // The listing that reports the miss also registers the file, so the following ones do not
        // count it again and the counter rises by one.
        EXPECT_EQ(state_->watchdog->missed_files.load(), c.earlier + 1);
        if (c.restarts) {
            ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
            // Success sets a wanted restart apart from a lost folder, which ends the run with an
            // error.
            EXPECT_TRUE(run.get()) << "a missed-files restart ends the run with success";
            EXPECT_EQ(state_->watchdog->health.snapshot().last_error, "File watcher missed 1 file(s); restarted it");
        } else {
            EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "the fourth time it keeps running";
            EXPECT_TRUE(stop(run));
        }
    }
}

TEST_F(WatcherTest, DeferredRetryTakesFiveAtATimeLeastRecentlyTriedFirst) {
    // Twelve deferred rows whose files cannot be opened, newest first by name, and
    // rows the retry must leave alone.
    {
        auto lock = state_->database.lock();
        for (int i = 0; i < 12; ++i) {
            const std::string name = "f" + std::to_string(10 + i) + ".ibt";
            // The id and the name are the same text. f10 was modified 100 minutes ago and f21 89
            // minutes ago, so a higher number means a newer file, and all twelve are later than
            // the installation.
            ASSERT_TRUE(lock->execute(
                "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
                "discovered_at, created_at, updated_at) VALUES (?1, ?2, ?1, 1, ?3, 'discovered', 'x', 'x', 'x')",
                name, (folder_ / name).string(), text_ago(std::chrono::minutes(100 - i))));
        }
        // One row is 30 h old, before the installation 24 h ago, and the other is already
        // processed.
        ASSERT_TRUE(lock->execute(
            "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
            "discovered_at, created_at, updated_at) VALUES ('pre', '/p/pre.ibt', 'pre', 1, ?1, 'discovered', 'x', "
            "'x', 'x'), ('ready', '/p/ready.ibt', 'ready', 1, ?2, 'ready', 'x', 'x', 'x')",
            text_ago(30h), text_ago(1h)));
    }
    // Runs one retry pass to its end, without a watcher, so the test decides when each tick
    // happens.
    const auto retry = [&] {
        asio::co_spawn(runtime_.executor(), retry_deferred_files(*state_, config_), asio::use_future).get();
    };
    // The rotation keeps for each path the tick of its latest attempt. The names come back sorted
    // by path, not in the order they were tried.
    const auto tried_at = [&](std::uint64_t tick) {
        std::vector<std::string> names;
        for (const auto& [path, t] : state_->retry_rotation) {
            if (t == tick) names.push_back(fs::path(path).filename().string());
        }
        return names;
    };

    retry();
    // Nothing has been tried yet, so the newest five go first.
    EXPECT_EQ(tried_at(1), (std::vector<std::string>{"f17.ibt", "f18.ibt", "f19.ibt", "f20.ibt", "f21.ibt"}));
    retry();
    // Files that were never tried come before those of tick 1, again newest first.
    EXPECT_EQ(tried_at(2), (std::vector<std::string>{"f12.ibt", "f13.ibt", "f14.ibt", "f15.ibt", "f16.ibt"}));
    retry();
    // Only f11 and f10 are still untried. The other three places go to the files tried longest
    // ago, those of tick 1, of which f21, f20 and f19 are the newest.
    EXPECT_EQ(tried_at(3), (std::vector<std::string>{"f10.ibt", "f11.ibt", "f19.ibt", "f20.ibt", "f21.ibt"}));
    EXPECT_EQ(state_->retry_rotation.size(), 12U) << "pre-install and processed rows are never rotated";
    EXPECT_EQ(state_->retry_tick, 3U);

    // A row that left "discovered" leaves the rotation.
    {
        auto lock = state_->database.lock();
        ASSERT_TRUE(lock->execute("UPDATE ibt_files SET status = 'ready' WHERE id = 'f10.ibt'"));
    }
    retry();
    // Twelve entries less f10; without this clean-up the rotation would keep paths that are no
    // longer deferred.
    EXPECT_EQ(state_->retry_rotation.size(), 11U);

    // Without a signed-in user nothing is tried.
    state_->sync->set_user_id(std::nullopt);
    retry();
    // Still 4 from the pass before: without a user the pass ends before it counts a tick.
    EXPECT_EQ(state_->retry_tick, 4U);
}

TEST_F(WatcherTest, RetrySignalProcessesAFileThatWasTooFreshAtStart) {
    drive("fresh 2025-03-01 10-00-00.ibt", 3, 0s);
    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));
    EXPECT_EQ(status_of("fresh 2025-03-01 10-00-00.ibt"), "discovered");

    // The retry period is one hour, so nothing but this signal can bring the file to "ready"
    // within the test.
    state_->retry_signal->notify_one();
    ASSERT_TRUE(eventually([&] { return status_of("fresh 2025-03-01 10-00-00.ibt") == "ready"; })) << log.text();
    EXPECT_TRUE(log.contains("Retry signal received (iRacing stopped?), checking deferred files"));
    EXPECT_TRUE(log.contains("Retrying 1 deferred files now accessible (Discovered status; 0 left for later ticks, 0 "
                             "pre-install files skipped)"));
    EXPECT_TRUE(stop(run));
}

// Covers three ends that are not restarts: no folder at the start, a folder lost during the run,
// and a state without a watchdog.
TEST_F(WatcherTest, RunsEndWithAnErrorWhenTheFolderCannotBeWatchedOrIsLost) {
    fs::remove_all(folder_);
    auto missing = start().get();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to watch directory: ")) << missing.error();

    fs::create_directories(folder_);
    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));
    fs::remove_all(folder_);
    // No restart was requested, so the run has to end by itself.
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    auto lost = run.get();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("File watcher reported an error: ")) << lost.error();

    state_->watchdog.reset();
    // Spawned directly, because start() reads the generation from the watchdog that was just
    // removed.
    auto orphan = asio::co_spawn(runtime_.executor(), start_ibt_watcher(*state_, folder_, 0, config_),
                                 asio::use_future)
                      .get();
    EXPECT_FALSE(orphan);
}

// The times are passed in, so the test needs no waiting.
TEST(WatchIntervalTest, FirstTickComesAfterOnePeriodAndLateTicksDelayTheNextOnes) {
    const core::MonotonicTime t0{};
    files::WatchInterval interval(30s, t0);
    // Asking too early changes nothing; the deadline stays at 30 s.
    EXPECT_FALSE(interval.take_if_due(t0 + 29s));
    EXPECT_TRUE(interval.take_if_due(t0 + 30s));
    EXPECT_EQ(interval.deadline(), t0 + 60s) << "on time keeps the rhythm";
    EXPECT_FALSE(interval.take_if_due(t0 + 59s));
    EXPECT_TRUE(interval.take_if_due(t0 + 100s));
    // The tick due at 60 s is taken at 100 s. Counting on from the old deadline would give 90 s,
    // already past, and a second tick at once; counting from the late tick gives 100 + 30 = 130 s.
    EXPECT_EQ(interval.deadline(), t0 + 130s) << "late: one period after the late tick, no burst";
    EXPECT_FALSE(interval.take_if_due(t0 + 101s));
}

}  // namespace
}  // namespace zv::ibt
