/*
 * Ties a SQLite connection to a read budget for the lifetime of a guard object.
 * `begin_budgeted_local_read` saves and zeroes the busy timeout and starts a thread that sleeps in
 * short steps, looking at the budget between them. Guard and thread share one state block under a
 * mutex: the guard asks for a stop through it, and the thread records there that it interrupted.
 * Destroying the guard stops the thread first and restores the timeout after that.
 */
#include "history/budgeted_local_read.hpp"

#include "core/try.hpp"
#include "os/thread.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace zv::history {

namespace detail {

// Shared by the guard and its watchdog thread.
struct LocalReadWatchdogState {
    // Guards both flags below.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop_requested = false;
    bool interrupted = false;
};

}  // namespace detail

namespace {

using telemetry::LapReadFailure;
using telemetry::ReadBudget;
using State = detail::LocalReadWatchdogState;

// Interrupts the connection's running statement once the budget ends, then
// ends; a stop request ends it earlier. Looks at the budget at least every
// 10 ms and at the deadline itself when that comes sooner.
void local_read_watchdog(sqlite3* db, const ReadBudget& budget, State& state) {
    os::set_thread_name(kLocalReadWatchdogName);
    // Held except while waiting, so the interrupt and its flag are one step as seen by the guard.
    std::unique_lock lock(state.mutex);
    while (!state.stop_requested) {
        if (!telemetry::check_read_budget(budget)) {
            sqlite3_interrupt(db);
            state.interrupted = true;
            return;
        }
        const auto now = budget.clock != nullptr ? budget.clock->monotonic_now() : std::chrono::steady_clock::now();
        // Rounded up so that the wait does not end just short of the deadline: 0.4 ms left becomes
        // 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(budget.deadline - now);
        // 37 ms left waits 10 ms and 3 ms left waits 3. The lower limit of 1 ms keeps a deadline
        // that has just passed from giving a zero or negative wait.
        const auto wait = std::clamp(left, std::chrono::milliseconds(1), kLocalReadWatchdogPoll);
        state.wake.wait_for(lock, wait, [&] { return state.stop_requested; });
    }
}

}  // namespace

BudgetedLocalRead::BudgetedLocalRead(storage::Connection& connection, std::int64_t saved_busy_timeout_ms,
                                     std::shared_ptr<State> watchdog_state, std::thread watchdog)
    : connection_(&connection),
      saved_busy_timeout_ms_(saved_busy_timeout_ms),
      state_(std::move(watchdog_state)),
      watchdog_(std::move(watchdog)) {}

BudgetedLocalRead::BudgetedLocalRead(BudgetedLocalRead&& other) noexcept
    : connection_(other.connection_),
      saved_busy_timeout_ms_(other.saved_busy_timeout_ms_),
      state_(std::move(other.state_)),
      watchdog_(std::move(other.watchdog_)) {}

BudgetedLocalRead::~BudgetedLocalRead() {
    // A moved-from guard has no state and must not touch the connection, which now belongs to the
    // new guard.
    if (!state_) return;
    {
        // Set under the mutex, so the request cannot fall between the watchdog's test of the flag
        // and its going to sleep, where the wake-up would be lost.
        std::lock_guard lock(state_->mutex);
        state_->stop_requested = true;
    }
    state_->wake.notify_all();
    // After the join no late interrupt can hit a statement that the connection's next user runs.
    if (watchdog_.joinable()) watchdog_.join();
    (void)connection_->set_busy_timeout(std::chrono::milliseconds(saved_busy_timeout_ms_));
}

// Not to be called on a moved-from guard, whose state is gone.
bool BudgetedLocalRead::interrupted() const {
    std::lock_guard lock(state_->mutex);
    return state_->interrupted;
}

std::expected<BudgetedLocalRead, LapReadFailure> begin_budgeted_local_read(storage::Connection& connection,
                                                                            const ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    auto saved = connection.query_value<std::int64_t>("PRAGMA busy_timeout");
    if (!saved) return std::unexpected(LapReadFailure::source_unavailable);
    if (!connection.set_busy_timeout(std::chrono::milliseconds(0))) {
        return std::unexpected(LapReadFailure::source_unavailable);
    }

    auto state = std::make_shared<State>();
    std::thread watchdog;
    try {
        // Budget and state are captured by value, so the thread does not depend on the caller's
        // reference. The raw handle must stay open until the guard has joined the thread.
        watchdog = std::thread([db = connection.handle(), budget, state] { local_read_watchdog(db, budget, *state); });
    } catch (const std::system_error&) {
        (void)connection.set_busy_timeout(std::chrono::milliseconds(*saved));
        // No guard exists yet at this point, which is why the timeout is put back by hand.
        return std::unexpected(LapReadFailure::source_unavailable);
    }
    return BudgetedLocalRead(connection, *saved, std::move(state), std::move(watchdog));
}

}  // namespace zv::history
