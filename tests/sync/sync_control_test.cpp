// The checkpoint between upload items: pause, resume and cancel of a running cycle.

#include "sync/cycle/sync_control.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using core::OperationPhase;

// Runs the checkpoint coroutine on a runtime of its own and watches it through the future it
// returns: not ready means the cycle is held, true means go on, false means stop. The announce
// callback records phases under a mutex, because it runs on the runtime's threads while the test
// thread reads them. A recheck of one hour shows that resume or cancel itself ended the wait; the
// short recheck is for the test where nothing wakes the waiter.
class SyncCheckpoint : public ::testing::Test {
protected:
    std::future<bool> checkpoint(std::chrono::steady_clock::duration recheck = kPauseRecheck) {
        auto announce = [this](const core::OperationState& op) {
            std::lock_guard lock(mutex_);
            announced_.push_back(op.snapshot().phase);
        };
        return asio::co_spawn(runtime_.executor(), wait_while_sync_paused(control_, operation_, announce, recheck),
                              asio::use_future);
    }

    // Waits (bounded) until the checkpoint announced `count` snapshots.
    bool announced_at_least(std::size_t count) {
        // 500 tries of 10 ms give up after about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (announced().size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<OperationPhase> announced() {
        std::lock_guard lock(mutex_);
        return announced_;
    }

    // Declared ahead of control_, whose initializer takes this runtime's executor.
    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
    core::SyncControl control_{runtime_.executor()};
    core::OperationHandle operation_ = std::make_shared<core::OperationState>("op", 4);
    std::mutex mutex_;
    std::vector<OperationPhase> announced_;
};

TEST_F(SyncCheckpoint, NeitherPausedNorCancelledGoesOnAtOnceAndCancelWinsOverPause) {
    EXPECT_TRUE(checkpoint().get());
    control_.pause();
    control_.cancel();
    auto cancelled = checkpoint(1h);
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());
    // No announcement and an untouched phase show that the cancel is seen before the pause is
    // displayed.
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(operation_->phase(), OperationPhase::starting);
}

TEST_F(SyncCheckpoint, APausedCycleShowsPausedAndGoesOnSyncingAfterTheResume) {
    operation_->set_phase(OperationPhase::syncing);
    control_.pause();
    auto waiting = checkpoint(1h);
    ASSERT_TRUE(announced_at_least(1));
    // A timeout is the wanted result here: the checkpoint has announced the pause and still holds
    // the cycle.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(operation_->phase(), OperationPhase::paused);
    control_.resume();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(announced(), (std::vector{OperationPhase::paused, OperationPhase::syncing}));
    EXPECT_EQ(operation_->phase(), OperationPhase::syncing);
}

TEST_F(SyncCheckpoint, ACancelWhilePausedStopsWithoutAResumeAndLeavesThePhasePaused) {
    control_.pause();
    auto waiting = checkpoint(1h);
    ASSERT_TRUE(announced_at_least(1));
    control_.cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // One entry only: a cancelled wait does not announce syncing on its way out.
    EXPECT_EQ(announced(), std::vector{OperationPhase::paused});
    EXPECT_EQ(operation_->phase(), OperationPhase::paused);
}

TEST_F(SyncCheckpoint, APauseLiftedWithoutAWakeUpIsNoticedAtTheNextRecheck) {
    test::LogCapture log;
    // With a null handle the checkpoint must skip the phase changes and the announcements, hence
    // the empty list at the end.
    operation_.reset();  // nothing followed: only the wait happens
    control_.pause();
    auto waiting = checkpoint(20ms);
    ASSERT_TRUE(log.await("[sync-control] Pause timeout, re-checking state")) << log.text();
    // A zero wait only polls the future, so the check does not use up time in which another
    // recheck could run.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "still paused after a recheck";
    control_.reset();  // clears the pause but wakes nobody
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace zv::sync
