#pragma once

// Arms a local read of stored laps so that it ends when its read budget
// ends, even inside a long statement: the connection stops waiting on locks
// (busy timeout 0) and a watchdog thread interrupts its running statement
// once the budget's cancel flag is raised or its deadline passes. Disarming
// stops the watchdog and gives the connection its busy timeout back.

#include "storage/connection.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <thread>

namespace zv::history {

namespace detail {
struct LocalReadWatchdogState;
}

inline constexpr std::string_view kLocalReadWatchdogName = "divuved-local-read-budget";
// How often the watchdog looks at the budget at most.
inline constexpr std::chrono::milliseconds kLocalReadWatchdogPoll{10};

class BudgetedLocalRead {
public:
    BudgetedLocalRead(BudgetedLocalRead&&) noexcept;
    BudgetedLocalRead& operator=(BudgetedLocalRead&&) = delete;
    BudgetedLocalRead(const BudgetedLocalRead&) = delete;
    BudgetedLocalRead& operator=(const BudgetedLocalRead&) = delete;
    // Disarms: stops and joins the watchdog, restores the busy timeout (an
    // error of that is dropped).
    ~BudgetedLocalRead();

    // Whether the watchdog interrupted the connection.
    bool interrupted() const;

private:
    friend std::expected<BudgetedLocalRead, telemetry::LapReadFailure> begin_budgeted_local_read(
        storage::Connection& connection, const telemetry::ReadBudget& budget);

    BudgetedLocalRead(storage::Connection& connection, std::int64_t saved_busy_timeout_ms,
                      std::shared_ptr<detail::LocalReadWatchdogState> watchdog_state, std::thread watchdog);

    storage::Connection* connection_;
    std::int64_t saved_busy_timeout_ms_;
    std::shared_ptr<detail::LocalReadWatchdogState> state_;
    std::thread watchdog_;
};

// Fails with cancelled or deadline when the budget has already ended
// (nothing touched), or with query failed when the busy timeout cannot be
// read or set or the watchdog cannot start. The caller holds the database
// lock and uses the connection alone until the guard is gone.
std::expected<BudgetedLocalRead, telemetry::LapReadFailure> begin_budgeted_local_read(
    storage::Connection& connection, const telemetry::ReadBudget& budget);

// The statement helpers of a budgeted read live with the stored-row readers.
using storage::map_read_failure;
using storage::prepare_budgeted;

}  // namespace zv::history
