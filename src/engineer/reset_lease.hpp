#pragma once

// The lease through which a full reset of the account's data and the engineer
// host cooperate. The reset installs it in the engineer host's state, which
// stops all turn work and refuses new work; the host acknowledges the pause;
// after the local data wipe the reset asks the host, through the same lease,
// to wipe its conversation store and waits for the outcome; last the reset
// releases the lease and the host lets go of it. Every step on either side
// first checks that the reset is still current: the account epoch has not
// moved and the reset's deadline has not passed.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/operations.hpp"
#include "engineer/engineer_scope.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zv::engineer {

inline constexpr std::uint8_t kWipeDone = 0;
inline constexpr std::uint8_t kWipeFailed = 1;
inline constexpr std::uint8_t kWipePending = 2;

// Progress and outcome of one lease; read and written only under the lease's lock.
struct ResetLeaseState {
    std::uint8_t wipe_status = kWipePending;  // written by the engineer host
    EngineerErrorCode wipe_code{};            // the failure when wipe_status is kWipeFailed
    std::uint64_t conversations_deleted = 0;
    std::uint64_t attributed_deleted = 0;   // rows of the lease's scope
    std::uint64_t kept_unattributed = 0;    // rows no scope can attribute, left in the store
    std::uint64_t erased_unattributed = 0;  // rows no scope can attribute, erased
    bool engineer_paused = false;           // the host stopped all turn work for this reset
    bool wipe_requested = false;            // set by the reset once its local wipe is done
    bool erase_unattributed = false;        // set with wipe_requested
    bool wipe_running = false;              // the host is wiping
    bool released = false;                  // the reset let go of the lease
};

// The live account epoch; moves on sign-in, sign-out, a token drop and a reset.
using AccountEpochSource = std::function<std::uint64_t()>;

struct EngineerResetLease {
    EngineerScope scope;
    core::MonotonicTime deadline;
    AccountEpochSource epoch_source;
    const core::Clock* clock = nullptr;  // the clock of `deadline`
    core::async::Mutex<ResetLeaseState> state;
    // Woken after every change of `state`.
    core::WakeAllSignal changed;
};

using ResetLeaseHandle = std::shared_ptr<EngineerResetLease>;

// What of the engineer host's shared state a reset works on.
struct EngineerHostState {
    bool shutting_down = false;
    // At most one lease per host.
    ResetLeaseHandle reset_slot;
    // The scope the host serves; replaced by the reset's.
    std::optional<EngineerScope> bound_scope;
    // Cancel flags of the waiters of turn replies and of the running turn.
    std::vector<std::weak_ptr<std::atomic<bool>>> turn_waiters;
    std::weak_ptr<std::atomic<bool>> active_turn_cancel;
    // The cancel flag of the bound scope's adoption: raised, and replaced,
    // whenever the host resets for another scope (engineer_host).
    core::async::CancelFlag adoption;
};

using EngineerHostShared = core::async::Mutex<EngineerHostState>;

// The host's shared state, or the code the host failed to start with.
using EngineerHostHandles = std::variant<std::shared_ptr<EngineerHostShared>, EngineerErrorCode>;

// Raises the cancel flag of every registered turn waiter that still exists
// and empties the list.
void cancel_pending_turn_work(EngineerHostState& host);

// scope_changed when the live epoch is not the scope's, deadline once the
// deadline has come (the epoch is looked at first), else proceed.
EngineerErrorCode check_reset_budget(const EngineerResetLease& lease);

// Checks the host and the scope, creates the lease for the live epoch and
// installs it: pending turn work is cancelled, every turn waiter and the
// running turn see their cancel flags raised, and the host is bound to the
// reset's scope. Nothing is installed when a check fails: the host's code
// when it did not start, storage_unavailable (poisoned state), cancelled
// (shutting down), busy (a lease is installed), scope_changed (the epoch
// moved, or the bound scope is another account's or newer),
// invalid_request, or the lease's own budget check.
std::expected<ResetLeaseHandle, EngineerErrorCode> begin_engineer_reset(const EngineerHostHandles& handles,
                                                                        const EngineerScope& scope,
                                                                        AccountEpochSource epoch_source,
                                                                        const core::Clock& clock,
                                                                        core::MonotonicTime deadline);

// Changes the lease's state under its lock, then wakes its waiters; false
// (nothing changed) when the lock is poisoned. Both sides write through it.
bool update_reset_lease(EngineerResetLease& lease, const std::function<void(ResetLeaseState&)>& change);

// Waits until the host has paused for the lease: proceed, or the budget's
// code, storage_unavailable (poisoned lock) or deadline. Changes nothing.
core::async::Task<EngineerErrorCode> reset_engineer_store(ResetLeaseHandle lease);

struct EngineerWipeOutcome {
    std::uint64_t conversations_deleted = 0;
    std::uint64_t kept_unattributed = 0;
    std::uint64_t erased_unattributed = 0;

    friend bool operator==(const EngineerWipeOutcome&, const EngineerWipeOutcome&) = default;
};

// Once the host has paused again, asks it to wipe its store (rows no scope
// can attribute included) and waits for the outcome: the counts, or the
// code that ended the wait or the wipe.
core::async::Task<std::expected<EngineerWipeOutcome, EngineerErrorCode>> wipe_engineer_store(ResetLeaseHandle lease);

// The reset lets go: sets `released` (skipped when the lock is poisoned),
// wakes the waiters and drops the handle.
void release_reset_lease(ResetLeaseHandle& lease);

// The host's side of letting go: drops the installed lease once it is
// released, the host has paused for it and no wipe runs; true when dropped.
bool drop_released_lease(EngineerHostState& host);

}  // namespace zv::engineer
