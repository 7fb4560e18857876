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

namespace zv::core {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

enum class WaitOutcome { reached, stopped };

class Clock {
public:
    virtual ~Clock() = default;

    virtual MonotonicTime monotonic_now() const = 0;
    virtual WallTime wall_now() const = 0;

    // Blocks until the monotonic time is at or past `deadline`, or until a stop
    // is requested through `stop`; a stop wins when both hold.
    virtual WaitOutcome wait_until(MonotonicTime deadline, std::stop_token stop) = 0;

    WaitOutcome sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
        return wait_until(monotonic_now() + duration, std::move(stop));
    }
};

class SystemClock final : public Clock {
public:
    MonotonicTime monotonic_now() const override;
    WallTime wall_now() const override;
    WaitOutcome wait_until(MonotonicTime deadline, std::stop_token stop) override;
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

    // Number of threads blocked in wait_until right now.
    std::size_t waiters() const;
    // Blocks (in real time, at most `real_timeout`) until at least `count`
    // threads are blocked in wait_until; true when they are. Lets a test
    // advance only once the code under test has started waiting.
    bool await_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    MonotonicTime monotonic_;
    WallTime wall_;
    std::size_t waiters_ = 0;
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
