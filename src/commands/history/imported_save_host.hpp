#pragma once

// The in-memory companion of the imported lap save store, created once per
// process: the store's handle and three tables, each behind its own lock —
// the request ids now running, the saves prepared and not yet executed (by
// preparation nonce), and the terminal outcomes the backend confirmed (by
// operation id) until the front end acknowledges them. Also the checks every
// imported-save command shares: the request header, the live account scope,
// and the guarded run that admits a request id and races its work against
// the cancel flag, the deadline and an account change.

#include "workspace/imported_save_records.hpp"
#include "workspace/imported_save_steps.hpp"
#include "workspace/scoped_operations.hpp"
#include "workspace/workspace_identity.hpp"
#include "core/async.hpp"
#include "core/async_impl.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/backend/read_transport.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::commands {

using telemetry::HostFailureKind;

inline constexpr std::chrono::seconds kImportedSaveCommandTime{8};
inline constexpr std::chrono::seconds kPreparedSaveLifetime{600};
inline constexpr std::chrono::seconds kExecutionWindow{60};
inline constexpr std::size_t kMaxPreparedSaves = 32;
inline constexpr std::size_t kMaxTerminalOutcomes = 32;

struct PreparedSave {
    core::OwnerScope scope;
    core::Uuid operation_id;
    workspace::ImportedSaveContext context;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::string anchor_revision;
    core::MonotonicTime expiry{};
    std::optional<core::MonotonicTime> execution_deadline;
};

struct SaveRequestHold {
    core::OwnerScope scope;
    core::Uuid operation_id;
};

struct RecordedOutcome {
    core::OwnerScope scope;
    std::shared_ptr<const workspace::TerminalOutcome> outcome;
};

class ImportedSaveHost {
public:
    // `store` is null when the store did not open; `clock` must outlive the host.
    ImportedSaveHost(std::shared_ptr<workspace::ImportedSaveStore> store, const core::Clock& clock)
        : store_(std::move(store)), clock_(&clock) {}

    const std::shared_ptr<workspace::ImportedSaveStore>& store() const { return store_; }
    const core::Clock& clock() const { return *clock_; }

    core::async::Mutex<std::unordered_map<core::Uuid, SaveRequestHold>> claims;
    core::async::Mutex<std::unordered_map<core::Uuid, PreparedSave>> prepared;
    core::async::Mutex<std::unordered_map<core::Uuid, RecordedOutcome>> outcomes;

private:
    std::shared_ptr<workspace::ImportedSaveStore> store_;
    const core::Clock* clock_;
};

// What every imported-save command reaches: the account state, the
// workspace identity, the host, the registry and the blocking pool.
struct ImportedSaveServices {
    std::shared_ptr<sync::SyncService> sync;
    workspace::WorkspaceIdentity identity;
    std::shared_ptr<ImportedSaveHost> host;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry;
    core::async::Executor blocking;
};

struct ValidatedSaveRequest {
    core::OwnerScope scope;  // always with an owner
    core::Uuid request_id;
    core::Uuid operation_id;
};

// The window is "main", the scope input a valid scope, the schema version 1
// with an owner, the request id and then the operation id strict UUIDs.
std::expected<ValidatedSaveRequest, HostFailureKind> validate_imported_save_request(
    std::string_view window_label, std::uint8_t schema_version, const workspace::PageScopeInput& scope,
    std::string_view request_id, std::string_view operation_id);

// The live scope of the workspace equals `expected` in all four parts.
core::async::Task<std::expected<void, HostFailureKind>> confirm_live_owner_scope(
    std::shared_ptr<sync::SyncService> service, workspace::WorkspaceIdentity identity, core::OwnerScope expected);

// A running request id, held until this is dropped.
class SaveRequestClaim {
public:
    SaveRequestClaim(std::shared_ptr<ImportedSaveHost> host, core::Uuid request_id)
        : host_(std::move(host)), request_id_(request_id) {}
    SaveRequestClaim(SaveRequestClaim&& other) noexcept
        : host_(std::move(other.host_)), request_id_(other.request_id_) {}
    SaveRequestClaim(const SaveRequestClaim&) = delete;
    SaveRequestClaim& operator=(const SaveRequestClaim&) = delete;
    SaveRequestClaim& operator=(SaveRequestClaim&&) = delete;
    ~SaveRequestClaim();

private:
    std::shared_ptr<ImportedSaveHost> host_;
    core::Uuid request_id_;
};

// "busy" when the id is already claimed or the table's lock is poisoned.
std::expected<SaveRequestClaim, HostFailureKind> claim_save_request(const std::shared_ptr<ImportedSaveHost>& host,
                                                                    const core::Uuid& request_id,
                                                                    const core::OwnerScope& scope,
                                                                    const core::Uuid& operation_id);

// Drops other scopes' prepared saves and outcomes and this scope's expired
// prepared saves; "workspaceUnavailable" without a store, "busy" on a
// poisoned lock.
std::expected<void, HostFailureKind> purge_imported_save_host(ImportedSaveHost& host, const core::OwnerScope& scope);

// The execution window of a prepared save: fixed by its first execute (its
// start + 60 s) and shared by later executes of the same preparation.
std::expected<core::MonotonicTime, HostFailureKind> claim_execution_deadline(ImportedSaveHost& host,
                                                                            const core::OwnerScope& scope,
                                                                            const core::Uuid& operation_id,
                                                                            const core::Uuid& nonce,
                                                                            core::MonotonicTime started);

// Inserts or replaces the outcome of `operation_id`; "busy" when 32 other
// operations are held.
std::expected<void, HostFailureKind> record_terminal_outcome(ImportedSaveHost& host, const core::OwnerScope& scope,
                                                             const core::Uuid& operation_id,
                                                             workspace::TerminalOutcome outcome);

// A command's failure: the kind and whether the operation may have taken
// effect at the backend.
struct SaveCommandFailure {
    bool uncertain = false;
    HostFailureKind kind = HostFailureKind::unavailable;
};

template <class T>
using SaveCommandResult = std::expected<T, SaveCommandFailure>;

template <class T>
using HostAnswer = std::expected<T, HostFailureKind>;

// Races `work` against the budget's cancel flag (looked at every 10 ms), its
// deadline and a move of the account epoch away from `epoch`, in that
// order; the first to finish decides. A losing branch stops on its own;
// bounded steps still running stop once the caller raises the flag.
template <class T>
core::async::Task<HostAnswer<T>> race_imported_save_work(std::shared_ptr<sync::SyncService> service,
                                                         std::uint64_t epoch, telemetry::ReadBudget budget,
                                                         std::function<core::async::Task<HostAnswer<T>>()> work) {
    using Answer = HostAnswer<T>;
    sync::WatcherAnswers<Answer> answers{.cancelled = std::unexpected(HostFailureKind::cancelled),
                                         .deadline = std::unexpected(HostFailureKind::deadline),
                                         .scope_changed = std::unexpected(HostFailureKind::scope_changed)};
    auto branches = sync::budget_and_account_watchers<Answer>(service, epoch, budget, std::move(answers));
    branches.emplace_back([work = std::move(work)](sync::RaceOver) { return sync::branch_answer<Answer>(work()); });
    co_return co_await sync::first_answer<Answer>(std::move(branches));
}

// The budget's end as a kind, none while it holds.
std::optional<HostFailureKind> imported_save_budget_end(const telemetry::ReadBudget& budget);

// A store step on the blocking pool; a step that throws is "unavailable".
template <class T, class Job>
core::async::Task<HostAnswer<T>> imported_save_store_step(core::async::Executor blocking, Job job) {
    try {
        co_return co_await core::async::run_blocking(std::move(blocking), std::move(job));
    } catch (...) {
        co_return std::unexpected(HostFailureKind::unavailable);
    }
}

}  // namespace zv::commands
