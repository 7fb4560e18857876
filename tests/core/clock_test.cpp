/*
 * Exercises waits on a hand-driven clock and on the real one, then the conversion of instants to
 * and from text. A wait on the fake clock runs on a second thread; await_waiters confirms that it
 * is registered before the test moves the time, requests a stop or wakes it, and the outcome comes
 * back through a future. The system clock gets the same kinds of wait in real time. The TimeText
 * tests need no clock: they work on plain instants, Unix milliseconds and RFC 3339 text.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <stop_token>
#include <thread>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// Upper limit in real time for things that should happen almost at once. A passing run does not
// use it up; it turns a waiter that is never released into a failed check.
constexpr auto kRealBound = 5s;

TEST(FakeClock, AdvanceReleasesAWaiterOnlyAtItsDeadline) {
    FakeClock clock;
    // The deadline is an absolute point, taken before the thread starts, so it does not depend on
    // when the waiter gets to run.
    const MonotonicTime deadline = clock.monotonic_now() + 10s;
    auto waiter = std::async(std::launch::async, [&] { return clock.wait_until(deadline, {}); });

    // Until the waiter has registered, earliest_deadline has nothing to report, so the next check
    // would race with the thread's start.
    ASSERT_TRUE(clock.await_waiters(1, kRealBound));
    EXPECT_EQ(clock.earliest_deadline(), deadline);
    clock.advance(9999ms);
    // One millisecond short: a short real wait shows the waiter is still held.
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(clock.waiters(), 1u);

    // 9999 ms plus 1 ms is exactly the 10 s deadline: a waiter is released when the time equals
    // its deadline, not only when it has passed it.
    clock.advance(1ms);
    ASSERT_EQ(waiter.wait_for(kRealBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WaitOutcome::reached);
    EXPECT_EQ(clock.waiters(), 0u);
    EXPECT_EQ(clock.earliest_deadline(), std::nullopt);
}

TEST(FakeClock, StopReleasesAWaiterAndPastDeadlinesReturnAtOnce) {
    FakeClock clock;
    std::stop_source stop;
    // Nothing advances this clock, so the hour cannot run out and only the stop can end the sleep.
    auto waiter = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    ASSERT_TRUE(clock.await_waiters(1, kRealBound));
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(kRealBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WaitOutcome::stopped);

    // A deadline equal to the current time counts as reached, so the call returns on this thread
    // with nobody advancing the clock.
    EXPECT_EQ(clock.wait_until(clock.monotonic_now(), {}), WaitOutcome::reached);
    // The stop was requested above and the deadline is already reached; the stop takes precedence.
    EXPECT_EQ(clock.wait_until(clock.monotonic_now(), stop.get_token()), WaitOutcome::stopped);
}

TEST(FakeClock, WallAndMonotonicMoveAsTold) {
    FakeClock clock;
    const auto mono = clock.monotonic_now();
    const auto wall = clock.wall_now();
    // The fake wall clock starts at a fixed instant, so text made from it is the same on each run.
    EXPECT_EQ(format_rfc3339_utc_seconds(wall), "2025-01-01T00:00:00Z");

    clock.advance(1500ms);
    EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
    EXPECT_EQ(clock.wall_now() - wall, 1500ms);

    // Setting the wall time back an hour, to 2024-12-31T23:00:00Z, must leave the monotonic time
    // at its 1500 ms.
    clock.set_wall(wall - 1h);
    EXPECT_EQ(clock.wall_now(), wall - 1h);
    EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);

    // A negative step is ignored by the monotonic time, which may not run backwards.
    clock.advance(-5s);
    EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
}

TEST(SystemClock, WaitsForTheDeadlineOrAStop) {
    SystemClock clock;
    const auto start = clock.monotonic_now();
    // An empty stop token can never be stopped, so the deadline is the only way out of this sleep.
    EXPECT_EQ(clock.sleep_for(5ms, {}), WaitOutcome::reached);
    EXPECT_GE(clock.monotonic_now() - start, 5ms);

    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    // The stop may land before the thread has begun to sleep or while it sleeps. Both must give
    // the stopped outcome, so no synchronisation is needed here.
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(kRealBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WaitOutcome::stopped);
}

// The wait a waker ends, on the system clock's own wait and on the stop-source
// wait every other clock inherits: a wake before or during the wait ends it,
// a stop ends it as stopped, and without either the deadline does.
TEST(ClockWaker, EndsTheWaitOnEitherClockAsAStopWould) {
    struct Case {
        const char* name;
        bool fake;
    };
    for (const Case c : {Case{"system clock", false}, Case{"fake clock, inherited wait", true}}) {
        SCOPED_TRACE(c.name);
        FakeClock fake;
        SystemClock system;
        // The cast gives both branches the common type Clock&; without it the conditional would
        // have two unrelated operand types.
        Clock& clock = c.fake ? static_cast<Clock&>(fake) : system;

        ClockWaker early;
        // A wake with nobody waiting is remembered by the waker, so the one-hour wait that follows
        // returns immediately.
        early.wake();
        EXPECT_EQ(clock.wait_until_woken(clock.monotonic_now() + 1h, {}, early), WaitOutcome::reached);

        ClockWaker during;
        // Tells that the thread is running, not that it is already waiting. For the system clock
        // that is enough, because a wake that comes just before the wait ends it too.
        std::atomic<bool> begun{false};
        auto woken = std::async(std::launch::async, [&] {
            begun = true;
            return clock.wait_until_woken(clock.monotonic_now() + 1h, {}, during);
        });
        while (!begun) std::this_thread::yield();
        // The fake clock can report its waiters, so here the wake is sure to hit a wait in
        // progress.
        if (c.fake) {
            ASSERT_TRUE(fake.await_waiters(1, kRealBound));
        }
        during.wake();
        during.wake();  // a second wake changes nothing
        ASSERT_EQ(woken.wait_for(kRealBound), std::future_status::ready);
        // A wake is reported as reached, the same outcome as a deadline, so the caller cannot tell
        // the two apart from the result.
        EXPECT_EQ(woken.get(), WaitOutcome::reached);

        ClockWaker unused;
        std::stop_source stop;
        auto stopped = std::async(std::launch::async,
                                  [&] { return clock.wait_until_woken(clock.monotonic_now() + 1h, stop.get_token(), unused); });
        if (c.fake) {
            ASSERT_TRUE(fake.await_waiters(1, kRealBound));
        }
        stop.request_stop();
        ASSERT_EQ(stopped.wait_for(kRealBound), std::future_status::ready);
        EXPECT_EQ(stopped.get(), WaitOutcome::stopped);
        unused.wake();  // after the wait, it reaches nothing

        ClockWaker idle;
        auto timed = std::async(std::launch::async,
                                [&] { return clock.wait_until_woken(clock.monotonic_now() + 5ms, {}, idle); });
        // The thread computes its deadline from the clock's current time. Advancing before it has
        // registered could move that time first, giving a deadline of 10 ms that the single 5 ms
        // step never reaches.
        if (c.fake) {
            ASSERT_TRUE(fake.await_waiters(1, kRealBound));
            fake.advance(5ms);
        }
        ASSERT_EQ(timed.wait_for(kRealBound), std::future_status::ready);
        EXPECT_EQ(timed.get(), WaitOutcome::reached);
    }
}

TEST(TimeText, FormatsUtcWithFloorSemantics) {
    struct Case {
        std::int64_t unix_millis;
        const char* seconds;
        const char* millis;
    };
    // At -1 ms the seconds form must round down to 23:59:59 of the previous day; cutting toward
    // zero would give 1970-01-01T00:00:00Z. The other rows cover the last millisecond of a leap
    // day, and the year 2000, a century that is a leap year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {1'709'251'199'999, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999Z"},
        {951'782'400'007, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.007Z"},
    };
    for (const auto& c : cases) {
        const WallTime t = from_unix_millis(c.unix_millis);
        EXPECT_EQ(format_rfc3339_utc_seconds(t), c.seconds);
        EXPECT_EQ(format_rfc3339_utc_millis(t), c.millis);
        // The millisecond text loses nothing for these inputs, so parsing it must give back the
        // identical instant.
        EXPECT_EQ(parse_rfc3339(c.millis), t);
    }
}

TEST(TimeText, ParsesOffsetsAndFractionsToTheSameInstant) {
    const auto noon = parse_rfc3339("2024-02-29T12:00:00Z");
    ASSERT_TRUE(noon);
    EXPECT_EQ(to_unix_millis(*noon), 1'709'208'000'000);

    struct Case {
        const char* text;
        std::chrono::nanoseconds after_noon;
    };
    // An offset is subtracted to get UTC: 14:00 at +02:00 is 12:00, and 06:30 at -05:30 is 12:00
    // as well. Midnight of 1 March at +12:00 falls back across the leap day to noon. A tenth
    // fractional digit is dropped, not rounded, so .1234567899 still gives 123456789 ns.
    const Case cases[] = {
        {"2024-02-29T14:00:00+02:00", 0ns},
        {"2024-02-29T06:30:00-05:30", 0ns},
        {"2024-02-29t12:00:00z", 0ns},
        {"2024-02-29T12:00:00-00:00", 0ns},
        {"2024-03-01T00:00:00+12:00", 0ns},
        {"2024-02-29T12:00:00.5Z", 500ms},
        {"2024-02-29T12:00:00.123456789Z", 123'456'789ns},
        {"2024-02-29T12:00:00.1234567899Z", 123'456'789ns},
        {"2024-02-29T13:00:00.250+01:00", 250ms},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t - *noon, c.after_noon) << c.text;
    }
}

TEST(TimeText, RefusesMalformedAndImpossibleTimes) {
    // Each text breaks one rule of the format, the calendar or the range. Fields need their full
    // width, the offset needs its colon, and nothing may follow the offset, not even a blank.
    const char* cases[] = {
        "",
        "2024-02-29",
        "2024-02-29T12:00:00",           // no offset
        "2024-02-29 12:00:00Z",          // blank separator
        "2023-02-29T12:00:00Z",          // not a leap year
        "1900-02-29T12:00:00Z",          // century, not a leap year
        "2024-04-31T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-00-10T12:00:00Z",
        "2024-01-00T12:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T12:60:00Z",
        "2024-12-31T23:59:60Z",          // leap second
        "2024-01-01T12:00:00.Z",
        "2024-01-01T12:00:00+2:00",
        "2024-01-01T12:00:00+0200",
        "2024-01-01T12:00:00+02:60",
        "2024-01-01T12:00:00+24:00",
        "2024-01-01T12:00:00Z ",
        "2024-1-01T12:00:00Z",
        "+2024-01-01T12:00:00Z",
        "2024-01-01T12:00:00ZZ",
        "9999-12-31T23:59:59Z",          // beyond the instant type's range
        "0001-01-01T00:00:00Z",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(TimeText, UnixMillisRoundDownAndSaturate) {
    // One nanosecond before the epoch belongs to millisecond -1, while 1999 us after it is still
    // millisecond 1: both round toward the past.
    EXPECT_EQ(to_unix_millis(WallTime{} - 1ns), -1);
    EXPECT_EQ(to_unix_millis(WallTime{} + 1999us), 1);
    EXPECT_EQ(to_unix_millis(from_unix_millis(-123'456)), -123'456);
    // These millisecond counts do not fit the instant type, so the conversion clamps to its ends
    // instead of overflowing.
    EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()), WallTime::max());
    EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()), WallTime::min());
}

}  // namespace
}  // namespace zv::core
