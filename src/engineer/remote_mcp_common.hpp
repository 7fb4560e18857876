#pragma once

// What every exchange with the remote engineer server shares: its one error
// type and the budget it runs under. A budget carries a cancel flag, an
// optional account check and a deadline; every wait of a remote step races
// the deadline and looks at the budget again every 10 ms, so a cancel or an
// account change is noticed quickly and a result that arrives after either is
// never used.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "engineer/engineer_scope.hpp"
#include "sync/backend/read_race.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engineer {

// The byte values are fixed: one-byte slots (the connection state, check
// results) carry them, with kNoRemoteMcpError for none.
enum class RemoteMcpError : std::uint8_t {
    cancelled = 0,
    deadline_exceeded = 1,
    invalid_endpoint = 2,
    invalid_payload = 3,
    transport_unavailable = 4,
    unauthorized = 5,
    not_connected = 6,
    access_denied = 7,
    refresh_uncertain = 8,
    invalid_protocol = 9,
    account_mismatch = 10,
    conflict = 11,
    capacity_exceeded = 12,
    storage_unavailable = 13,
    unavailable = 14,
};

inline constexpr std::uint8_t kNoRemoteMcpError = 15;

// "cancelled", "deadlineExceeded", ...: the reason texts the front end, the
// logs and the turn trace show.
std::string_view remote_mcp_error_name(RemoteMcpError error);

// Logs, in one line, that a step of connecting to the remote engineer server
// at `origin` ("metadata", "registration", "token", "session") failed on the
// server's side: the HTTP status of its answer when known, and the reason.
// Never a token, a code, a body or a query. Ends of the caller's own budget
// (cancelled, out of time) are not the server's and are not logged.
void log_remote_step_failure(std::string_view origin, std::string_view step, std::optional<long> status,
                             RemoteMcpError reason);

// The error a one-byte slot holds; none for kNoRemoteMcpError or any value
// that names no error.
std::optional<RemoteMcpError> remote_mcp_error_from_byte(std::uint8_t value);
std::uint8_t remote_mcp_error_byte(std::optional<RemoteMcpError> error);

template <class T>
using RemoteResult = std::expected<T, RemoteMcpError>;
// None: no error.
using RemoteStatus = std::optional<RemoteMcpError>;

// How often a waiting remote step looks at its budget again.
inline constexpr std::chrono::milliseconds kRemoteBudgetTick{10};
// The budget of housekeeping calls that must end quickly whatever the
// caller's own state (ending a session on the server, closing a vault).
inline constexpr std::chrono::seconds kDetachedCallBudget{3};

// Copied freely: copies share the account check and the cancel flag and
// keep their own deadline.
struct RemoteCallBudget {
    // Whether the operation is still allowed for the account it was started
    // for; must not block (it runs every tick).
    std::shared_ptr<const std::function<bool()>> account_check;
    core::async::CancelFlag cancel;
    core::MonotonicTime deadline{};
    // The system clock when null.
    const core::Clock* clock = nullptr;
};

// The clock a budget, a store or a host names; the system clock when it names none.
const core::Clock& remote_clock(const core::Clock* clock);

// A budget with a fresh cancel flag that ends at `deadline`.
RemoteCallBudget call_budget_until(core::MonotonicTime deadline, const core::Clock* clock = nullptr);

// Now plus 3 seconds, a cancel flag nobody else holds, no account check.
RemoteCallBudget new_detached_call_budget(const core::Clock* clock = nullptr);

// The first that applies: the cancel flag raised ("cancelled"), the account
// check answering false ("accountMismatch"), the deadline reached
// ("deadlineExceeded"); none otherwise.
RemoteStatus check_remote_call_budget(const RemoteCallBudget& budget);

namespace remote_budget_detail {

// Answers the budget's error once it has one; stops once the race is over.
core::async::Task<std::optional<RemoteMcpError>> watch_budget(RemoteCallBudget budget, sync::RaceOver over);

template <class T>
core::async::Task<std::optional<RemoteResult<T>>> run_operation(core::async::Task<T> operation) {
    co_return RemoteResult<T>(co_await std::move(operation));
}

template <class T>
core::async::Task<std::optional<RemoteResult<T>>> run_watch(RemoteCallBudget budget, sync::RaceOver over) {
    auto error = co_await watch_budget(std::move(budget), std::move(over));
    if (!error) co_return std::nullopt;
    co_return RemoteResult<T>(std::unexpected(*error));
}

}  // namespace remote_budget_detail

// Runs `operation` against the budget: never started on a budget that is
// already spent; the budget's error as soon as a tick (or the deadline) sees
// it; the operation's result only when the budget still holds after it.
// An operation that loses is abandoned: it runs on to its end as a spawned
// task and its result is dropped, so whatever it holds must be its own.
template <class T>
core::async::Task<RemoteResult<T>> race_call_budget(RemoteCallBudget budget, core::async::Task<T> operation) {
    if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(*error);
    std::vector<sync::RaceBranch<RemoteResult<T>>> branches;
    auto shared_operation = std::make_shared<core::async::Task<T>>(std::move(operation));
    branches.emplace_back([shared_operation](sync::RaceOver) {
        return remote_budget_detail::run_operation<T>(std::move(*shared_operation));
    });
    branches.emplace_back(
        [budget](sync::RaceOver over) { return remote_budget_detail::run_watch<T>(budget, std::move(over)); });
    auto result = co_await sync::first_answer<RemoteResult<T>>(std::move(branches));
    if (result) {
        if (auto error = check_remote_call_budget(budget)) co_return std::unexpected(*error);
    }
    co_return result;
}

// The engineer commands' and tools' code for a remote error.
EngineerErrorCode engineer_error_for(RemoteMcpError error);

// The historical commands' failure code for a remote error ("cancelled",
// "deadline", "unavailable", "invalidData", "denied", "scopeChanged",
// "busy", "tooLarge").
std::string_view historical_code_for(RemoteMcpError error);

}  // namespace zv::engineer
