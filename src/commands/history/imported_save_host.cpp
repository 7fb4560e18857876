/*
 * Checks an imported-save request, claims its id for as long as it runs, and trims the in-memory
 * tables of prepared saves and terminal outcomes before they are used. Both
 * claim_execution_deadline and record_terminal_outcome purge first, which clears out entries of
 * other scopes and prepared saves past their expiry. Each table has its own lock. A poisoned lock
 * is answered as busy, except in the claim's destructor, which has no way to report it. Where two
 * locks are held together, prepared is taken before outcomes.
 */
#include "commands/history/imported_save_host.hpp"

#include "core/main_window.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"

#include <utility>
#include <vector>

namespace zv::commands {

// The checks run from the window inwards and the first failure decides, so a window other than the
// main one gets permission_denied whatever its request holds. A scope without an owner is refused
// here, which is what lets later steps rely on the owner being set.
std::expected<ValidatedSaveRequest, HostFailureKind> validate_imported_save_request(
    std::string_view window_label, std::uint8_t schema_version, const workspace::PageScopeInput& scope_input,
    std::string_view request_id, std::string_view operation_id) {
    if (window_label != core::kMainWindowLabel) return std::unexpected(HostFailureKind::permission_denied);
    auto scope = ZV_TRY(workspace::owner_scope_from_input(scope_input));
    if (schema_version != 1 || !scope.owner_id) return std::unexpected(HostFailureKind::invalid_data);
    const auto request = core::parse_rfc4122_uuid(request_id);
    if (!request) return std::unexpected(HostFailureKind::invalid_data);
    const auto operation = core::parse_rfc4122_uuid(operation_id);
    if (!operation) return std::unexpected(HostFailureKind::invalid_data);
    return ValidatedSaveRequest{.scope = std::move(scope), .request_id = *request, .operation_id = *operation};
}

core::async::Task<std::expected<void, HostFailureKind>> confirm_live_owner_scope(
    std::shared_ptr<sync::SyncService> service, workspace::WorkspaceIdentity identity, core::OwnerScope expected) {
    if (!identity.available()) co_return std::unexpected(HostFailureKind::workspace_unavailable);
    // The service and identity are taken by value, so the references passed here stay valid in
    // this coroutine's frame while it is suspended.
    const core::OwnerScope live = co_await sync::current_owner_scope(*service, *identity.workspace);
    if (live != expected) co_return std::unexpected(HostFailureKind::scope_changed);
    co_return std::expected<void, HostFailureKind>{};
}

// A moved-from claim has a null host and releases nothing, so an id is erased once, by the last
// holder. On a poisoned lock the id stays in the table.
SaveRequestClaim::~SaveRequestClaim() {
    if (!host_) return;
    auto claims = host_->claims.lock();
    if (claims.poisoned()) return;
    claims->erase(request_id_);
}

std::expected<SaveRequestClaim, HostFailureKind> claim_save_request(const std::shared_ptr<ImportedSaveHost>& host,
                                                                    const core::Uuid& request_id,
                                                                    const core::OwnerScope& scope,
                                                                    const core::Uuid& operation_id) {
    auto claims = host->claims.lock();
    if (claims.poisoned()) return std::unexpected(HostFailureKind::busy);
    // try_emplace leaves an existing entry untouched, so a duplicate id is refused without
    // disturbing the request that holds it.
    if (!claims->try_emplace(request_id, SaveRequestHold{.scope = scope, .operation_id = operation_id}).second) {
        return std::unexpected(HostFailureKind::busy);
    }
    // The temporary claim is destroyed while the claims lock is still held here. Moving it into
    // the result empties its host, so its destructor returns before it would take the same lock
    // again.
    return SaveRequestClaim(host, request_id);
}

std::optional<HostFailureKind> imported_save_budget_end(const telemetry::ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    return telemetry::host_failure_of(checked.error());
}

std::expected<void, HostFailureKind> purge_imported_save_host(ImportedSaveHost& host, const core::OwnerScope& scope) {
    if (!host.store()) return std::unexpected(HostFailureKind::workspace_unavailable);
    const core::MonotonicTime now = host.clock().monotonic_now();
    auto prepared = host.prepared.lock();
    if (prepared.poisoned()) return std::unexpected(HostFailureKind::busy);
    // An entry whose expiry equals now is already expired. These removals stand even if the
    // outcomes lock then proves poisoned and the call answers busy.
    std::erase_if(*prepared, [&](const auto& entry) { return entry.second.scope != scope || entry.second.expiry <= now; });
    auto outcomes = host.outcomes.lock();
    if (outcomes.poisoned()) return std::unexpected(HostFailureKind::busy);
    std::erase_if(*outcomes, [&](const auto& entry) { return entry.second.scope != scope; });
    return {};
}

std::expected<core::MonotonicTime, HostFailureKind> claim_execution_deadline(ImportedSaveHost& host,
                                                                            const core::OwnerScope& scope,
                                                                            const core::Uuid& operation_id,
                                                                            const core::Uuid& nonce,
                                                                            core::MonotonicTime started) {
    // The purge has released both its locks by the time it returns, so prepared can be locked
    // again below.
    ZV_TRY(purge_imported_save_host(host, scope));
    auto prepared = host.prepared.lock();
    if (prepared.poisoned()) return std::unexpected(HostFailureKind::busy);
    const auto found = prepared->find(nonce);
    if (found == prepared->end()) return std::unexpected(HostFailureKind::denied);
    PreparedSave& entry = found->second;
    if (entry.operation_id != operation_id) return std::unexpected(HostFailureKind::content_changed);
    // A first execute started at 100 s fixes the end at 160 s. A second one started at 130 s gets
    // the same 160 s, leaving it 30 s, and one started at exactly 160 s is refused.
    if (!entry.execution_deadline) entry.execution_deadline = started + kExecutionWindow;
    if (started >= *entry.execution_deadline) return std::unexpected(HostFailureKind::deadline);
    return *entry.execution_deadline;
}

std::expected<void, HostFailureKind> record_terminal_outcome(ImportedSaveHost& host, const core::OwnerScope& scope,
                                                             const core::Uuid& operation_id,
                                                             workspace::TerminalOutcome outcome) {
    ZV_TRY(purge_imported_save_host(host, scope));
    auto outcomes = host.outcomes.lock();
    if (outcomes.poisoned()) return std::unexpected(HostFailureKind::busy);
    // The limit applies to new operations only: with 32 outcomes held, a 33rd id is busy, while an
    // id already in the table can still have its outcome replaced.
    if (outcomes->size() >= kMaxTerminalOutcomes && !outcomes->contains(operation_id)) {
        return std::unexpected(HostFailureKind::busy);
    }
    (*outcomes)[operation_id] = RecordedOutcome{
        .scope = scope, .outcome = std::make_shared<const workspace::TerminalOutcome>(std::move(outcome))};
    return {};
}

}  // namespace zv::commands
