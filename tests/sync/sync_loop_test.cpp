// The background loop that drives uploads: its waits, its gates, and what a
// cycle's answer turns into.

#include "sync/sync_loop.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

TEST(SyncBackoff, DoublesFromThirtySecondsUpToFiveMinutes) {
    const SyncLoopTimings timings;
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
        {0, 30s}, {1, 60s}, {2, 120s}, {3, 240s}, {4, 300s}, {5, 300s}, {UINT32_MAX, 300s}};
    for (const auto& [failures, wait] : cases) {
        EXPECT_EQ(sync_backoff(failures, timings), wait) << failures;
    }
}

// A loop with short waits on a service whose events and log the test reads.
class SyncLoopTest : public ::testing::Test {
protected:
    ~SyncLoopTest() override { stop(); }

    SyncLoopInputs inputs() {
        SyncLoopInputs in;
        in.emit = [this](std::string_view event, const core::Json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(std::string(event), payload);
        };
        in.service = harness_.service;
        in.manual_sync_requested = manual_;
        in.auto_sync_paused = paused_;
        in.processing_active = [this] { return processing_->load(); };
        in.operations = registry_;
        in.stop = stop_;
        in.timings = SyncLoopTimings{.first_wait = 20ms,
                                     .backoff_base = 200ms,
                                     .backoff_cap = 2s,
                                     .retry_shortly = 10ms,
                                     .failed_linger = 50ms,
                                     .complete_linger = 50ms,
                                     .pause_poll = 10ms};
        return in;
    }

    void start() { loop_ = harness_.start(run_sync_loop(inputs())); }

    void stop() {
        if (!loop_.valid()) return;
        stop_.cancel();
        harness_.service->state->wake_sync_loop();
        ASSERT_EQ(loop_.wait_for(testing::kBoundedWait), std::future_status::ready);
        loop_.get();
    }

    std::vector<std::pair<std::string, core::Json>> events() const {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    test::LogCapture log_{"debug"};
    ServiceHarness harness_;
    std::shared_ptr<std::atomic<bool>> manual_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> processing_ = std::make_shared<std::atomic<bool>>(false);
    core::SharedOperationRegistry registry_ = std::make_shared<core::OperationRegistry>();
    core::async::CancelFlag stop_;
    mutable std::mutex events_mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
    std::future<void> loop_;
};

TEST_F(SyncLoopTest, ASignedOutRoundFailsTheFollowedOperationAndRemovesItLater) {
    auto op = registry_->create_operation(3);
    harness_.service->state->upload_slot().hand_over(op);
    start();
    ASSERT_TRUE(log_.await("Not authenticated with active operation — marking Failed")) << log_.text();
    EXPECT_TRUE(log_.contains("[sync-loop] Starting sync iteration (authenticated=false)"));
    EXPECT_EQ(op->snapshot().phase, core::OperationPhase::failed);
    EXPECT_FALSE(harness_.service->state->upload_slot().current());
    const auto deadline = std::chrono::steady_clock::now() + testing::kBoundedWait;
    while (registry_->get_operation(op->operation_id()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(registry_->get_operation(op->operation_id())) << "removed after its linger";
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, "ibt:progress");
    EXPECT_EQ(seen.front().second["phase"], "failed") << seen.front().second;
}

TEST_F(SyncLoopTest, ProcessingHoldsBackEvenAManualTriggerUntilItEnds) {
    harness_.sign_in(testing::kToken, testing::kUserId);
    processing_->store(true);
    manual_->store(true);
    start();
    ASSERT_TRUE(log_.await("Telemetry processing in progress, deferring sync")) << log_.text();
    EXPECT_FALSE(log_.contains("Starting sync iteration"));
    EXPECT_TRUE(manual_->load()) << "the request waits for its round";

    processing_->store(false);
    harness_.service->state->wake_sync_loop();
    ASSERT_TRUE(log_.await("[sync-loop] Starting sync iteration (authenticated=true)")) << log_.text();
    EXPECT_TRUE(test::eventually([this] { return !manual_->load(); })) << "cleared before the cycle ran";
}

TEST_F(SyncLoopTest, PausedAutomaticSyncRunsOnlyWhenAskedFor) {
    harness_.sign_in(testing::kToken, testing::kUserId);
    paused_->store(true);
    start();
    ASSERT_TRUE(log_.await("[sync-loop] Auto-sync paused, skipping cycle")) << log_.text();
    EXPECT_FALSE(log_.contains("Starting sync iteration"));

    manual_->store(true);
    harness_.service->state->wake_sync_loop();
    ASSERT_TRUE(log_.await("[sync-loop] Woken by notify_one()!")) << log_.text();
    ASSERT_TRUE(log_.await("[sync-loop] Starting sync iteration (authenticated=true)")) << log_.text();
    EXPECT_TRUE(test::eventually([this] { return !manual_->load(); }));
}

}  // namespace
}  // namespace zv::sync
