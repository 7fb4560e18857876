// The shared sync state: the exclusion taken by compare-and-swap with its
// wait and stop request, the guard that frees it, the signed-in account, and
// the upload slot that completes the operation it displaces.

#include "core/sync_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

class SyncStateTest : public testing::Test {
protected:
    // Runs the acquiring coroutine on the runtime's executor while the test thread blocks on the
    // future, so a call returns only when the flag was taken or the wait ran out.
    std::optional<SyncExclusionGuard> acquire(std::chrono::nanoseconds wait) {
        auto future = asio::co_spawn(runtime_.executor(), acquire_sync_exclusion(wait, state_), asio::use_future);
        return future.get();
    }

    // Declared before the state, which is built from its executor; members are destroyed in
    // reverse, so the runtime also outlives the state.
    async::Runtime runtime_{async::Runtime::Options{2, 1}};
    SyncState state_{runtime_.executor()};
};

TEST_F(SyncStateTest, FreeFlagIsTakenEvenWithZeroWaitAndFreedByTheGuard) {
    auto guard = acquire(0ns);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(state_.sync_in_progress());
    EXPECT_FALSE(state_.control().cancelled());

    // A moved guard carries the hold; only its last owner frees the flag.
    std::optional<SyncExclusionGuard> moved(std::move(*guard));
    // The optional still contains the moved-from guard here, so this runs that guard's destructor,
    // which must leave the flag alone.
    guard.reset();
    EXPECT_TRUE(state_.sync_in_progress());
    moved.reset();
    EXPECT_FALSE(state_.sync_in_progress());
}

TEST_F(SyncStateTest, ZeroWaitOnAHeldFlagFailsAtOnceWithoutAStopRequest) {
    // Set directly, without a guard, so nothing but the test itself can lower the flag again.
    state_.sync_in_progress_flag()->store(true);  // a running cycle
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(acquire(0ns));
    // A loose ceiling that leaves room for a slow machine; it only rules out a real wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(state_.control().cancelled());
    EXPECT_TRUE(state_.sync_in_progress());
}

// Unlike the zero wait, a positive one sets the stop request. Giving up returns no guard and
// leaves both the request and the running cycle's flag as they are.
TEST_F(SyncStateTest, WaitAsksTheCycleToStopAndGivesUpWhenTheFlagStaysHeld) {
    state_.sync_in_progress_flag()->store(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(acquire(250ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(state_.control().cancelled());
    EXPECT_TRUE(state_.sync_in_progress());
}

TEST_F(SyncStateTest, WaitTakesTheFlagOnceTheCycleEnds) {
    state_.sync_in_progress_flag()->store(true);
    // A wait far beyond the test's own, so only the cycle's end can let it through.
    auto future = asio::co_spawn(runtime_.executor(), acquire_sync_exclusion(1h, state_), asio::use_future);
    // The timeout shows the coroutine is still waiting while the flag is held.
    EXPECT_EQ(future.wait_for(150ms), std::future_status::timeout);
    state_.control().reset();
    state_.sync_in_progress_flag()->store(false);  // the cycle ends
    // Checked with a bound before get(), which would otherwise block for as long as the one-hour
    // wait lasts.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // The guard has to stay alive past the last check, since its destruction would free the flag.
    auto guard = future.get();
    EXPECT_TRUE(guard);
    EXPECT_TRUE(state_.sync_in_progress());
}

TEST_F(SyncStateTest, CurrentAccountFollowsSignInAndSignOut) {
    EXPECT_FALSE(state_.signed_in());
    EXPECT_EQ(current_account(state_), std::nullopt);
    state_.set_user_id("user-1");
    EXPECT_TRUE(state_.signed_in());
    // The test sets only the user id; the second half of the key comes from the state itself.
    EXPECT_EQ(current_account(state_), (AccountKey{"user-1", "production"}));
    state_.set_user_id(std::nullopt);
    EXPECT_EQ(current_account(state_), std::nullopt);
}

// The account follows the stored user id and not the flag, so lowering the flag alone leaves
// current_account unchanged. Signing out clears the id, and the next set_user_id raises the flag
// again.
TEST_F(SyncStateTest, ALoweredFlagSignsOutButKeepsTheAccountUntilTheNextSignIn) {
    state_.set_user_id("user-1");
    *state_.signed_in_flag().write() = false;
    EXPECT_FALSE(state_.signed_in());
    EXPECT_EQ(current_account(state_), (AccountKey{"user-1", "production"}));
    state_.set_user_id(std::nullopt);
    state_.set_user_id("user-2");
    EXPECT_TRUE(state_.signed_in());
}

// Two wakes with nobody waiting leave one stored wake. The first wait uses it up, so the second
// has to time out and ends only with the wake given after that.
TEST_F(SyncStateTest, SyncWakeGivenBeforeTheLoopWaitsIsKeptOnce) {
    state_.wake_sync_loop();
    state_.wake_sync_loop();
    auto first = asio::co_spawn(runtime_.executor(), state_.sync_wake().notified(), asio::use_future);
    EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
    auto second = asio::co_spawn(runtime_.executor(), state_.sync_wake().notified(), asio::use_future);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    state_.wake_sync_loop();
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

// hand_over returns the operation it displaced, or null when the slot was empty, and moves only
// that one to complete. The new operation keeps its phase, and take() returns it and leaves the
// slot empty.
TEST(UploadOperationSlot, NewerHandOverCompletesAndDisplacesTheOlder) {
    UploadOperationSlot slot;
    auto first = std::make_shared<OperationState>(2);
    first->set_phase(OperationPhase::syncing);
    EXPECT_EQ(slot.hand_over(first), nullptr);
    EXPECT_EQ(slot.current(), first);
    EXPECT_EQ(first->phase(), OperationPhase::syncing);

    auto second = std::make_shared<OperationState>(3);
    second->set_phase(OperationPhase::syncing);
    EXPECT_EQ(slot.hand_over(second), first);
    EXPECT_EQ(first->phase(), OperationPhase::complete);
    EXPECT_EQ(second->phase(), OperationPhase::syncing);
    EXPECT_EQ(slot.take(), second);
    EXPECT_EQ(slot.current(), nullptr);
}

// The unit is the largest one in which the value reaches one, and the fraction carries no trailing
// zeros: 1500ms becomes 1.5s, 1001ms becomes 1.001s, and 250ms stays in milliseconds. Zero is
// written in nanoseconds.
TEST(ShortDurationText, NumberAndUnit) {
    struct Case {
        std::chrono::nanoseconds duration;
        std::string_view text;
    };
    const Case cases[] = {{10s, "10s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1001ms, "1.001s"},
                          {0ns, "0ns"}, {1500us, "1.5ms"}};
    for (const auto& c : cases) EXPECT_EQ(short_duration_text(c.duration), c.text);
}

}  // namespace
}  // namespace zv::core
