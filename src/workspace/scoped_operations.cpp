/*
 * Admits operations by id, tracks them while they run and remembers their ids for a grace period
 * afterwards. Registration adds an active entry to the map and returns a guard whose budget shares
 * the entry's cancel flag; destroying the guard raises that flag and then marks the entry ended.
 * Cancelling by id raises the flag of a held entry, or stores an inactive entry with a raised flag
 * for a later registration to find. Both paths purge expired entries first, and the lock on the
 * map serialises them.
 */
#include "workspace/scoped_operations.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zv::workspace {

namespace {

using telemetry::HostFailureKind;

// Ended entries whose grace has run out; running ones stay whatever their
// expiry.
void purge_expired_operations(std::unordered_map<core::Uuid, ScopedOperationEntry>& entries, core::MonotonicTime now) {
    // An expiry equal to `now` counts as run out.
    std::erase_if(entries, [now](const auto& item) { return !item.second.active && item.second.expiry <= now; });
}

}  // namespace

std::size_t ScopedOperationRegistry::entry_count() { return entries_.lock()->size(); }

std::size_t ScopedOperationRegistry::active_count() {
    const auto entries = entries_.lock();
    return static_cast<std::size_t>(
        std::ranges::count_if(*entries, [](const auto& item) { return item.second.active; }));
}

void ScopedOperationRegistry::release(const core::Uuid& id) {
    const auto entries = entries_.lock();
    if (entries.poisoned() || entries->empty()) return;
    const auto found = entries->find(id);
    if (found == entries->end()) return;
    // The entry stays in the map so that the id is still refused. Its grace now runs from the
    // actual end, not from the deadline: with a deadline at 100 s and an end at 40 s, the expiry
    // moves from 160 s to 100 s.
    found->second.active = false;
    found->second.expiry = clock_->monotonic_now() + kScopedOperationGrace;
}

ScopedOperationGuard::ScopedOperationGuard(core::Uuid id, std::shared_ptr<ScopedOperationRegistry> registry,
                                           telemetry::ReadBudget budget)
    : id_(id), registry_(std::move(registry)), budget_(std::move(budget)) {}

// The id and budget are copied, but the registry pointer is moved. Its null state keeps the
// source's destructor from cancelling and releasing the operation.
ScopedOperationGuard::ScopedOperationGuard(ScopedOperationGuard&& other) noexcept
    : id_(other.id_), registry_(std::move(other.registry_)), budget_(other.budget_) {}

ScopedOperationGuard::~ScopedOperationGuard() {
    if (!registry_) return;  // moved from
    // Stops whatever bounded work still runs under this budget.
    budget_.cancel.cancel();
    // Released after the flag is raised, so a registration that finds the ended entry answers
    // `cancelled` and not `invalid_data`.
    registry_->release(id_);
}

std::expected<ScopedOperationGuard, HostFailureKind> register_scoped_operation(
    const std::shared_ptr<ScopedOperationRegistry>& registry, const core::Uuid& id, const core::OwnerScope& scope,
    core::MonotonicTime deadline) {
    const core::MonotonicTime now = registry->clock_->monotonic_now();
    if (now >= deadline) return std::unexpected(HostFailureKind::deadline);
    core::async::CancelFlag cancel;
    {
        const auto entries = registry->entries_.lock();
        if (entries.poisoned()) return std::unexpected(HostFailureKind::busy);
        // Purged before the lookup, so that an id whose grace is over can be admitted again and no
        // longer takes up room.
        purge_expired_operations(*entries, now);
        if (const auto found = entries->find(id); found != entries->end()) {
            if (found->second.scope != scope) return std::unexpected(HostFailureKind::scope_changed);
            // Also the answer for an operation that was cancelled but whose guard is still alive.
            if (found->second.cancel.cancelled()) return std::unexpected(HostFailureKind::cancelled);
            return std::unexpected(HostFailureKind::invalid_data);
        }
        // Checked after the lookup, so that a known id gets its own refusal even when the map is
        // full.
        if (entries->size() >= kScopedOperationMaxEntries) return std::unexpected(HostFailureKind::busy);
        const auto active = std::ranges::count_if(*entries, [](const auto& item) { return item.second.active; });
        if (static_cast<std::size_t>(active) >= kScopedOperationMaxActive) {
            return std::unexpected(HostFailureKind::busy);
        }
        entries->emplace(id, ScopedOperationEntry{.scope = scope,
                                                  .expiry = deadline + kScopedOperationGrace,
                                                  .cancel = cancel,
                                                  .active = true});
    }
    return ScopedOperationGuard(id, registry,
                                telemetry::ReadBudget{.cancel = cancel, .deadline = deadline, .clock = registry->clock_});
}

std::expected<void, HostFailureKind> cancel_scoped_operation(ScopedOperationRegistry& registry, const core::Uuid& id,
                                                             const core::OwnerScope& scope) {
    const core::MonotonicTime now = registry.clock_->monotonic_now();
    const auto entries = registry.entries_.lock();
    if (entries.poisoned()) return std::unexpected(HostFailureKind::busy);
    purge_expired_operations(*entries, now);
    if (const auto found = entries->find(id); found != entries->end()) {
        if (found->second.scope != scope) return std::unexpected(HostFailureKind::scope_changed);
        // Neither `active` nor the expiry changes: a running operation keeps its active slot until
        // its guard goes, and a repeated cancel succeeds without extending the grace.
        found->second.cancel.cancel();
        return {};
    }
    if (entries->size() >= kScopedOperationMaxEntries) return std::unexpected(HostFailureKind::busy);
    // Inactive, so it takes one of the 256 entries but none of the 16 active slots. An id
    // cancelled at 10 s is refused until 70 s, when the purge drops it.
    ScopedOperationEntry cancelled{.scope = scope, .expiry = now + kScopedOperationGrace, .cancel = {}, .active = false};
    cancelled.cancel.cancel();
    entries->emplace(id, std::move(cancelled));
    return {};
}

}  // namespace zv::workspace
