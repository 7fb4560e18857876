// The watcher supervisor: back-off delays and the give-up limit, the log
// lines of each failure, a settings change cutting a wait short, clean ends
// short and long, and the iRacing start step's folder handling.

#include "app/watchdog.hpp"

#include <gtest/gtest.h>

#include "ibt/watcher_state.hpp"
#include "support/log_capture.hpp"
#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A decision without a delay, such as GiveUp, comes back as -1ns, which equals none of the delays
// the tests expect.
std::chrono::nanoseconds delay_of(const RestartDecision& decision) {
    if (const auto* first = std::get_if<FirstFailure>(&decision)) return first->delay;
    if (const auto* retry = std::get_if<Retry>(&decision)) return retry->delay;
    return -1ns;
}

TEST(Watchdog, RestartDelaysDoubleUpToTheCapAndGiveUpAtTheLimit) {
    const std::vector<std::int64_t> ibt = {5, 10, 20, 40, 80, 160, 300, 300};
    // The index is the number of failures counted so far. Five seconds double with each one: 5
    // shifted five times is 160, and the sixth doubling would give 320, so the cap of 300 takes
    // over.
    for (std::uint64_t a = 0; a < ibt.size(); ++a) {
        EXPECT_EQ(delay_of(decide_restart(kIbtRestartPolicy, a)), std::chrono::seconds(ibt[a])) << a;
    }
    EXPECT_TRUE(std::holds_alternative<FirstFailure>(decide_restart(kIbtRestartPolicy, 0)));
    // The limit itself is the first count that gives up: 19 still retries, 20 does not.
    EXPECT_TRUE(std::holds_alternative<Retry>(decide_restart(kIbtRestartPolicy, 19)));
    EXPECT_TRUE(std::holds_alternative<GiveUp>(decide_restart(kIbtRestartPolicy, 20)));
    // This policy reaches the cap one count earlier than the IBT one: 160 s at count 4, where IBT
    // has 80 s.
    EXPECT_EQ(delay_of(decide_restart(kLmuRestartPolicy, 4)), 160s);
    EXPECT_EQ(delay_of(decide_restart(kLmuRestartPolicy, 5)), 300s);

    // Huge counts and bases saturate instead of wrapping.
    const RestartPolicy wide{1000, std::chrono::hours(1'000'000), std::chrono::nanoseconds::max()};
    // A million hours is 3.6e18 ns and the type ends near 9.2e18, so the second doubling would
    // already overflow. The result must stay at the maximum and not turn negative.
    EXPECT_EQ(delay_of(decide_restart(wide, 40)), std::chrono::nanoseconds::max());
    const RestartPolicy small{1000, 1ns, std::chrono::nanoseconds::max()};
    // The expected value is 2^32 - 1: the multiplier stops there, although 40 doublings would ask
    // for 2^40.
    EXPECT_EQ(delay_of(decide_restart(small, 40)), std::chrono::nanoseconds(4'294'967'295));
}

// Drives a supervisor on a real runtime with a scripted side: each readiness
// check and each run takes the next entry of its script.
class SupervisorTest : public ::testing::Test {
protected:
    using RunResult = std::expected<void, std::string>;
    // One scripted run: what it returns, how far it moves the fake clock, and whether a settings
    // change arrives before it ends.
    struct Run {
        RunResult result;
        std::chrono::seconds lasts{0};
        bool change_during_run = false;
    };

    // Returns once the supervisor has ended, which in these tests happens by giving up. A policy
    // therefore needs a limit that the failing runs after the script can reach.
    void run_supervisor(RestartPolicy policy) {
        WatcherSide side;
        side.readiness = [this] {
            std::lock_guard lock(mutex_);
            // An empty script means ready, so tests that are not about readiness need not fill it.
            if (readiness_.empty()) return Readiness::ready;
            const auto next = readiness_.front();
            readiness_.pop_front();
            return next;
        };
        side.start = [this]() -> core::async::Task<RunResult> {
            // Once the script is used up every further run fails with "boom", which is what
            // finally drives the supervisor to its limit.
            Run run{std::unexpected(std::string("boom"))};
            {
                // The lock ends with this block, so neither the clock nor the restart request is
                // touched while the mutex is held.
                std::lock_guard lock(mutex_);
                ++starts_;
                if (!runs_.empty()) {
                    run = runs_.front();
                    runs_.pop_front();
                }
            }
            // The run's length exists only on the fake clock, so a run of 600 s costs no real
            // time.
            clock_.advance(run.lasts);
            if (run.change_during_run) request_watcher_restart(*control_);
            co_return run.result;
        };
        SupervisorEnvironment environment;
        environment.blocking = runtime_.blocking_executor();
        environment.clock = &clock_;
        // Stands in for the back-off wait: it records the requested delay and returns at once,
        // except at the one sleep chosen for a settings change.
        environment.sleep = [this](std::chrono::nanoseconds delay) -> core::async::Task<void> {
            std::function<void()> during;
            {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(delay);
                // The delay has already been added, so the size is the 1-based number of this
                // sleep. The request is only prepared here and made after the lock is released.
                if (sleeps_.size() == change_at_sleep_) during = [this] { request_watcher_restart(*control_); };
            }
            if (during) {
                during();
                // The change has won; this delay never runs out.
                co_await core::async::sleep_for(std::chrono::hours(1));
            }
            co_return;
        };
        std::promise<void> ended;
        // The lambda captures nothing and takes all it needs as parameters, because parameters
        // live in the coroutine's frame while captures would vanish with the temporary lambda. The
        // promise goes by reference and stays valid because this function waits for it below.
        core::async::spawn(runtime_.executor(), "supervisor",
                           [](std::promise<void>& ended, WatcherSide side, std::shared_ptr<WatcherControl> control,
                              RestartPolicy policy, SupervisorEnvironment environment) -> core::async::Task<void> {
                               co_await supervise_watcher("IBT", std::move(side), std::move(control), policy,
                                                          std::move(environment));
                               ended.set_value();
                           }(ended, std::move(side), control_, policy, std::move(environment)));
        // A failure here leaves only this helper; the calling test goes on with its own checks.
        ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    }

    std::vector<std::chrono::nanoseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    core::FakeClock clock_;
    // Built on clock_, so it has to stay declared after it.
    std::shared_ptr<WatcherControl> control_ = std::make_shared<WatcherControl>(clock_);
    std::mutex mutex_;
    std::deque<Readiness> readiness_;
    std::deque<Run> runs_;
    std::size_t change_at_sleep_ = 0;  // 1-based; 0 = never
    std::vector<std::chrono::nanoseconds> sleeps_;
    int starts_ = 0;
};

TEST_F(SupervisorTest, FailuresBackOffThenGiveUpWithTheirLogLines) {
    test::LogCapture log;
    run_supervisor(RestartPolicy{3, 5s, 300s});
    // Counts 0, 1 and 2 each earn a restart, after 5, 10 and 20 seconds; the fourth run fails at
    // count 3, which is the limit.
    EXPECT_EQ(starts_, 4);
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s}));
    const std::string text = log.text();
    EXPECT_NE(text.find("IBT watcher error: boom — restarting in 5s (further attempts log at WARN; giving up after 3)"),
              std::string::npos);
    EXPECT_NE(text.find("IBT watcher error (attempt 1): boom — restarting in 10s"), std::string::npos);
    EXPECT_NE(text.find("IBT watcher error (attempt 2): boom — restarting in 20s"), std::string::npos);
    EXPECT_NE(text.find("IBT watcher failed 3 times — giving up: boom"), std::string::npos);
}

TEST_F(SupervisorTest, NotReadyLogsOnceAndLeavesTheCounterAlone) {
    test::LogCapture log;
    readiness_ = {Readiness::not_installed, Readiness::not_installed, Readiness::not_installed};
    // With a limit of 0 the first counted failure ends the supervisor, so three polls could not
    // all happen if being not ready counted as one.
    run_supervisor(RestartPolicy{0, 5s, 300s});
    // Three polls, then one failing run that gives up at once.
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{300s, 300s, 300s}));
    const std::string text = log.text();
    const std::string line = "IBT watcher not started: the sim is not installed on this machine";
    // Equal first and last positions mean one occurrence at most; the next check rules out that
    // the line is missing altogether.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_NE(text.find("IBT telemetry became available — starting the watcher"), std::string::npos);
    EXPECT_NE(text.find("Starting IBT file watcher..."), std::string::npos);
}

TEST_F(SupervisorTest, ChangeDuringBackOffCutsItShortAndResetsTheCount) {
    test::LogCapture log;
    change_at_sleep_ = 2;  // during the 10 s wait after the second failure
    run_supervisor(RestartPolicy{2, 5s, 300s});
    // The change during the 10 s wait sets the count back to 0, so 5 s and 10 s come again before
    // the limit of 2 is met. Without the reset the third failure would give up after two sleeps.
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 5s, 10s}));
    const std::string text = log.text();
    const std::string first = "IBT watcher error: boom — restarting in 5s";
    // Later failures carry "(attempt N)" in their line, so two matches mean two first failures.
    EXPECT_NE(text.find(first), text.rfind(first));  // a first failure again after the change
}

TEST_F(SupervisorTest, CleanEndsWaitLongUnlessChangedOrLongRunning) {
    // A clean run of 2 s waits 300 s, the same run with a change waits 1 s, and a clean run of 10
    // s waits 1 s too. Failure "a" waits 5 s, and "b" again 5 s because its 600 s run cleared the
    // count. The first "boom" after the script then waits 10 s and the second gives up.
    runs_ = {Run{RunResult{}, 2s, false}, Run{RunResult{}, 2s, true}, Run{RunResult{}, 10s, false},
             // A failure after a healthy run counts as the first one again.
             Run{std::unexpected(std::string("a")), 0s}, Run{std::unexpected(std::string("b")), 600s}};
    run_supervisor(RestartPolicy{2, 5s, 300s});
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{300s, 1s, 1s, 5s, 5s, 10s}));
}

// Calls the side's start step directly, without a supervisor, against a real folder tree and a
// real clock. The documents folder is redirected into the temporary directory, so an iRacing
// folder of the machine's own plays no part.
class IbtStartStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before the variable is overwritten, since the pointer from getenv may not survive
        // that. An unset variable is kept apart from an empty one so that TearDown can restore
        // either.
        previous_ = std::getenv("XDG_DOCUMENTS_DIR") ? std::optional<std::string>(std::getenv("XDG_DOCUMENTS_DIR"))
                                                     : std::nullopt;
        ::setenv("XDG_DOCUMENTS_DIR", (dir_ / "Documents").c_str(), 1);
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        // A failure here skips the test body, but TearDown still runs and restores the environment
        // saved above.
        ASSERT_TRUE(db) << db.error().text();
        context_ = std::make_shared<IbtWatcherContext>();
        context_->state = std::make_shared<ibt::IbtWatcherState>(std::move(*db));
        context_->control = std::make_shared<WatcherControl>(clock_);
        // The state and the context share one control, so a restart requested through either
        // reaches the same watcher.
        context_->state->watchdog = context_->control;
        context_->state->sync = std::make_shared<core::SyncState>(runtime_.executor());
        context_->state->retry_signal = std::make_shared<core::async::Notify>(runtime_.executor());
        context_->state->analysis.blocking = runtime_.blocking_executor();
    }
    // The environment belongs to the whole process, so a value left behind would point later tests
    // at a deleted folder.
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_DOCUMENTS_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DOCUMENTS_DIR");
        }
    }

    // Runs one start step on the runtime while the test thread blocks until it ends. With a watch
    // under way, something else must therefore request the restart that ends it.
    std::expected<void, std::string> start() {
        auto side = ibt_watcher_side(context_);
        std::promise<std::expected<void, std::string>> done;
        core::async::spawn(runtime_.executor(), "start",
                           [](std::promise<std::expected<void, std::string>>& done,
                              WatcherSide side) -> core::async::Task<void> {
                               done.set_value(co_await side.start());
                           }(done, std::move(side)));
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }

    test::TempDir dir_;
    std::optional<std::string> previous_;
    // The runtime and the clock are declared before the context so that they outlive it: its
    // members hold the runtime's executors, and its control is built on the clock.
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    core::SystemClock clock_;
    std::shared_ptr<IbtWatcherContext> context_;
};

TEST_F(IbtStartStepTest, WithoutIracingTheFolderIsLeftAloneAndTheRunFails) {
    EXPECT_EQ(ibt_watcher_side(context_).readiness(), Readiness::not_installed);
    // The step is started although readiness said no, because it makes its own check and must
    // refuse without creating the folder.
    const auto ended = start();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().find("iRacing is not installed on this machine, so the telemetry directory was left alone"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "Documents" / "iRacing" / "telemetry"));
    EXPECT_FALSE(context_->control->health.snapshot().running);
    // The refusal comes before the run is counted, so the health record shows no start at all.
    EXPECT_EQ(context_->control->health.snapshot().starts, 0u);
}

TEST_F(IbtStartStepTest, WithIracingTheFolderIsCreatedAndWatchedUntilARestartIsRequested) {
    test::LogCapture log;
    // This folder alone makes the side ready; the telemetry folder below it is left for the start
    // step to create.
    fs::create_directories(dir_ / "Documents" / "iRacing");
    EXPECT_EQ(ibt_watcher_side(context_).readiness(), Readiness::ready);
    const auto folder = dir_ / "Documents" / "iRacing" / "telemetry";
    // The request comes from a second thread because start() blocks this one. It waits for the
    // watch to be running, but after 3000 rounds of 10 ms, about 30 s, it makes the request
    // anyway.
    std::thread restarter([this] {
        for (int i = 0; i < 3000 && !context_->control->health.snapshot().running; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        request_watcher_restart(*context_->control);
    });
    const auto ended = start();
    restarter.join();
    // A requested restart is a clean end, not an error.
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(log.contains("Created telemetry directory: " + folder.string()));
    EXPECT_TRUE(log.contains("Starting IBT watcher on: " + folder.string()));
    const auto health = context_->control->health.snapshot();
    // Ending the watch clears only the running flag; the start count and the watched path stay
    // readable afterwards.
    EXPECT_FALSE(health.running);
    EXPECT_EQ(health.starts, 1u);
    EXPECT_EQ(health.watch_path, folder.string());
    EXPECT_EQ(context_->watch_path, folder.string());
}

}  // namespace
}  // namespace zv::app
