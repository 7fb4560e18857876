#pragma once

// Time as components see it: an injectable clock (so tests drive time instead
// of sleeping) and the text forms of wall-clock instants.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::core {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

enum class WaitOutcome { reached, stopped };

class Clock;

// Ends one clock wait from another thread, as a stop request would, for the
// price of the one wake-up: a stop source would run its callbacks and then
// release a semaphore of its own with a system call. One use; a wake given
// before the wait begins ends it at once. `wake` may still be running when
// the wait returns: the owner keeps the waker alive until its wakers are done.
class ClockWaker {
public:
    ClockWaker() = default;
    ClockWaker(const ClockWaker&) = delete;
    ClockWaker& operator=(const ClockWaker&) = delete;

    void wake() noexcept;

private:
    friend class Clock;
    friend class SystemClock;

    std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
    // A clock without a wait of its own waits on this source meanwhile.
    std::stop_source* relay_ = nullptr;
};

class Clock {
public:
    virtual ~Clock() = default;

    virtual MonotonicTime monotonic_now() const = 0;
    virtual WallTime wall_now() const = 0;

    // Blocks until the monotonic time is at or past `deadline`, or until a stop
    // is requested through `stop`; a stop wins when both hold.
    virtual WaitOutcome wait_until(MonotonicTime deadline, std::stop_token stop) = 0;

    // The same wait, ended also by `waker.wake()` (then `reached`, unless a
    // stop was requested too). By default the wait above through a stop
    // source that the wake requests; a clock may wait on the waker itself.
    virtual WaitOutcome wait_until_woken(MonotonicTime deadline, std::stop_token stop, ClockWaker& waker);

    WaitOutcome sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
        return wait_until(monotonic_now() + duration, std::move(stop));
    }
};

class SystemClock final : public Clock {
public:
    MonotonicTime monotonic_now() const override;
    WallTime wall_now() const override;
    WaitOutcome wait_until(MonotonicTime deadline, std::stop_token stop) override;
    WaitOutcome wait_until_woken(MonotonicTime deadline, std::stop_token stop, ClockWaker& waker) override;
};

// Time moves only when a test says so. Thread-safe; waiters in wait_until are
// released by advance() once their deadline is reached.
class FakeClock final : public Clock {
public:
    // Starts at 2025-01-01T00:00:00Z wall time and an arbitrary monotonic origin.
    FakeClock();
    FakeClock(MonotonicTime monotonic_start, WallTime wall_start);

    MonotonicTime monotonic_now() const override;
    WallTime wall_now() const override;
    WaitOutcome wait_until(MonotonicTime deadline, std::stop_token stop) override;

    // Moves both times forward; a negative step moves nothing, since monotonic
    // time never goes back.
    void advance(std::chrono::nanoseconds step);
    // Sets the wall time alone, as a clock adjustment would.
    void set_wall(WallTime wall);

    // Number of threads blocked in wait_until right now (their deadline not yet reached).
    std::size_t waiters() const;
    // The soonest deadline of those threads, none while none waits: a thread
    // that sleeps until it has work waits far off, one that polls does not.
    std::optional<MonotonicTime> earliest_deadline() const;
    // Blocks (in real time, at most `real_timeout`) until at least `count`
    // threads are blocked in wait_until; true when they are. Lets a test
    // advance only once the code under test has started waiting.
    bool await_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    MonotonicTime monotonic_;
    WallTime wall_;
    std::vector<MonotonicTime> deadlines_;  // of the threads in wait_until, in no order

    std::size_t blocked_locked() const;
};

// "2024-02-29T12:34:56Z": UTC, whole seconds (the fraction is dropped).
std::string format_rfc3339_utc_seconds(WallTime t);
// "2024-02-29T12:34:56.789Z": UTC, milliseconds (finer digits are dropped).
std::string format_rfc3339_utc_millis(WallTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" may be
// lower case) into the instant it names, so that times written with different
// offsets compare correctly. Fraction digits beyond nanoseconds are dropped.
// Absent for malformed text, impossible dates or times, and instants outside
// the range of WallTime.
std::optional<WallTime> parse_rfc3339(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t to_unix_millis(WallTime t);
// Saturates at the range of WallTime (about ±292 years around 1970).
WallTime from_unix_millis(std::int64_t millis);

}  // namespace zv::core
