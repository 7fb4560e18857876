// The process-wide count of running telemetry processing: entering and
// leaving per source, the idle wake-up, holding the lock against new work, and
// recovery from a lost source entry or a poisoned lock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/log_capture.hpp"
#include "files/processing_activity.hpp"

namespace zv::files {
namespace {

using Source = ProcessingSource;

TEST(ProcessingActivity, CountsPerSourceAndWakesWaitersWhenIdleAgain) {
    const auto activity = std::make_shared<ProcessingActivity>();
    std::vector<ProcessingActivityGuard> guards;
    guards.push_back(enter_processing_activity(activity, Source::iracing_watcher));
    guards.push_back(enter_processing_activity(activity, Source::iracing_watcher));
    guards.push_back(enter_processing_activity(activity, Source::iracing_manual));
    {
        // The returned object holds the lock as long as it lives. The block ends before the waiter
        // starts and before guards are dropped, since both need the lock.
        const auto state = activity->lock();
        EXPECT_EQ(state->total, 3U);
        EXPECT_TRUE(state->busy);
        EXPECT_EQ(state->by_source,
                  (std::map<Source, std::uint64_t>{{Source::iracing_watcher, 2}, {Source::iracing_manual, 1}}));
    }

    auto waiter = std::async(std::launch::async, [&] { activity->wait_idle(); });
    // Three guards are still alive, so the waiter must not have returned.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    guards.pop_back();
    guards.pop_back();
    // One guard remains. The idle count rises only when the total reaches zero, not with each
    // guard dropped.
    EXPECT_EQ(activity->idle_count(), 0U);
    guards.clear();
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto state = activity->lock();
    EXPECT_EQ(state->total, 0U);
    EXPECT_FALSE(state->busy);
    // A source whose last guard goes is removed from the map and not kept at zero.
    EXPECT_TRUE(state->by_source.empty());
    // The state above still holds the lock, so reading this count must not wait for it.
    EXPECT_EQ(activity->idle_count(), 1U);
}

TEST(ProcessingActivity, HoldingTheLockKeepsNewWorkOut) {
    const auto activity = std::make_shared<ProcessingActivity>();
    std::optional<ProcessingActivityGuard> running = enter_processing_activity(activity, Source::lmu_manual);
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, and inside the block that task would be waiting for the lock still held there.
    std::future<ProcessingActivityGuard> entering;
    {
        const auto state = activity->lock();  // as the updater does while it decides
        EXPECT_EQ(state->total, 1U);
        entering = std::async(std::launch::async, [&] { return enter_processing_activity(activity, Source::lmu_watcher); });
        EXPECT_EQ(entering.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    // The lock was released at the end of the block, so the blocked entry can now finish.
    const ProcessingActivityGuard entered = entering.get();
    EXPECT_EQ(entered.source(), Source::lmu_watcher);
    EXPECT_EQ(activity->lock()->total, 2U);
}

TEST(ProcessingActivity, LostSourceEntryAndPoisonedLockAreLoggedAndSurvived) {
    test::LogCapture logs;
    const auto activity = std::make_shared<ProcessingActivity>();
    std::optional<ProcessingActivityGuard> guard = enter_processing_activity(activity, Source::iracing_watcher);
    // The lock is a temporary that ends with this statement, so the guard's drop below can take
    // it.
    activity->lock()->by_source.clear();
    guard.reset();
    EXPECT_TRUE(logs.contains("processing guard source missing during drop source=iracing_watcher"));
    // Without its source entry the drop leaves the total at 1, and that count stays for good.
    EXPECT_EQ(activity->lock()->total, 1U);  // unchanged

    // A holder that fails while holding the lock poisons it; the state is used as it stands.
    try {
        // Unwinding destroys this lock while the exception is in flight, and that marks it as
        // poisoned.
        const auto state = activity->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    const auto again = enter_processing_activity(activity, Source::iracing_manual);
    EXPECT_TRUE(logs.contains("processing activity mutex was poisoned; recovering state"));
    // Two active: the one left behind by the lost entry and the one just entered.
    EXPECT_TRUE(logs.contains("processing activity entered source=iracing_manual active_count=2"));
}

}  // namespace
}  // namespace zv::files
