#include "core/wake_signal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kSignalBound = 5s;

// Until `signal` holds a waiter, in real time, at most `kSignalBound`.
bool await_signal_waiter(const WakeSignal& signal) {
    const auto until = std::chrono::steady_clock::now() + kSignalBound;
    while (signal.waiters() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WakeSignal, ANotifyAfterTheWordWasReadEndsTheWaitAndIsNeverLost) {
    FakeClock clock;
    WakeSignal signal;
    // Given before the wait began, it ends the wait at once.
    const std::uint64_t seen = signal.generation();
    signal.notify();
    EXPECT_EQ(signal.wait_until(clock, seen, clock.monotonic_now() + 1h, {}), WakeOutcome::notified);

    // Given while the thread waits, it releases it.
    const std::uint64_t before = signal.generation();
    auto woken = std::async(std::launch::async, [&] { return signal.wait_until(clock, before, clock.monotonic_now() + 1h, {}); });
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    ASSERT_TRUE(await_signal_waiter(signal));
    signal.notify();
    ASSERT_EQ(woken.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(woken.get(), WakeOutcome::notified);
    EXPECT_EQ(signal.waiters(), 0u);

    // The system clock's wait is ended the same way.
    SystemClock system;
    const std::uint64_t now_seen = signal.generation();
    auto real = std::async(std::launch::async, [&] { return signal.wait_until(system, now_seen, system.monotonic_now() + 1h, {}); });
    ASSERT_TRUE(await_signal_waiter(signal));
    signal.notify();
    ASSERT_EQ(real.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(real.get(), WakeOutcome::notified);
}

TEST(WakeSignal, WithoutANotifyTheDeadlineOrTheStopEndsTheWait) {
    FakeClock clock;
    WakeSignal signal;
    const std::uint64_t seen = signal.generation();
    auto waiter = std::async(std::launch::async, [&] { return signal.wait_until(clock, seen, clock.monotonic_now() + 10ms, {}); });
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    clock.advance(10ms);
    ASSERT_EQ(waiter.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WakeOutcome::reached);

    // A stop ends it too, and wins over a notify that follows it.
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] {
        return signal.wait_until(clock, seen, clock.monotonic_now() + 1h, stop.get_token());
    });
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    stop.request_stop();
    signal.notify();
    ASSERT_EQ(stopped.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(stopped.get(), WakeOutcome::stopped);
    EXPECT_EQ(signal.wait_until(clock, signal.generation(), clock.monotonic_now() + 1h, stop.get_token()),
              WakeOutcome::stopped);
}

// Notifies before the instant the waiter names pass it by, whether given
// before the call or while it waits; the first one from that instant on ends
// the wait, and one given before a call that starts past it ends it at once.
TEST(WakeSignal, NotifiesBeforeTheInstantTheWaiterNamesPassItBy) {
    FakeClock clock;
    WakeSignal signal;
    const MonotonicTime t0 = clock.monotonic_now();

    // Deaf for 25 ms: two notifies pass it by, the deadline ends the wait.
    std::uint64_t seen = signal.generation();
    signal.notify();
    auto deaf = std::async(std::launch::async, [&] { return signal.wait_until(clock, seen, t0 + 30ms, {}, t0 + 25ms); });
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    ASSERT_TRUE(await_signal_waiter(signal));
    clock.advance(24ms);
    signal.notify();
    clock.advance(6ms);
    ASSERT_EQ(deaf.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(deaf.get(), WakeOutcome::reached);

    // The first notify from the instant on releases it, before its deadline.
    seen = signal.generation();
    const MonotonicTime t1 = clock.monotonic_now();
    auto hearing = std::async(std::launch::async, [&] { return signal.wait_until(clock, seen, t1 + 1h, {}, t1 + 25ms); });
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    ASSERT_TRUE(await_signal_waiter(signal));
    clock.advance(25ms);
    signal.notify();
    ASSERT_EQ(hearing.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(hearing.get(), WakeOutcome::notified);
    EXPECT_EQ(signal.waiters(), 0u);

    // A move before a call that starts past the instant is heard at once.
    seen = signal.generation();
    signal.notify();
    EXPECT_EQ(signal.wait_until(clock, seen, clock.monotonic_now() + 1h, {}, clock.monotonic_now()), WakeOutcome::notified);

    // Two waiters, one deaf and one not: a notify releases only the one that hears it.
    seen = signal.generation();
    const MonotonicTime t2 = clock.monotonic_now();
    auto late = std::async(std::launch::async, [&] { return signal.wait_until(clock, seen, t2 + 1h, {}, t2 + 25ms); });
    auto early = std::async(std::launch::async, [&] { return signal.wait_until(clock, seen, t2 + 1h, {}); });
    ASSERT_TRUE(clock.await_waiters(2, kSignalBound));
    signal.notify();
    ASSERT_EQ(early.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(early.get(), WakeOutcome::notified);
    ASSERT_TRUE(clock.await_waiters(1, kSignalBound));
    clock.advance(25ms);
    signal.notify();
    ASSERT_EQ(late.wait_for(kSignalBound), std::future_status::ready);
    EXPECT_EQ(late.get(), WakeOutcome::notified);
}

}  // namespace
}  // namespace zv::core
