#include "core/async.hpp"
#include "core/async_impl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

namespace zv::core::async {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime and waits (bounded) for its value.
template <class T>
T run_on(Runtime& rt, Task<T> task) {
    auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) ADD_FAILURE() << "task did not finish";
    return future.get();
}

TEST(AsyncRuntime, BlockingWorkRunsOffTheWorkersAndReturnsItsValue) {
    Runtime rt(Runtime::Options{2, 2});
    EXPECT_EQ(rt.workers(), 2u);
    auto caller = std::this_thread::get_id();
    const auto [value, blocking_thread] = run_on(rt, [&rt]() -> Task<std::pair<int, std::thread::id>> {
        auto job = [] { return std::pair{41 + 1, std::this_thread::get_id()}; };
        auto blocking = rt.blocking_executor();
        co_return co_await run_blocking(blocking, job);
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(blocking_thread, caller);
}

// A job that waits for what a dropped task would have released must not hold
// the end of the process forever: the shutdown gives up on it after its bound.
TEST(AsyncRuntime, ShutdownLeavesAStuckBlockingJobBehindAfterItsBound) {
    // Never fulfilled and never destroyed, as a lock whose holder will not run again.
    static std::promise<void>& never = *new std::promise<void>;
    static const std::shared_future<void> stuck = never.get_future().share();
    Runtime rt(Runtime::Options{1, 1});
    std::promise<void> started;
    asio::post(rt.blocking_executor(), [&started] {
        started.set_value();
        stuck.wait();
    });
    started.get_future().wait();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.shutdown());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, Runtime::kBlockingJoinBound);

    Runtime idle(Runtime::Options{1, 1});
    EXPECT_TRUE(idle.shutdown());
}

TEST(AsyncRuntime, PanicIsCaughtAtTheTaskBoundaryAndReported) {
    Runtime rt(Runtime::Options{1, 1});
    std::promise<Panic> reported;
    spawn(
        rt.executor(), "exploding",
        []() -> Task<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        }(),
        [&reported](const Panic& p) { reported.set_value(p); });
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto panic = future.get();
    EXPECT_EQ(panic.task, "exploding");
    EXPECT_EQ(panic.what, "boom");

    // The worker survives the panic and runs the next task.
    EXPECT_EQ(run_on(rt, []() -> Task<int> { co_return 7; }()), 7);
}

TEST(AsyncRuntime, BlockingJobExceptionReachesTheAwaitingTask) {
    Runtime rt(Runtime::Options{1, 1});
    const auto text = run_on(rt, [&rt]() -> Task<std::string> {
        try {
            auto job = []() -> int { throw std::logic_error("bad file"); };
            auto blocking = rt.blocking_executor();
            co_await run_blocking(blocking, job);
        } catch (const std::logic_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(text, "bad file");
}

TEST(AsyncDeadline, JobWithinTheLimitWinsAndSlowJobIsAbandoned) {
    Runtime rt(Runtime::Options{1, 2});
    auto fast = run_on(rt, [&rt]() -> Task<std::optional<int>> {
        auto job = [] { return 5; };
        auto blocking = rt.blocking_executor();
        co_return co_await blocking_within(blocking, 2s, job);
    }());
    EXPECT_EQ(fast, 5);

    std::promise<void> release;
    auto released = release.get_future().share();
    // The job cannot end before the release below: an answer at all is the abandonment.
    auto slow = run_on(rt, [&rt, released]() -> Task<std::optional<int>> {
        auto job = [released] {
            released.wait();
            return 6;
        };
        auto blocking = rt.blocking_executor();
        co_return co_await blocking_within(blocking, 20ms, job);
    }());
    EXPECT_FALSE(slow);
    release.set_value();
}

TEST(AsyncNotify, WakeUpGivenBeforeTheWaitIsRemembered) {
    Runtime rt(Runtime::Options{2, 1});
    Notify notify(rt.executor());
    notify.notify_one();
    notify.notify_one();  // one permit only; the second is folded into the first
    run_on(rt, [&notify]() -> Task<int> {
        co_await notify.notified();
        co_return 0;
    }());

    // A waiter is woken by a later notify from another thread. The closure
    // outlives the coroutine that refers to its captures.
    auto wait_once = [&notify]() -> Task<int> {
        co_await notify.notified();
        co_return 1;
    };
    auto waiting = asio::co_spawn(rt.executor(), wait_once(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    std::thread([&notify] { notify.notify_one(); }).join();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1);
}

TEST(AsyncNotify, ATimedWaitEndsOnTheWakeUpOrTheTimeAndLosesNoWakeUp) {
    Runtime rt(Runtime::Options{2, 1});
    Notify notify(rt.executor());
    notify.notify_one();
    EXPECT_TRUE(run_on(rt, notify.notified_within(1h)));
    // Nothing remembered: the time runs out, and the wait took no later permit.
    EXPECT_FALSE(run_on(rt, notify.notified_within(20ms)));
    notify.notify_one();
    EXPECT_TRUE(run_on(rt, notify.notified_within(0ms)));
    // Many waits that time out leave nothing behind that could swallow a wake-up.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(run_on(rt, notify.notified_within(1ms)));
    notify.notify_one();
    EXPECT_TRUE(run_on(rt, notify.notified_within(1h)));

    auto waiting = asio::co_spawn(rt.executor(), notify.notified_within(1h), asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    std::thread([&notify] { notify.notify_one(); }).join();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST(AsyncOneshot, FirstSendWins) {
    Runtime rt(Runtime::Options{1, 1});
    Oneshot<std::string> shot(rt.executor());
    EXPECT_TRUE(shot.send("first"));
    EXPECT_FALSE(shot.send("second"));
    EXPECT_EQ(run_on(rt, shot.receive()), "first");
}

TEST(AsyncCancelFlag, CopiesShareOneFlag) {
    CancelFlag flag;
    const CancelFlag copy = flag;
    EXPECT_FALSE(copy.cancelled());
    flag.cancel();
    EXPECT_TRUE(copy.cancelled());
}

TEST(AsyncMutex, ExceptionUnwindingThroughAGuardPoisonsTheLock) {
    Mutex<int> m(1);
    {
        auto g = m.lock();
        *g = 2;
        EXPECT_FALSE(g.poisoned());
    }
    EXPECT_FALSE(m.poisoned());

    try {
        auto g = m.lock();
        *g = 3;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    {
        auto g = m.lock();
        EXPECT_TRUE(g.poisoned());
        EXPECT_EQ(*g, 3);  // the value is taken over as it was left
    }
    m.clear_poison();
    EXPECT_FALSE(m.lock().poisoned());

    // A guard taken while another exception is already in flight (in a
    // destructor during unwinding) is not blamed for that exception.
    struct Cleanup {
        Mutex<int>* m;
        ~Cleanup() { *m->lock() = 4; }
    };
    try {
        Cleanup c{&m};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
    EXPECT_EQ(*m.lock(), 4);
}

}  // namespace
}  // namespace zv::core::async
