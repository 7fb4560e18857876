// The unasked update checks against the stand-in release server, on a fake
// clock: when they come, the retry after an outage, and silence after stop.

#include "commands/updates/update_schedule.hpp"

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScheduledManifestPath = "/divuved/latest.json";

class UpdateScheduleTest : public ::testing::Test {
protected:
    UpdateScheduleTest() { backend_.route("GET", kScheduledManifestPath, test::FakeReply(204, "")); }

    UpdateCheckServices services() {
        return UpdateCheckServices{
            .state = state_,
            .current_version = "1.5.11",
            .build_updater =
                [this] {
                    return manifest_release_check(
                        ReleaseManifestSettings{.endpoint = backend_.origin() + kScheduledManifestPath,
                                                .ca_file = backend_.ca_file().string(),
                                                .current_version = "1.5.11",
                                                .target = "linux-x86_64"});
                },
            .blocking = harness_.runtime.blocking_executor(),
            .emit = [this](std::string_view, const core::Json&) { ++announced_; },
            .release_staged = [this] { return staged_.load(); },
        };
    }

    void start() {
        schedule_.emplace(UpdateScheduleInputs{
            .services = [this] { return services(); },
            .clock = clock_,
            .online =
                [this] {
                    ++polls_;
                    return online_.load();
                },
            .executor = harness_.runtime.executor(),
        });
        ASSERT_TRUE(clock_->await_waiters(1, 5s));
    }

    // Moves the clock by `step` (a multiple of the 5 s poll) and waits until
    // the pass it releases has read the online flag, which it does after the
    // start-up and periodic checks of that pass have ended.
    void step(std::chrono::seconds by) {
        const int seen = polls_.load();
        clock_->advance(by);
        ASSERT_TRUE(test::eventually([&] { return polls_.load() > seen; })) << "no pass after " << by.count() << " s";
    }

    test::FakeBackend backend_;
    sync::testing::ServiceHarness harness_;
    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    std::shared_ptr<UpdaterState> state_ = std::make_shared<UpdaterState>();
    std::atomic<int> announced_{0};
    std::atomic<int> polls_{0};
    std::atomic<bool> online_{true};
    std::atomic<bool> staged_{false};
    std::optional<UpdateSchedule> schedule_;
};

TEST_F(UpdateScheduleTest, FirstCheckAfterFiveSecondsThenEverySixHours) {
    test::LogCapture log;
    start();
    clock_->advance(4s);
    EXPECT_EQ(announced_.load(), 0) << "no check before 5 s";
    step(1s);
    EXPECT_EQ(announced_.load(), 1);
    EXPECT_EQ(cached_update_check(*state_), (UpdateCheckResult{.current_version = "1.5.11"}));

    step(6h - 10s);
    EXPECT_EQ(announced_.load(), 1) << "no periodic check before 6 h";
    step(5s);
    EXPECT_EQ(announced_.load(), 2);
    step(6h);
    EXPECT_EQ(announced_.load(), 3);

    staged_ = true;
    step(6h);
    EXPECT_EQ(announced_.load(), 3) << "a staged release skips the periodic check";
    EXPECT_TRUE(log.contains("Periodic update check skipped: update already ready"));
}

TEST_F(UpdateScheduleTest, AFailedCheckIsRetriedOnceWhenConnectivityReturns) {
    test::LogCapture log;
    backend_.route("GET", kScheduledManifestPath, test::FakeReply(500, "{}"));
    online_ = false;
    start();
    step(5s);
    ASSERT_EQ(announced_.load(), 1);
    ASSERT_TRUE(cached_update_check(*state_)->error);
    step(5s);
    EXPECT_EQ(announced_.load(), 1) << "no retry while offline";

    online_ = true;
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return announced_.load() == 2; }));
    EXPECT_TRUE(log.contains("Connectivity restored; retrying update check"));

    // Flapping within 30 s of that retry: no second one.
    online_ = false;
    step(5s);
    online_ = true;
    step(5s);
    step(5s);
    EXPECT_EQ(announced_.load(), 2);

    // Back after 30 s, the last check still failed: one more retry, which succeeds.
    backend_.route("GET", kScheduledManifestPath, test::FakeReply(204, ""));
    online_ = false;
    step(20s);
    online_ = true;
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return announced_.load() == 3; }));
    EXPECT_FALSE(cached_update_check(*state_)->error);

    // After a successful check regaining connectivity starts nothing.
    online_ = false;
    step(40s);
    online_ = true;
    step(5s);
    step(5s);
    EXPECT_EQ(announced_.load(), 3);
}

TEST_F(UpdateScheduleTest, NothingRunsAfterStopEvenWithACheckInFlight) {
    backend_.hold();
    start();
    clock_->advance(5s);
    ASSERT_TRUE(test::eventually([&] { return backend_.requests_to("GET", kScheduledManifestPath).size() == 1; }));
    schedule_->stop();  // returns without waiting for the held check
    backend_.release();
    ASSERT_TRUE(test::eventually([&] { return announced_.load() == 1; }));
    const int polls = polls_.load();
    clock_->advance(12h);
    EXPECT_EQ(clock_->waiters(), 0u);
    EXPECT_EQ(polls_.load(), polls);
    EXPECT_EQ(announced_.load(), 1);
}

}  // namespace
}  // namespace zv::commands
