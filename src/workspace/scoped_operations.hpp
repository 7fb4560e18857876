#pragma once

// The one process-wide admission of cloud reads, cloud saves and
// imported-save follow-ups: each is keyed by the request id the front end
// sent and bound to the caller's account scope, so that one id never runs
// twice at once, is never taken over by another account, and can be
// cancelled by id before or while it runs. An admitted operation holds a
// guard whose cancel flag and deadline are the operation's read budget.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <unordered_map>

namespace zv::workspace {

// At most this many entries are held; a new id needs room for one more.
inline constexpr std::size_t kScopedOperationMaxEntries = 256;
inline constexpr std::size_t kScopedOperationMaxActive = 16;
// How long an ended or cancelled id is remembered.
inline constexpr std::chrono::seconds kScopedOperationGrace{60};

struct ScopedOperationEntry {
    core::OwnerScope scope;
    core::MonotonicTime expiry{};
    core::async::CancelFlag cancel;
    bool active = false;
};

class ScopedOperationGuard;

class ScopedOperationRegistry {
public:
    // `clock` must outlive the registry; the tests give a fake one.
    explicit ScopedOperationRegistry(const core::Clock& clock) : clock_(&clock) {}

    const core::Clock& clock() const { return *clock_; }
    // The number of entries held and of those active (for the tests and
    // diagnostics; a snapshot only).
    std::size_t entry_count();
    std::size_t active_count();

private:
    friend class ScopedOperationGuard;
    friend std::expected<ScopedOperationGuard, telemetry::HostFailureKind> register_scoped_operation(
        const std::shared_ptr<ScopedOperationRegistry>& registry, const core::Uuid& id, const core::OwnerScope& scope,
        core::MonotonicTime deadline);
    friend std::expected<void, telemetry::HostFailureKind> cancel_scoped_operation(ScopedOperationRegistry& registry,
                                                                                   const core::Uuid& id,
                                                                                   const core::OwnerScope& scope);

    using Entries = std::unordered_map<core::Uuid, ScopedOperationEntry>;
    void release(const core::Uuid& id);

    const core::Clock* clock_;
    core::async::Mutex<Entries> entries_;
};

// Owned by the admitted caller for the life of the operation; dropping it
// releases the id (raises the cancel flag and starts the grace period).
class ScopedOperationGuard {
public:
    ScopedOperationGuard(ScopedOperationGuard&& other) noexcept;
    ScopedOperationGuard& operator=(ScopedOperationGuard&&) = delete;
    ScopedOperationGuard(const ScopedOperationGuard&) = delete;
    ScopedOperationGuard& operator=(const ScopedOperationGuard&) = delete;
    ~ScopedOperationGuard();

    const core::Uuid& id() const { return id_; }
    // The cancel flag shared with the registry entry and the deadline the
    // caller gave; pass it to every bounded step of the operation.
    const telemetry::ReadBudget& budget() const { return budget_; }

private:
    friend std::expected<ScopedOperationGuard, telemetry::HostFailureKind> register_scoped_operation(
        const std::shared_ptr<ScopedOperationRegistry>& registry, const core::Uuid& id, const core::OwnerScope& scope,
        core::MonotonicTime deadline);
    ScopedOperationGuard(core::Uuid id, std::shared_ptr<ScopedOperationRegistry> registry,
                         telemetry::ReadBudget budget);

    core::Uuid id_;
    std::shared_ptr<ScopedOperationRegistry> registry_;
    telemetry::ReadBudget budget_;
};

// Admits `id` under `scope` until `deadline`. Refusals: "deadline" (already
// passed), "busy" (lock poisoned, 256 entries or 16 active), "scopeChanged"
// (the id is held under another scope), "invalidData" (the id still runs)
// and "cancelled" (the id ended or was cancelled less than 60 s ago).
std::expected<ScopedOperationGuard, telemetry::HostFailureKind> register_scoped_operation(
    const std::shared_ptr<ScopedOperationRegistry>& registry, const core::Uuid& id, const core::OwnerScope& scope,
    core::MonotonicTime deadline);

// The registry's half of cancelling a request by id: raises the flag of the
// id's entry under the same scope, or remembers the id as cancelled for 60 s
// so that it is refused when it arrives later. "scopeChanged" for an id held
// under another scope, "busy" when the lock is poisoned or no room is left.
std::expected<void, telemetry::HostFailureKind> cancel_scoped_operation(ScopedOperationRegistry& registry,
                                                                        const core::Uuid& id,
                                                                        const core::OwnerScope& scope);

}  // namespace zv::workspace
