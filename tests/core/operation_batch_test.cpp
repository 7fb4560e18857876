// The bounded batch runner: items in order and never more jobs at once than
// the limit, a cancel that stops the taking of items, a job that fails on its
// own, the operation's pause as the default hold, and a caller's hold with a
// phase the caller settles itself.

#include "core/operation_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// Runs run_operation_batch on a real runtime, with a job that records which items start and how
// many jobs overlap. A test may set on_start_, then calls start(), which spawns the batch and
// returns its future; finish() waits for that future, and only then are the records and the
// operation's phase checked. Jobs may run on several threads, so the counters are atomic and the
// list is guarded by a mutex. on_start_ has no such guard and must be set before start().
class OperationBatchTest : public testing::Test {
protected:
    std::future<void> start(OperationHandle op, std::vector<std::string> items, std::size_t limit,
                            OperationBatchRules rules = {}) {
        auto job = [this, op](std::string item) -> async::Task<void> {
            const int now = ++running_;
            int seen = max_running_.load();
            // Raises the peak without a lock. A failed exchange reloads seen, so with now at 2 and
            // seen at 1 the loop stores 2, or stops if another job has stored 2 or more meanwhile.
            while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex_);
                started_.push_back(item);
            }
            // Called outside the lock and before the sleep, so a cancel made here lands while this
            // job still counts as running.
            if (on_start_) on_start_(*op, item);
            co_await async::sleep_for(2ms);  // lets jobs overlap; no verdict rests on it
            --running_;
            // Thrown after the count went down, so a failed job also leaves running_ at 0.
            if (item == "boom") throw std::runtime_error("job failed");
        };
        return asio::co_spawn(runtime_.executor(),
                              run_operation_batch(std::move(op), std::move(items), limit, job, std::move(rules)),
                              asio::use_future);
    }
    static void finish(std::future<void>& run) {
        // The bounded wait turns a hung batch into a failure; get() then rethrows whatever escaped
        // the batch itself.
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        run.get();
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    async::Runtime runtime_{async::Runtime::Options{2, 1}};
    std::atomic<int> running_{0};
    std::atomic<int> max_running_{0};
    std::mutex mutex_;
    std::vector<std::string> started_;
    std::function<void(OperationState&, const std::string&)> on_start_;
};

TEST_F(OperationBatchTest, ItemsStartInOrderWithinTheLimitAndAFailedJobStopsNoOther) {
    auto op = std::make_shared<OperationState>(6);
    auto run = start(op, {"a", "b", "boom", "c", "d", "e"}, 2);
    finish(run);
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b", "boom", "c", "d", "e"}));
    EXPECT_LE(max_running_.load(), 2);
    EXPECT_EQ(running_.load(), 0) << "every started job ended before the run";
    EXPECT_EQ(op->phase(), OperationPhase::complete);
}

TEST_F(OperationBatchTest, ACancelStartsNoFurtherItemAndEndsCancelled) {
    auto op = std::make_shared<OperationState>(4);
    on_start_ = [](OperationState& state, const std::string& item) {
        if (item == "b") state.cancel();
    };
    // With a limit of 1, c can't be taken before b has ended, and b cancels as it starts, so
    // exactly a and b are recorded.
    auto run = start(op, {"a", "b", "c", "d"}, 1);
    finish(run);
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(op->phase(), OperationPhase::cancelled);
}

TEST_F(OperationBatchTest, TheOperationsPauseHoldsItemsBackUntilResumed) {
    OperationRegistry registry;
    auto op = registry.create_operation(2);
    // Paused before the batch is spawned, so no item can slip through first.
    ASSERT_TRUE(registry.pause_operation_by_id(op->operation_id()));
    auto run = start(op, {"a", "b"}, 2);
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(op->phase(), OperationPhase::paused);

    ASSERT_TRUE(registry.resume_operation_by_id(op->operation_id()));
    finish(run);
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(op->phase(), OperationPhase::complete);
}

TEST_F(OperationBatchTest, ACallersHoldDecidesAndTheCallerSettlesTheFinalPhase) {
    auto op = std::make_shared<OperationState>(3);
    OperationBatchRules rules;
    int holds = 0;
    // Asked before each item: calls 1 and 2 answer true and let a and b start, call 3 answers
    // false and ends the run before c.
    rules.hold = [&holds](const OperationHandle&) -> async::Task<bool> { co_return ++holds < 3; };
    rules.complete_when_done = false;
    auto run = start(op, {"a", "b", "c"}, 1, std::move(rules));
    finish(run);
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(op->phase(), OperationPhase::processing) << "left to the caller";
}

}  // namespace
}  // namespace zv::core
