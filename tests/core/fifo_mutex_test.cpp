/*
 * Checks that the mutex hands itself over in arrival order to blocking and coroutine callers
 * alike, remembers a holder that left by an exception, and does not lose a grant whose handler is
 * destroyed before it runs.
 */
#include "core/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zv::core {
namespace {

// Waits (bounded) until `count` callers are queued, so arrivals are ordered.
void await_waiting(const FifoMutex& mutex, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mutex.waiting() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked again after the loop, because the loop also ends when the deadline passes.
    ASSERT_EQ(mutex.waiting(), count);
}

TEST(FifoMutex, BlockingAndAsyncWaitersAreServedInArrivalOrder) {
    FifoMutex mutex;
    asio::io_context io;
    // Keeps run() from returning while no coroutine has been spawned yet.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    std::vector<int> order;  // only touched while holding the mutex
    std::vector<std::thread> threads;
    // Held while the six callers queue up, so none can be served before the last has arrived.
    auto first = mutex.lock();
    for (int i = 0; i < 6; ++i) {
        // Even numbers block a thread and odd ones suspend a coroutine, so the queue alternates
        // between both kinds.
        if (i % 2 == 0) {
            threads.emplace_back([&mutex, &order, i] {
                auto guard = mutex.lock();
                order.push_back(i);
            });
        } else {
            asio::co_spawn(
                io,
                [&mutex, &order, i]() -> asio::awaitable<void> {
                    auto guard = co_await mutex.async_lock(asio::use_awaitable);
                    order.push_back(i);
                },
                asio::detached);
        }
        // Caller i must be queued before i + 1 starts; otherwise thread scheduling would decide
        // the order.
        await_waiting(mutex, static_cast<std::size_t>(i) + 1);
    }
    // Nobody may jump the queue, not even a caller that only tries.
    EXPECT_FALSE(mutex.try_lock());
    first.unlock();
    for (auto& t : threads) t.join();
    work.reset();
    runner.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(FifoMutex, GuardReleasedDuringUnwindingPoisonsTheLock) {
    FifoMutex mutex;
    try {
        auto guard = mutex.lock();
        EXPECT_FALSE(guard.poisoned());
        // Unwinding destroys the guard, which is what marks the mutex as poisoned.
        throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.poisoned());
    {
        // Poison does not block locking; the new guard merely reports it until clear_poison.
        auto guard = mutex.lock();
        EXPECT_TRUE(guard.poisoned());
    }
    mutex.clear_poison();
    EXPECT_FALSE(mutex.lock().poisoned());
}

TEST(FifoMutex, GrantThatNeverRunsHandsThePermitOn) {
    FifoMutex mutex;
    auto holder = mutex.lock();
    {
        asio::io_context never_run;
        mutex.async_lock(asio::bind_executor(never_run, [](FifoMutex::Guard) { FAIL(); }));
        // Grants the lock to the queued handler, which this context never runs.
        holder.unlock();
        // The grant now sits in the context's queue; destroying the context
        // drops it together with the guard it carries.
    }
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace zv::core
