/*
 * Two polling waits for the branches of a race. Both look at the shared flag first on each round,
 * so a race already over gives false even if the condition holds or the deadline has passed.
 */
#include "sync/backend/read_race.hpp"

#include <algorithm>

namespace zv::sync {

core::async::Task<bool> poll_until(std::function<bool()> condition, RaceOver over) {
    for (;;) {
        if (over->load()) co_return false;
        if (condition()) co_return true;
        co_await core::async::sleep_for(kReadWatchPeriod);
    }
}

core::async::Task<bool> wait_until_deadline(core::MonotonicTime deadline, RaceOver over) {
    for (;;) {
        if (over->load()) co_return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return true;
        const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
        // With 3 ms left it sleeps 3 ms, with 500 left only 10.
        co_await core::async::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kReadWatchPeriod));
    }
}

}  // namespace zv::sync
