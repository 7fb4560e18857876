#include "core/clock.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zv::core {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2025-01-01T00:00:00Z.
constexpr WallTime kFakeWallStart{seconds{1'735'689'600}};
// Far ahead of any machine's uptime: code that hands a fake deadline to a real
// timer (an asio wait) then never finds it passed before the test moves it.
// A start of one day failed such tests on machines up for more than a day.
constexpr MonotonicTime kFakeMonotonicStart{std::chrono::hours{24 * 365 * 20}};

WaitOutcome outcome(const std::stop_token& stop) {
    return stop.stop_requested() ? WaitOutcome::stopped : WaitOutcome::reached;
}

std::string format_utc(WallTime t, bool with_millis) {
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (with_millis) out += fmt::format(".{:03}", (floor<milliseconds>(t) - secs).count());
    out += 'Z';
    return out;
}

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// ---- Waking a wait ----

void ClockWaker::wake() noexcept {
    {
        const std::lock_guard lock(mutex_);
        if (woken_) return;
        woken_ = true;
        if (relay_ != nullptr) relay_->request_stop();
    }
    // Outside the lock, so that the woken thread does not wake onto a mutex
    // still held.
    woken_cv_.notify_all();
}

WaitOutcome Clock::wait_until_woken(MonotonicTime deadline, std::stop_token stop, ClockWaker& waker) {
    std::stop_source ends;
    const std::stop_callback relay(stop, [&ends] { ends.request_stop(); });
    {
        const std::lock_guard lock(waker.mutex_);
        if (waker.woken_) return outcome(stop);
        waker.relay_ = &ends;
    }
    wait_until(deadline, ends.get_token());
    // Under the lock: a wake after this no longer reaches `ends`.
    const std::lock_guard lock(waker.mutex_);
    waker.relay_ = nullptr;
    return outcome(stop);
}

// ---- SystemClock ----

MonotonicTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

WaitOutcome SystemClock::wait_until(MonotonicTime deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Nothing notifies this variable but a stop request, so it returns on the
    // deadline or the stop.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return outcome(stop);
}

WaitOutcome SystemClock::wait_until_woken(MonotonicTime deadline, std::stop_token stop, ClockWaker& waker) {
    // Declared before the lock, so destroyed after it: the callback takes the
    // waker's mutex, and its end is waited for here if it runs meanwhile.
    const std::stop_callback on_stop(stop, [&waker] { waker.wake(); });
    std::unique_lock lock(waker.mutex_);
    waker.woken_cv_.wait_until(lock, deadline, [&waker] { return waker.woken_; });
    return outcome(stop);
}

// ---- FakeClock ----

FakeClock::FakeClock() : FakeClock(kFakeMonotonicStart, kFakeWallStart) {}

FakeClock::FakeClock(MonotonicTime monotonic_start, WallTime wall_start)
    : monotonic_(monotonic_start), wall_(wall_start) {}

MonotonicTime FakeClock::monotonic_now() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

WallTime FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

WaitOutcome FakeClock::wait_until(MonotonicTime deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
    deadlines_.erase(std::ranges::find(deadlines_, deadline));
    return outcome(stop);
}

void FakeClock::advance(std::chrono::nanoseconds step) {
    if (step <= std::chrono::nanoseconds::zero()) return;
    {
        std::lock_guard lock(mutex_);
        monotonic_ += step;
        wall_ += std::chrono::duration_cast<WallTime::duration>(step);
    }
    changed_.notify_all();
}

void FakeClock::set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

// A thread whose deadline the clock has reached is on its way out of
// wait_until, not blocked: counting it would let a test advance again before
// that thread has run, so the clock would run ahead of the code under test.
std::size_t FakeClock::blocked_locked() const {
    return static_cast<std::size_t>(std::ranges::count_if(deadlines_, [&](MonotonicTime d) { return d > monotonic_; }));
}

std::size_t FakeClock::waiters() const {
    std::lock_guard lock(mutex_);
    return blocked_locked();
}

std::optional<MonotonicTime> FakeClock::earliest_deadline() const {
    std::lock_guard lock(mutex_);
    if (deadlines_.empty()) return std::nullopt;
    return *std::ranges::min_element(deadlines_);
}

bool FakeClock::await_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_timeout, [&] { return blocked_locked() >= count; });
}

// ---- Time text ----

std::string format_rfc3339_utc_seconds(WallTime t) { return format_utc(t, false); }

std::string format_rfc3339_utc_millis(WallTime t) { return format_utc(t, true); }

std::optional<WallTime> parse_rfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
        s[7] != '-' || !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !read_digits(s, 11, 2, hour) || s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' ||
        !read_digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;

    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
    }

    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int off_hour = 0, off_minute = 0;
        if (!read_digits(s, pos + 1, 2, off_hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_digits(s, pos + 4, 2, off_minute) || off_hour > 23 || off_minute > 59) {
            return std::nullopt;
        }
        offset_seconds = (s[pos] == '-' ? -1 : 1) * (off_hour * 3600 + off_minute * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // Leap seconds (":60") are refused: the instant type cannot hold them.
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    const std::int64_t epoch_seconds = std::int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * 86'400 +
                                       hour * 3600 + minute * 60 + second - offset_seconds;
    // Four-digit years reach far past the nanosecond range of WallTime.
    std::int64_t epoch_nanos = 0;
    if (__builtin_mul_overflow(epoch_seconds, std::int64_t{1'000'000'000}, &epoch_nanos) ||
        __builtin_add_overflow(epoch_nanos, nanos, &epoch_nanos)) {
        return std::nullopt;
    }
    return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds{epoch_nanos})};
}

std::int64_t to_unix_millis(WallTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }

WallTime from_unix_millis(std::int64_t millis) {
    constexpr auto kMax = std::chrono::duration_cast<milliseconds>(WallTime::duration::max()).count();
    constexpr auto kMin = std::chrono::duration_cast<milliseconds>(WallTime::duration::min()).count();
    if (millis > kMax) return WallTime::max();
    if (millis < kMin) return WallTime::min();
    return WallTime{std::chrono::duration_cast<WallTime::duration>(milliseconds{millis})};
}

}  // namespace zv::core
