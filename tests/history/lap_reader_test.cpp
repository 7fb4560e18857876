/*
 * Exercises the gate that lets one lap read at a time use the reader while the others queue. The
 * gates run as coroutines on a small runtime, and the tests hold their futures. Deadlines follow a
 * fake clock that moves when a test advances it, whereas waiting for a coroutine to queue or end
 * uses bounded real time. A test therefore waits until a read is queued before it advances the
 * clock, cancels or releases the guard.
 */
#include "history/lap_reader.hpp"

#include "core/async_impl.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>

namespace zv::history {
namespace {

using namespace std::chrono_literals;

// A real-time limit on a hung test, unrelated to the budgets, which follow the fake clock.
constexpr auto kReaderTestBound = 10s;

class LapReaderGateTest : public ::testing::Test {
protected:
    telemetry::ReadBudget budget_for(std::chrono::nanoseconds length) {
        telemetry::ReadBudget budget;
        budget.clock = &clock;
        budget.deadline = clock.monotonic_now() + length;
        return budget;
    }

    // The guard travels inside the result, so the reader stays held for as long as the test keeps
    // that result.
    std::future<LapReaderGateResult> start_gate(telemetry::ReadBudget budget) {
        return asio::co_spawn(runtime.executor(), lap_reader_gate(std::move(budget), reader), asio::use_future);
    }

    // The budgeted form's outcome as a word; a guard obtained is kept in `kept`.
    std::future<std::string> start_budgeted(telemetry::ReadBudget budget) {
        // The lambda captures nothing and takes all it needs as parameters. A coroutine's captures
        // live in the closure, which is gone once this function returns, while its parameters are
        // kept in the coroutine frame. The two references point to fixture members, which outlive
        // the call.
        auto body = [](telemetry::ReadBudget b, LapReader& r,
                       std::optional<LapReader::Guard>& keep) -> core::async::Task<std::string> {
            auto got = co_await lock_reader_within_budget(std::move(b), r);
            if (!got) co_return std::string(got.error());
            // Moved to the fixture, the guard outlives the coroutine, so the reader is still held
            // when the test looks.
            keep.emplace(std::move(*got));
            co_return std::string("acquired");
        };
        return asio::co_spawn(runtime.executor(), body(std::move(budget), reader, kept), asio::use_future);
    }

    template <class T>
    T finish(std::future<T>& future) {
        // Aborts instead of calling get, which would block forever on a gate that never ends.
        if (future.wait_for(kReaderTestBound) != std::future_status::ready) {
            ADD_FAILURE() << "the gate did not end";
            std::abort();
        }
        return future.get();
    }

    // Waits (bounded, real time) until `count` reads are queued.
    void await_queued(std::size_t count) {
        // Uses the real clock, since the fake one does not move by itself and the loop would have
        // no end.
        const auto until = std::chrono::steady_clock::now() + kReaderTestBound;
        while (reader.waiting() != count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(reader.waiting(), count);
    }

    core::FakeClock clock;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    LapReader reader;
    // Declared after the reader so that a kept guard is destroyed before the reader it belongs to.
    std::optional<LapReader::Guard> kept;
};

TEST_F(LapReaderGateTest, AQueuedReadGivesUpAtItsDeadlineAndLogsOnce) {
    test::LogCapture log("warn");
    auto first = start_gate(budget_for(8s));
    auto holder = finish(first);
    ASSERT_EQ(holder.outcome, LapReaderGate::acquired);

    auto second = start_gate(budget_for(8s));
    await_queued(1);
    // At 7 of 8 seconds the read must still be waiting. One more second reaches the deadline
    // exactly, and that already counts as giving up.
    clock.advance(7s);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    auto gave_up = finish(second);
    EXPECT_EQ(gave_up.outcome, LapReaderGate::gave_up);
    EXPECT_FALSE(gave_up.guard);
    EXPECT_EQ(reader.waiting(), 0u);
    EXPECT_EQ(log.count("Lap read gave up waiting for the reader"), 1u);
    EXPECT_TRUE(log.contains("readerBusy"));
    EXPECT_TRUE(log.contains("zarnel_divuved::analysis::lap_host"));
}

TEST_F(LapReaderGateTest, ACallerDeadlineShortensTheWait) {
    auto held = start_gate(budget_for(8s));
    auto holder = finish(held);
    telemetry::ReadBudget caller = budget_for(2s);
    // The earlier deadline wins: the caller's 2 seconds against the reader's own 8. Without a
    // caller budget the full 8 seconds apply.
    auto budget = lap_read_budget(clock.monotonic_now(), &clock, caller);
    EXPECT_EQ(budget.deadline, caller.deadline);
    auto waiting = start_gate(budget);
    await_queued(1);
    clock.advance(2s);
    EXPECT_EQ(finish(waiting).outcome, LapReaderGate::gave_up);

    auto own = lap_read_budget(clock.monotonic_now(), &clock, std::nullopt);
    EXPECT_EQ(own.deadline, clock.monotonic_now() + 8s);
    EXPECT_FALSE(own.cancel.cancelled());
}

TEST_F(LapReaderGateTest, CancellingAQueuedReadLeavesTheQueue) {
    auto held = start_gate(budget_for(8s));
    auto holder = finish(held);
    telemetry::ReadBudget budget = budget_for(8s);
    auto waiting = start_gate(budget);
    await_queued(1);
    // The gate received a copy of this budget, so the cancel must reach it through a flag the
    // copies share.
    budget.cancel.cancel();
    auto cancelled = finish(waiting);
    EXPECT_EQ(cancelled.outcome, LapReaderGate::cancelled);
    EXPECT_EQ(reader.waiting(), 0u);

    // Released, the reader goes to the next read at once.
    holder.guard.reset();
    EXPECT_FALSE(reader.held());
    auto next = start_gate(budget_for(8s));
    EXPECT_EQ(finish(next).outcome, LapReaderGate::acquired);
}

// Nobody holds the reader here, so the gate could be granted at once. The raised flag must come
// first and leave the reader free.
TEST_F(LapReaderGateTest, ARaisedFlagWinsEvenOverAFreeReader) {
    telemetry::ReadBudget budget = budget_for(8s);
    budget.cancel.cancel();
    auto gate = start_gate(budget);
    EXPECT_EQ(finish(gate).outcome, LapReaderGate::cancelled);
    EXPECT_FALSE(reader.held());
}

TEST_F(LapReaderGateTest, QueuedReadsGetTheReaderInArrivalOrder) {
    auto held = start_gate(budget_for(8s));
    auto holder = finish(held);
    auto second = start_gate(budget_for(8s));
    // Waiting for the second read to queue before starting the third fixes their arrival order;
    // two worker threads could otherwise swap them.
    await_queued(1);
    auto third = start_gate(budget_for(8s));
    await_queued(2);
    holder.guard.reset();
    auto second_result = finish(second);
    EXPECT_EQ(second_result.outcome, LapReaderGate::acquired);
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    // Releasing the second guard is what lets the third read through.
    second_result.guard.reset();
    EXPECT_EQ(finish(third).outcome, LapReaderGate::acquired);
}

TEST_F(LapReaderGateTest, TheBudgetedFormChecksTheBudgetAroundTheWait) {
    auto held = start_gate(budget_for(8s));
    auto holder = finish(held);

    // A budget of zero length has its deadline at the current time, so it ends without the clock
    // moving.
    auto refused = start_budgeted(budget_for(0s));
    EXPECT_EQ(finish(refused), "deadline");

    auto waiting = start_budgeted(budget_for(1s));
    await_queued(1);
    clock.advance(1s);
    EXPECT_EQ(finish(waiting), "deadline");
    EXPECT_EQ(reader.waiting(), 0u);

    // With the reader free again the same one-second budget is enough, and the guard ends up in
    // the fixture.
    holder.guard.reset();
    auto granted = start_budgeted(budget_for(1s));
    EXPECT_EQ(finish(granted), "acquired");
    EXPECT_TRUE(kept);
    EXPECT_TRUE(reader.held());
}

}  // namespace
}  // namespace zv::history
