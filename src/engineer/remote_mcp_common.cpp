/*
 * Turns remote errors into the names, bytes and codes other layers use, and decides when a call's
 * budget is spent. The verdict comes from one check, used before a raced operation starts, by the
 * watcher that runs beside it, and again before its result is accepted. All time is read through
 * the clock the budget names, so a deadline has to be built from that same clock. The name table
 * and the byte conversions rest on the numeric values of the error enum, while the two code
 * mappings switch on its enumerators.
 */
#include "engineer/remote_mcp_common.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <array>

namespace zv::engineer {

namespace {

// Indexed by the enum's numeric value, so the order must match it: conflict is 11 and finds
// "conflict" at index 11. The size also bounds the byte decoder, so a new error needs its name
// here and a new value for kNoRemoteMcpError, now 15.
constexpr std::array<std::string_view, 15> kErrorNames{
    "cancelled",       "deadlineExceeded", "invalidEndpoint", "invalidPayload",     "transportUnavailable",
    "unauthorized",    "notConnected",     "accessDenied",    "refreshUncertain",   "invalidProtocol",
    "accountMismatch", "conflict",         "capacityExceeded", "storageUnavailable", "unavailable",
};

core::MonotonicTime now_on(const core::Clock* clock) { return remote_clock(clock).monotonic_now(); }

}  // namespace

const core::Clock& remote_clock(const core::Clock* clock) {
    // Built on first use, which the language makes safe across threads, and kept until the program
    // ends, so the returned reference stays valid.
    static const core::SystemClock system;
    return clock != nullptr ? *clock : system;
}

std::string_view remote_mcp_error_name(RemoteMcpError error) {
    // A value past the table makes at() throw std::out_of_range instead of reading beyond it.
    return kErrorNames.at(static_cast<std::size_t>(error));
}

void log_remote_step_failure(std::string_view origin, std::string_view step, std::optional<long> status,
                             RemoteMcpError reason) {
    if (reason == RemoteMcpError::cancelled || reason == RemoteMcpError::deadline_exceeded) return;
    const auto& log = core::log::logger<"engineer::remote_mcp">();
    constexpr std::string_view message = "remote engineer server refused a connection step";
    const std::string_view name = remote_mcp_error_name(reason);
    if (!status) {
        core::log::event(log, core::log::Level::warn, message, {{"step", step}, {"reason", name}, {"server", origin}});
        return;
    }
    core::log::event(log, core::log::Level::warn, message,
                     {{"step", step}, {"status", static_cast<std::int64_t>(*status)}, {"reason", name},
                      {"server", origin}});
}

std::optional<RemoteMcpError> remote_mcp_error_from_byte(std::uint8_t value) {
    // Byte 14 still gives unavailable; 15, the marker for no error, and everything above it give
    // none.
    if (value >= kErrorNames.size()) return std::nullopt;
    return static_cast<RemoteMcpError>(value);
}

std::uint8_t remote_mcp_error_byte(std::optional<RemoteMcpError> error) {
    return error ? static_cast<std::uint8_t>(*error) : kNoRemoteMcpError;
}

RemoteCallBudget call_budget_until(core::MonotonicTime deadline, const core::Clock* clock) {
    RemoteCallBudget budget;
    budget.deadline = deadline;
    budget.clock = clock;
    return budget;
}

RemoteCallBudget new_detached_call_budget(const core::Clock* clock) {
    // The deadline is taken from the same clock that is stored in the budget, since the later
    // check compares the two.
    return call_budget_until(now_on(clock) + kDetachedCallBudget, clock);
}

RemoteStatus check_remote_call_budget(const RemoteCallBudget& budget) {
    if (budget.cancel.cancelled()) return RemoteMcpError::cancelled;
    // Both a null pointer and an empty function count as no account check; calling an empty
    // std::function would throw.
    if (budget.account_check && *budget.account_check && !(*budget.account_check)()) {
        return RemoteMcpError::account_mismatch;
    }
    // Reaching the deadline exactly already counts as spent, so a default-constructed deadline is
    // not a way to say unlimited.
    if (now_on(budget.clock) >= budget.deadline) return RemoteMcpError::deadline_exceeded;
    return std::nullopt;
}

namespace remote_budget_detail {

core::async::Task<std::optional<RemoteMcpError>> watch_budget(RemoteCallBudget budget, sync::RaceOver over) {
    for (;;) {
        // Looked at before the budget, so a watcher whose race is decided ends without an answer,
        // at the latest after the sleep it is in.
        if (over->load()) co_return std::nullopt;
        if (auto error = check_remote_call_budget(budget)) co_return error;
        // Wake at the deadline itself when it comes before the next tick.
        const auto left = budget.deadline - now_on(budget.clock);
        // With 25 ms left this sleeps 10 ms, with 4 ms left 4 ms. The clock may pass the deadline
        // after the check above; the lower bound turns that negative remainder into zero and the
        // next round reports the error.
        co_await core::async::sleep_for(
            std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                            kRemoteBudgetTick));
    }
}

}  // namespace remote_budget_detail

EngineerErrorCode engineer_error_for(RemoteMcpError error) {
    using E = EngineerErrorCode;
    // There is no default case, so compilers can warn when a new enumerator is left out; the
    // return after the switch serves values outside the enum.
    switch (error) {
        case RemoteMcpError::cancelled: return E::cancelled;
        case RemoteMcpError::deadline_exceeded: return E::deadline;
        case RemoteMcpError::invalid_endpoint:
        case RemoteMcpError::invalid_payload:
        case RemoteMcpError::invalid_protocol: return E::invalid_request;
        case RemoteMcpError::transport_unavailable:
        case RemoteMcpError::unavailable: return E::runtime_unresolved;
        case RemoteMcpError::unauthorized:
        case RemoteMcpError::access_denied:
        case RemoteMcpError::refresh_uncertain: return E::permission_denied;
        case RemoteMcpError::not_connected: return E::mcp_not_connected;
        case RemoteMcpError::account_mismatch: return E::scope_changed;
        case RemoteMcpError::conflict: return E::conflict;
        case RemoteMcpError::capacity_exceeded: return E::capacity;
        case RemoteMcpError::storage_unavailable: return E::storage_unavailable;
    }
    return E::runtime_unresolved;
}

std::string_view historical_code_for(RemoteMcpError error) {
    switch (error) {
        case RemoteMcpError::cancelled: return "cancelled";
        case RemoteMcpError::deadline_exceeded: return "deadline";
        case RemoteMcpError::invalid_payload:
        case RemoteMcpError::invalid_protocol: return "invalidData";
        case RemoteMcpError::unauthorized:
        case RemoteMcpError::access_denied:
        case RemoteMcpError::refresh_uncertain: return "denied";
        case RemoteMcpError::account_mismatch: return "scopeChanged";
        case RemoteMcpError::conflict: return "busy";
        case RemoteMcpError::capacity_exceeded: return "tooLarge";
        // Coarser than engineer_error_for: a bad endpoint, a missing connection and failed storage
        // have codes of their own there but share one text here.
        case RemoteMcpError::invalid_endpoint:
        case RemoteMcpError::transport_unavailable:
        case RemoteMcpError::not_connected:
        case RemoteMcpError::storage_unavailable:
        case RemoteMcpError::unavailable: return "unavailable";
    }
    return "unavailable";
}

}  // namespace zv::engineer
