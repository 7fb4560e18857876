// The LMU folder watcher on a real folder, a real database and generated
// sessions, with its periods shortened: the start sequence, the first scan's
// rules (settle age, pre-install cutoff, smallest first, pause), the gate of
// automatic processing, files that appear, stay held by the game or vanish
// while it runs, the 30 s tick after dropped events, the missed-files rule
// and how a run ends.

#include "lmu/watcher.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "files/watcher_health.hpp"
#include "watcher_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::lmu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RunResult = std::expected<void, std::string>;

using test::eventually;

// Runs the real LMU watcher as a coroutine on the runtime's executor while the test thread changes
// the folder, the database rows and the watcher's flags. Results are read back from the rows, the
// recorded events, the captured log and the watchdog's health record. A run begins with start()
// and goes on until a restart is requested, the watch fails or the watcher asks for a restart
// itself. Settings, files and config_ have to be in place before start(), and a LogCapture has to
// exist by then too, since started() waits for a log line.
class WatcherTest : public LmuWatcherTest {
protected:
    void SetUp() override {
        LmuWatcherTest::SetUp();
        // Nothing periodic happens unless a test asks for it.
        config_.retry_period = 1h;
        // An hour is far longer than the 30 s waits below, so a test that wants a tick has to
        // shorten a period itself before it starts the run.
        config_.reconcile_period = 1h;
    }

    std::future<RunResult> start() {
        // Read on the calling thread, before the coroutine is spawned. A request made right after
        // start() returns is therefore newer than this number, even if the coroutine has not run
        // yet; reading it inside the coroutine could miss that request.
        const std::uint64_t generation = watcher_->watchdog->restart.generation();
        return asio::co_spawn(runtime_.executor(), start_lmu_watcher(*watcher_, folder_, generation, config_),
                              asio::use_future);
    }

    // Runs until the first scan is over: the restart is already asked for.
    RunResult run_start_up_only() {
        // The request may arrive before the scan has begun. The scan still completes, and the run
        // ends when the watcher next looks at the restart, so the caller gets a finished scan
        // without waiting for log lines.
        auto run = start();
        watcher_->watchdog->restart.request();
        return run.get();
    }

    // The time limit turns a run that hangs into a failed result instead of a blocked test. The
    // future is used up by get(), so a run can be stopped once.
    RunResult stop(std::future<RunResult>& run) {
        watcher_->watchdog->restart.request();
        if (run.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("did not stop"));
        return run.get();
    }

    // The tests check messages of the first scan without waiting once this returns true, so they
    // rely on this line being logged after that scan.
    static bool started(test::LogCapture& log) {
        return eventually([&] { return log.contains("LMU watcher started, monitoring for new .duckdb files"); });
    }

    // Names come back in the order the events were recorded, which is how the tests see the order
    // of processing. A file that is reported but cannot be opened is in the list as well.
    std::vector<std::string> progress_names() {
        std::vector<std::string> names;
        for (const core::Json& e : events_of("auto_process_progress")) {
            names.push_back(e.at("filename").get<std::string>());
        }
        return names;
    }

    // Changes last for the whole test, so a loop that shortens a period keeps it short for its
    // later cases.
    LmuWatcherConfig config_;
};

// The fake clock stands still, so ages can sit exactly on a limit: of six files, three pass both
// the settle age and the installation cutoff of two hours ago.
TEST_F(WatcherTest, FirstScanProcessesSettledPostInstallFilesSmallestFirst) {
    set_settings(true, true, text_ago(2h));
    const fs::path big = write_session(folder_ / "big.duckdb", 16);
    // 90 minutes is still after the cutoff, and differs from the one hour of big.duckdb because a
    // session without a date in its name starts at its modification time.
    const fs::path small = write_session(folder_ / "small.duckdb", 2, 90min);
    ASSERT_LT(fs::file_size(small), fs::file_size(big));
    // Ten seconds of age is enough to be settled and nine is not: this file is queued below, while
    // recent.duckdb is registered and left alone.
    write_unopenable(folder_ / "settled.duckdb", 10s);
    write_unopenable(folder_ / "recent.duckdb", 9s);
    write_unopenable(folder_ / "pre.duckdb", 3h);
    write_unopenable(folder_ / "equal.duckdb", 2h);

    test::LogCapture log;
    ASSERT_TRUE(run_start_up_only());

    // Order by size: the unopenable file holds 14 bytes, and the assertion above fixes small
    // before big. The two files at or before the cutoff and the one changed 9 s ago are missing.
    EXPECT_EQ(progress_names(), (std::vector<std::string>{"settled.duckdb", "small.duckdb", "big.duckdb"}));
    for (const core::Json& e : events_of("auto_process_progress")) {
        EXPECT_EQ(e.at("fileId"), "");
        EXPECT_EQ(e.at("total"), 3);
    }
    // The count includes settled.duckdb, which was tried and could not be opened. That is why the
    // event says 3 while files_processed below is 2.
    EXPECT_EQ(events_of("auto_process_progress").back().at("completed"), 3);
    EXPECT_TRUE(log.contains("Found 6 DuckDB files in LMU telemetry directory"));
    EXPECT_TRUE(log.contains("Registered 6 new LMU files"));
    EXPECT_TRUE(log.contains("Skipped 2 LMU pre-install files (modified before installed_at cutoff)"))
        << "a file modified at the installation time counts as pre-install";
    EXPECT_TRUE(log.contains("LMU auto-processing complete: 3 files"));
    EXPECT_EQ(status_of("small.duckdb"), "ready") << error_of("small.duckdb");
    EXPECT_EQ(status_of("big.duckdb"), "ready") << error_of("big.duckdb");
    // These four end alike for different reasons: settled.duckdb was tried without success, and
    // the other three were not queued.
    for (const char* name : {"settled.duckdb", "recent.duckdb", "pre.duckdb", "equal.duckdb"}) {
        EXPECT_EQ(status_of(name), "discovered") << name;
    }
    EXPECT_EQ(watcher_->progress.lock()->files_processed, 2U);

    // Known files are not queued by the next scan.
    events_.clear();
    // The files still have their rows, so even those left as "discovered" are not taken up again
    // by a scan that finds them known.
    ASSERT_TRUE(run_start_up_only());
    EXPECT_TRUE(progress_names().empty());
}

TEST_F(WatcherTest, PausingDuringTheScanStopsAfterTheCurrentFile) {
    write_unopenable(folder_ / "a.duckdb");
    write_unopenable(folder_ / "b.duckdb");
    // This replaces the application's event sink, so it has to record the payload itself or
    // progress_names() would stay empty. Setting the flag from inside the first progress event
    // pauses the scan at a known point, while a file is in hand.
    watcher_->app = [this](std::string_view, const core::Json& payload) {
        if (payload.at("type") == "auto_process_progress") watcher_->processing_paused->store(true);
        events_.record(payload);
    };
    test::LogCapture log;
    ASSERT_TRUE(run_start_up_only());
    // Both files have the same size and age, so the test counts events and does not rely on which
    // file came first.
    EXPECT_EQ(progress_names().size(), 1U);
    EXPECT_TRUE(log.contains("Processing paused; the rest of the LMU scan stays queued"));
    // The closing message gives the size of the queue: 2 files, although the scan stopped after
    // one.
    EXPECT_TRUE(log.contains("LMU auto-processing complete: 2 files"));
}

// In each case one condition of automatic processing is not met. The file present at the start
// tests the first scan and the one added later tests the handling of notifications.
TEST_F(WatcherTest, WithoutAutomaticProcessingFilesAreOnlyRegisteredAlsoWhenTheyAppearLater) {
    struct Case {
        const char* name;
        bool signed_in, auto_process, seen_list, paused;
        const char* expected_log;
    };
    const Case cases[] = {
        {"first run", true, true, false, false, "LMU first run — registering files but not auto-processing."},
        {"signed out", false, true, true, false, "Registered 1 new LMU files"},
        {"auto off", true, false, true, false, "Registered 1 new LMU files"},
        {"paused", true, true, true, true, "Processing paused; 1 new LMU files stay queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same file names. Without emptying both the folder and the table,
        // before.duckdb would be a known file from the second case on and the registration
        // messages would not appear.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        {
            auto lock = database().lock();
            ASSERT_TRUE(lock->execute("DELETE FROM lmu_files"));
        }
        // User, settings and pause flag outlive a case, so each is set again, also where the case
        // wants the ordinary value.
        watcher_->sync->set_user_id(c.signed_in ? std::optional<std::string>("driver-1") : std::nullopt);
        set_settings(c.auto_process, c.seen_list, text_ago(24h));
        watcher_->processing_paused->store(c.paused);
        write_session(folder_ / "before.duckdb");

        test::LogCapture log;
        auto run = start();
        ASSERT_TRUE(started(log));
        EXPECT_TRUE(log.contains(c.expected_log)) << log.text();
        // It may have the same age as before.duckdb because neither file is processed here, so no
        // two sessions with one start time are stored.
        write_session(folder_ / "later.duckdb");
        EXPECT_TRUE(eventually([&] { return log.contains("registered as discovered (not processed now)"); }));
        ASSERT_TRUE(stop(run));
        EXPECT_EQ(status_of("before.duckdb"), "discovered");
        EXPECT_EQ(status_of("later.duckdb"), "discovered");
    }
}

TEST_F(WatcherTest, FollowsFilesThatAppearStayHeldOrVanishWhileItRuns) {
    test::LogCapture log;
    auto run = start();
    ASSERT_TRUE(started(log));

    write_session(folder_ / "new.duckdb");
    // The extension is matched without regard to case. The age of two hours keeps this session's
    // start apart from that of new.duckdb, which is one hour old.
    write_session(folder_ / "LOUD.DUCKDB", 2, 2h);
    std::ofstream(folder_ / "notes.txt") << "lap notes";
    EXPECT_TRUE(eventually([&] { return status_of("new.duckdb") == "ready" && status_of("LOUD.DUCKDB") == "ready"; }))
        << status_of("new.duckdb") << " " << error_of("new.duckdb") << "; " << status_of("LOUD.DUCKDB") << " "
        << error_of("LOUD.DUCKDB");
    EXPECT_TRUE(log.contains("Registered new LMU file: new.duckdb (id: "));
    ASSERT_EQ(events_of("discovered").size(), 2U);
    EXPECT_EQ(events_of("discovered").front().at("filename"), "new.duckdb");
    EXPECT_EQ(status_of("notes.txt"), "no row");

    {
        // The game records into a file: it stays "discovered" until the game lets go.
        write_session(dir_ / "held.duckdb", 2, 3h);
        // The process holds the file before it is moved into the folder, so the watcher cannot
        // open it first. The rename does not disturb the open file.
        GameProcess game(dir_ / "held.duckdb");
        ASSERT_TRUE(game.ready());
        fs::rename(dir_ / "held.duckdb", folder_ / "held.duckdb");
        EXPECT_TRUE(eventually([&] { return log.contains("registered as discovered (not processed now)"); }));
        EXPECT_EQ(status_of("held.duckdb"), "discovered");
    }

    // A vanished "discovered" file is forgotten; a processed one keeps its row.
    write_unopenable(folder_ / "waiting.duckdb");
    // The row has to exist before the file is removed, or there would be nothing to forget and the
    // message below would not come.
    ASSERT_TRUE(eventually([&] { return status_of("waiting.duckdb") == "discovered"; }));
    fs::remove(folder_ / "waiting.duckdb");
    fs::remove(folder_ / "new.duckdb");
    EXPECT_TRUE(eventually([&] { return log.contains("Forgot deleted LMU file waiting.duckdb"); }));
    EXPECT_EQ(status_of("waiting.duckdb"), "no row");
    EXPECT_EQ(status_of("new.duckdb"), "ready");
    // The time is set once a folder notification has arrived, which shows that the run was fed by
    // events and not just by its first scan.
    EXPECT_TRUE(watcher_->watchdog->health.snapshot().last_event_at);

    ASSERT_TRUE(stop(run));
    EXPECT_TRUE(log.contains("LMU watcher restart requested (telemetry folder changed)"));
}

TEST_F(WatcherTest, TheShortTickListsTheFolderAfterDroppedEvents) {
    set_settings(false, true, text_ago(24h));
    // The file is registered and removed before the run starts, so the watch gets no notification
    // of its removal; a listing of the folder has to find the stale row.
    register_file(write_unopenable(folder_ / "gone.duckdb"));
    fs::remove(folder_ / "gone.duckdb");
    watcher_->events_dropped->store(true);
    // The reconcile period stays at an hour, so the long tick cannot account for the pruning seen
    // below.
    config_.retry_period = 20ms;

    test::LogCapture log;
    auto run = start();
    EXPECT_TRUE(eventually([&] { return log.contains("LMU reconcile pruned 1 missing files"); }));
    // Checked without waiting, like the flag after it: both are expected to be settled by the time
    // the pruning is logged.
    EXPECT_TRUE(log.contains("LMU watcher dropped events under load; listing the folder"));
    EXPECT_FALSE(watcher_->events_dropped->load());
    ASSERT_TRUE(stop(run));
}

// With 0 or 2 earlier misses the run restarts and the counter becomes 1 or 3. With 3 it becomes 4
// and the run goes on. A loss explained by dropped events neither restarts the run nor counts.
TEST_F(WatcherTest, MissedFilesRestartTheRunAtMostThreeTimesALaunch) {
    struct Case {
        std::uint32_t earlier;
        bool dropped;
        bool restarts;
    };
    for (const Case& c : {Case{0, false, true}, Case{2, false, true}, Case{3, false, false}, Case{0, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.earlier << (c.dropped ? " dropped" : ""));
        set_settings(false, true, text_ago(24h));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write_unopenable(folder_ / "missed.duckdb", 121s);
        watcher_->watchdog->missed_files.store(c.earlier);
        // A tick that comes before the row is deleted finds nothing missing, and a later one finds
        // the loss. The retry period stays at an hour, so the short tick does not take the dropped
        // flag first.
        config_.reconcile_period = 300ms;

        test::LogCapture log;
        auto run = start();
        ASSERT_TRUE(started(log));
        // As if the notification of this file had been lost. The flag is set
        // first and both under the database lock, so a reconcile tick sees the
        // loss only together with the flag, however late this thread runs.
        {
            auto lock = database().lock();
            watcher_->events_dropped->store(c.dropped);
            // Deleting the row while the file stays gives the state of a lost notification: a file
            // on disk without a row, and no folder event to announce it.
            ASSERT_TRUE(lock->execute("DELETE FROM lmu_files"));
        }
        if (c.restarts) {
            ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
            EXPECT_TRUE(run.get()) << "a missed-files restart ends the run with success";
            EXPECT_EQ(watcher_->watchdog->health.snapshot().last_error,
                      "LMU file watcher missed 1 file(s); restarted it");
        } else {
            EXPECT_TRUE(eventually([&] { return log.contains("LMU reconcile registered missed.duckdb"); }));
            // The file is already registered here, so a run that is still going 50 ms later
            // supports that the loss was repaired without a restart.
            EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
            ASSERT_TRUE(stop(run));
        }
        EXPECT_EQ(watcher_->watchdog->missed_files.load(), c.dropped ? c.earlier : c.earlier + 1);
    }
}

// Uses run_lmu_watcher, which finds the folder from the settings and records the outcome, where
// start_lmu_watcher is handed a folder.
TEST_F(WatcherTest, TheStartSequenceResolvesTheFolderAndRecordsHowTheRunEnded) {
    config_.reconcile_period = 1h;
    // No configured folder, no Steam library, no Documents folder.
    configure_folder(std::nullopt);
    EXPECT_EQ(run(run_lmu_watcher(*watcher_, config_)),
              RunResult(std::unexpected(std::string("Could not find LMU telemetry directory"))));

    configure_folder((dir_ / "later").string());
    EXPECT_TRUE(run(run_lmu_watcher(*watcher_, config_))) << "a folder that does not exist yet is no failure";
    EXPECT_EQ(watcher_->watch_path, (dir_ / "later").string());
    // The path is recorded but no start is counted, because no watch was set up on a folder that
    // is not there.
    EXPECT_EQ(watcher_->watchdog->health.snapshot().starts, 0U);

    configure_folder(folder_.string());
    set_settings(false, true, text_ago(24h));
    test::LogCapture log;
    auto started_run = asio::co_spawn(runtime_.executor(), run_lmu_watcher(*watcher_, config_), asio::use_future);
    ASSERT_TRUE(started(log));
    EXPECT_TRUE(watcher_->running);
    EXPECT_TRUE(watcher_->watchdog->health.snapshot().running);
    EXPECT_EQ(watcher_->telemetry_path_setting, folder_.string());
    // The folder goes away under the watch.
    fs::remove_all(folder_);
    // No restart is requested here: losing the watched folder has to end the run by itself.
    ASSERT_EQ(started_run.wait_for(30s), std::future_status::ready);
    const RunResult ended = started_run.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("LMU file watcher reported an error: ")) << ended.error();
    EXPECT_FALSE(watcher_->running);
    const files::WatcherHealth health = watcher_->watchdog->health.snapshot();
    EXPECT_FALSE(health.running);
    EXPECT_EQ(health.starts, 1U);
    // The same text has to reach the caller, the health record and the progress state, so that
    // they agree on why the run ended.
    EXPECT_EQ(health.last_error, ended.error());
    EXPECT_EQ(watcher_->progress.lock()->last_error, ended.error());
}

// Calls start_lmu_watcher directly, because run_lmu_watcher treats a missing folder as success and
// would not get as far as this failure.
TEST_F(WatcherTest, AFolderThatCannotBeWatchedEndsTheRunAtOnce) {
    const RunResult ended =
        run(start_lmu_watcher(*watcher_, dir_ / "missing", watcher_->watchdog->restart.generation(), config_));
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("Failed to watch LMU directory: ")) << ended.error();
}

}  // namespace
}  // namespace zv::lmu::testing
