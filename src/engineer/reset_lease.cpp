#include "engineer/reset_lease.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace zv::engineer {

namespace {

// Room left before the lease's deadline, for a timed wait.
std::chrono::steady_clock::duration lease_time_left(const EngineerResetLease& lease) {
    return lease.deadline - lease.clock->monotonic_now();
}

// Whether the host serves the reset's account, and not from a newer epoch.
bool bound_scope_allows(const EngineerScope& bound, const EngineerScope& reset, std::uint64_t live_epoch) {
    return bound.account_id == reset.account_id && bound.environment == reset.environment &&
           bound.workspace_id == reset.workspace_id && bound.account_epoch <= live_epoch;
}

}  // namespace

void cancel_pending_turn_work(EngineerHostState& host) {
    for (const auto& waiter : host.turn_waiters) {
        if (auto flag = waiter.lock()) flag->store(true);
    }
    host.turn_waiters.clear();
}

EngineerErrorCode check_reset_budget(const EngineerResetLease& lease) {
    if (lease.epoch_source() != lease.scope.account_epoch) return EngineerErrorCode::scope_changed;
    if (lease.clock->monotonic_now() >= lease.deadline) return EngineerErrorCode::deadline;
    return EngineerErrorCode::proceed;
}

std::expected<ResetLeaseHandle, EngineerErrorCode> begin_engineer_reset(const EngineerHostHandles& handles,
                                                                        const EngineerScope& scope,
                                                                        AccountEpochSource epoch_source,
                                                                        const core::Clock& clock,
                                                                        core::MonotonicTime deadline) {
    if (const auto* code = std::get_if<EngineerErrorCode>(&handles)) return std::unexpected(*code);
    const auto& shared = std::get<std::shared_ptr<EngineerHostShared>>(handles);
    auto host = shared->lock();
    if (host.poisoned()) return std::unexpected(EngineerErrorCode::storage_unavailable);
    if (host->shutting_down) return std::unexpected(EngineerErrorCode::cancelled);
    if (host->reset_slot) return std::unexpected(EngineerErrorCode::busy);
    const std::uint64_t live_epoch = epoch_source();
    if (live_epoch != scope.account_epoch) return std::unexpected(EngineerErrorCode::scope_changed);
    if (host->bound_scope && !bound_scope_allows(*host->bound_scope, scope, live_epoch)) {
        return std::unexpected(EngineerErrorCode::scope_changed);
    }
    EngineerScope leased = scope;
    leased.account_epoch = live_epoch;
    if (!is_valid_engineer_scope(leased)) return std::unexpected(EngineerErrorCode::invalid_request);

    auto lease = std::make_shared<EngineerResetLease>();
    lease->scope = leased;
    lease->deadline = deadline;
    lease->epoch_source = std::move(epoch_source);
    lease->clock = &clock;
    if (const EngineerErrorCode budget = check_reset_budget(*lease); budget != EngineerErrorCode::proceed) {
        return std::unexpected(budget);
    }

    host->reset_slot = lease;
    cancel_pending_turn_work(*host);
    if (auto active = host->active_turn_cancel.lock()) active->store(true);
    host->bound_scope = std::move(leased);
    return lease;
}

bool update_reset_lease(EngineerResetLease& lease, const std::function<void(ResetLeaseState&)>& change) {
    bool changed = false;
    {
        auto state = lease.state.lock();
        if (!state.poisoned()) {
            change(*state);
            changed = true;
        }
    }
    lease.changed.notify_all();
    return changed;
}

core::async::Task<EngineerErrorCode> reset_engineer_store(ResetLeaseHandle lease) {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
        // Registered before the state is read, so a change between the two is not missed.
        auto waiter = lease->changed.register_waiter(executor);
        if (const EngineerErrorCode budget = check_reset_budget(*lease); budget != EngineerErrorCode::proceed) {
            co_return budget;
        }
        {
            auto state = lease->state.lock();
            if (state.poisoned()) co_return EngineerErrorCode::storage_unavailable;
            if (state->engineer_paused) co_return EngineerErrorCode::proceed;
        }
        if (!co_await waiter.wait_within(lease_time_left(*lease))) co_return EngineerErrorCode::deadline;
    }
}

core::async::Task<std::expected<EngineerWipeOutcome, EngineerErrorCode>> wipe_engineer_store(ResetLeaseHandle lease) {
    if (const EngineerErrorCode paused = co_await reset_engineer_store(lease); paused != EngineerErrorCode::proceed) {
        co_return std::unexpected(paused);
    }
    const bool requested = update_reset_lease(*lease, [](ResetLeaseState& state) {
        state.erase_unattributed = true;
        state.wipe_requested = true;
    });
    if (!requested) co_return std::unexpected(EngineerErrorCode::storage_unavailable);
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto waiter = lease->changed.register_waiter(executor);
        if (const EngineerErrorCode budget = check_reset_budget(*lease); budget != EngineerErrorCode::proceed) {
            co_return std::unexpected(budget);
        }
        {
            auto state = lease->state.lock();
            if (state.poisoned()) co_return std::unexpected(EngineerErrorCode::storage_unavailable);
            if (state->wipe_status == kWipeDone) {
                co_return EngineerWipeOutcome{.conversations_deleted = state->conversations_deleted,
                                              .kept_unattributed = state->kept_unattributed,
                                              .erased_unattributed = state->erased_unattributed};
            }
            if (state->wipe_status != kWipePending) co_return std::unexpected(state->wipe_code);
        }
        if (!co_await waiter.wait_within(lease_time_left(*lease))) co_return std::unexpected(EngineerErrorCode::deadline);
    }
}

void release_reset_lease(ResetLeaseHandle& lease) {
    if (!lease) return;
    update_reset_lease(*lease, [](ResetLeaseState& state) { state.released = true; });
    lease.reset();
}

bool drop_released_lease(EngineerHostState& host) {
    if (!host.reset_slot) return false;
    {
        auto state = host.reset_slot->state.lock();
        if (!state->released || !state->engineer_paused || state->wipe_running) return false;
    }
    host.reset_slot.reset();
    return true;
}

}  // namespace zv::engineer
