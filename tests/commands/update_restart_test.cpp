// The restart that installs a staged update, on a fake clock: the checks of
// the staged file, the deferral while telemetry files are processed, the
// refusal while stint results are unsaved and the wait for cloud sync.

#include "updater_trail_recorder.hpp"
#include "commands/updates/update_restart.hpp"

#include "core/async_impl.hpp"
#include "support/emitted_events.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <future>
#include <mutex>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

// Drives restart_to_install against update staging on disk, a fake clock and callbacks that record
// instead of acting. The fixture constructor stages an installer, so a test starts with a filled
// slot. restart() blocks until the coroutine ends; whatever it leaves running in the background
// then sleeps on the fake clock until advance() moves it. Outcomes are read from emitted events,
// recorded install bytes, counters and the shared staging state.
constexpr auto kEventWait = 10s;

class UpdateRestartTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so dir_ and staging_ are ready. The fatal
    // assertions sit in stage() because gtest's ASSERT macros return from the enclosing function,
    // which a constructor does not allow.
    UpdateRestartTest() { stage("installer v1.6.0"); }

    void stage(std::string_view bytes) {
        auto staged = stage_verified_update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            dir_.path());
        ASSERT_TRUE(staged) << staged.error();
        // Pre-increment gives the first staging identity 1, which keeps it distinct from the 0
        // that deferred_identity holds when no deferral is pending.
        staged->identity = ++staging_->identity_counter;
        staged->release.version = "1.6.0";
        // Must be read before the move below, which empties the local object. Tests use the path
        // to alter the file or to see whether it still exists.
        path_ = staged->path();
        *staging_->slot.lock() = std::move(*staged);
        *staging_->ready_version.lock() = "1.6.0";
    }

    // Repeated calls hand out the same shared pointers, so two restarts in one test act on one
    // slot and one clock. The callbacks capture the fixture, and restart_shell merely counts, so
    // the process is never replaced.
    RestartServices services() {
        return RestartServices{
            .staging = staging_,
            .updater = updater_,
            .activity = activity_,
            .sync = sync_,
            .clock = clock_,
            .executor = runtime_.executor(),
            .blocking = runtime_.blocking_executor(),
            .emit = events_.emitter(),
            .results_unsaved = [this] { return results_unsaved_.load(); },
            .show_unsaved_results = [this] { ++dialogs_; },
            .install =
                [this](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
                    // The install callback may run on a runtime thread while the test thread reads
                    // the list through installed(), hence the lock on both sides.
                    std::lock_guard lock(mutex_);
                    installed_.emplace_back(bytes.begin(), bytes.end());
                    return {};
                },
            .restart_shell = [this] { ++restarts_; },
        };
    }

    void restart() {
        // The wait is in real time, so this helper suits restarts that finish without the fake
        // clock moving. A coroutine that sleeps on the clock would run into the 10 s limit here.
        auto done = asio::co_spawn(runtime_.executor(), restart_to_install(services(), std::nullopt), asio::use_future);
        ASSERT_EQ(done.wait_for(kEventWait), std::future_status::ready);
    }

    bool saw(std::string_view event, const core::Json& payload) {
        // Matches the whole payload, not just the event name, and waits because background work
        // may emit after restart() has returned.
        return events_.await([&](const test::Emitted& e) { return e.event == event && e.payload == payload; },
                             kEventWait);
    }
    std::size_t count(std::string_view event) const {
        std::size_t n = 0;
        for (const auto& e : events_.all()) n += e.event == event ? 1 : 0;
        return n;
    }
    std::vector<std::string> installed() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& b : installed_) out.emplace_back(b.begin(), b.end());
        return out;
    }
    // The temporary lock lives until the end of the full expression, so the slot is examined while
    // held.
    bool slot_holds_update() { return staging_->slot.lock()->has_value(); }
    // Lets `seconds` pass once the code under test waits on the clock.
    void advance(std::chrono::nanoseconds step) {
        // Advancing before the code sleeps would be lost: its deadline would then be counted from
        // the later time, and the test would stall.
        ASSERT_TRUE(clock_->await_waiters(1, std::chrono::milliseconds(kEventWait)));
        clock_->advance(step);
    }

    // Declared ahead of sync_, whose initialiser asks it for an executor; members are initialised
    // in declaration order.
    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 2, .blocking_threads = 4}};
    test::TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<UpdaterStaging> staging_ = std::make_shared<UpdaterStaging>();
    std::shared_ptr<UpdaterState> updater_ = std::make_shared<UpdaterState>();
    std::shared_ptr<files::ProcessingActivity> activity_ = std::make_shared<files::ProcessingActivity>();
    core::SharedSyncState sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    test::EmittedEvents events_;
    std::atomic<bool> results_unsaved_{false};
    std::atomic<int> dialogs_{0};
    std::atomic<int> restarts_{0};
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> installed_;
};

TEST_F(UpdateRestartTest, InstallsTheVerifiedBytesAndReportsARestartThatDidNotHappen) {
    testing::UpdaterTrailRecorder trail;
    restart();
    EXPECT_EQ(installed(), std::vector<std::string>{"installer v1.6.0"});
    EXPECT_EQ(restarts_.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(slot_holds_update());
    // Checked while the failure report is still pending, so cloud sync must be free without
    // waiting for those 5 s.
    EXPECT_FALSE(sync_->sync_in_progress());
    // The code gives the shell 5 s to replace the process. Still being alive after that is what
    // gets reported as a failure.
    advance(5s);
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "Restart did not replace process"}}));
    EXPECT_FALSE(staging_->ready_version.lock()->has_value());
    using Entries = std::vector<testing::UpdaterTrailRecorder::Entry>;
    EXPECT_EQ(trail.breadcrumbs("update_restart"), (Entries{{UpdaterTrailLevel::warning, "update_restart_failed"}}));
    EXPECT_EQ(trail.messages(),
              (Entries{{UpdaterTrailLevel::warning, "Vodeviv update restart did not replace process"}}));
}

TEST_F(UpdateRestartTest, RefusesAStagedFileAlteredOnDiskOrNothingStaged) {
    {
        // Opening for both reading and writing keeps the contents. Overwriting the first "i" with
        // "I" leaves the length at 16 bytes, so a length check alone would miss the change.
        std::fstream out(path_, std::ios::in | std::ios::out | std::ios::binary);
        out << "I";
    }
    restart();
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "Staged update integrity changed"}}));
    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(slot_holds_update());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(staging_->ready_version.lock()->has_value());

    // The refusal has already emptied the slot, so a second attempt fails for a different reason.
    restart();
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "No verified update is staged"}}));
}

TEST_F(UpdateRestartTest, WaitsForProcessingThenRestartsByItself) {
    // Held in an optional so that reset() can end the processing in the middle of the test.
    auto processing = std::make_optional(
        files::enter_processing_activity(activity_, files::ProcessingSource::iracing_watcher));
    testing::UpdaterTrailRecorder trail;
    restart();
    // A second request during the deferral reports being blocked again but must not add a second
    // pending restart; the single restart counted below shows that.
    restart();
    EXPECT_EQ(count("app:update-restart-blocked-by-divuved"), 2U);
    EXPECT_EQ(trail.breadcrumbs("update_restart"), (std::vector<testing::UpdaterTrailRecorder::Entry>(
                                       2, {UpdaterTrailLevel::info, "update_restart_deferred_divuved_active"})));
    EXPECT_TRUE(slot_holds_update());
    // The first 2 s step finds processing still active and goes back to waiting. The step after
    // the reset is the one that lets the install through.
    advance(2s);
    processing.reset();
    advance(2s);
    ASSERT_TRUE(test::eventually([this] { return restarts_.load() > 0; }));
    EXPECT_EQ(installed(), std::vector<std::string>{"installer v1.6.0"});
    EXPECT_EQ(restarts_.load(), 1);
    advance(5s);
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "Restart did not replace process"}}));
}

TEST_F(UpdateRestartTest, GivesUpAfterAnHourOfProcessing) {
    auto processing = files::enter_processing_activity(activity_, files::ProcessingSource::lmu_manual);
    restart();
    // 1800 steps of 2 s make 3600 s, the full hour, with the processing guard held throughout.
    for (int i = 0; i < 1800; ++i) advance(2s);
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "Update restart timed out while processing remained active"}}));
    EXPECT_FALSE(slot_holds_update());
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(staging_->deferred_identity.load(), 0U);
}

TEST_F(UpdateRestartTest, KeepsTheUpdateWhileStintResultsAreUnsaved) {
    results_unsaved_ = true;
    restart();
    // The refusal announces the update as ready again, so it can still be installed, and the
    // staged file survives for the second restart below.
    EXPECT_TRUE(saw("app:update-ready", {{"version", "1.6.0"}}));
    EXPECT_EQ(dialogs_.load(), 1);
    EXPECT_TRUE(installed().empty());
    EXPECT_TRUE(std::filesystem::exists(path_));

    results_unsaved_ = false;
    restart();
    EXPECT_EQ(installed(), std::vector<std::string>{"installer v1.6.0"});
    advance(5s);
    EXPECT_TRUE(saw("app:update-restart-failed", {{"error", "Restart did not replace process"}}));
}

TEST_F(UpdateRestartTest, LeavesTheUpdateStagedWhileSyncStaysBusy) {
    sync_->sync_in_progress_flag()->store(true);
    // Spawned by hand because this coroutine sleeps on the fake clock while sync is busy;
    // restart() would block before the clock could be moved.
    auto done = asio::co_spawn(runtime_.executor(), restart_to_install(services(), std::nullopt), asio::use_future);
    // 30 steps of 100 ms add up to the 3 s after which the restart gives up on sync and leaves the
    // update staged.
    for (int i = 0; i < 30; ++i) advance(100ms);
    ASSERT_EQ(done.wait_for(kEventWait), std::future_status::ready);
    EXPECT_TRUE(saw("app:update-restart-blocked-by-sync", core::Json::object()));
    EXPECT_TRUE(slot_holds_update());
    EXPECT_EQ(*staging_->ready_version.lock(), "1.6.0");
    EXPECT_TRUE(installed().empty());
}

}  // namespace
}  // namespace zv::commands
